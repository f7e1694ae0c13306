/*
 * Checks updates to single message rows: the local listening position of voice messages, the star
 * and the announcement flag. Each test stores a row, changes it through the service and reads it
 * back whole or in part. The updates differ in how they fail without a session: starring throws,
 * while the other two log the error and return. One test also saves from two threads, each with a
 * session of its own on the same account.
 */
#include "velm_chat/services/data/message_flags.h"

#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/database_service.h"
#include "tests/support/thread_run.h"
#include "tests/velm_chat/services/data/data_service_fixture.h"

#include <gtest/gtest.h>

namespace velm::test {
namespace {

class MessageFlagsTest : public DataServiceTest {
protected:
    chat::Message row(int n) { return *db().getMessageById(testId('m', n)); }
    // An empty duration is stored as null, which lets a test cover messages whose length is
    // unknown.
    void voice(int n, std::optional<qint64> durationMs, const QString& type = QStringLiteral("voice")) {
        auto m = message(n);
        m.type = type;
        m.mediaDuration = chat::Value<qint64>::of(durationMs);
        db().insert(m);
    }
    // By default a save can only raise the stored position; forceSet lets it go back, and
    // markFullyPlayed moves it to the end.
    void save(int n, qint64 positionMs, chat::VoiceListenSave how = {}) {
        service().updateVoiceLocalListenState(testId('m', n), positionMs, how);
    }
    std::pair<std::optional<qint64>, bool> state(int n) {
        const auto r = row(n);
        return {r.voiceLocalMaxPositionMs, r.voiceLocalFullyPlayed};
    }
};

TEST_F(MessageFlagsTest, TheListenStateClampsGrowsAndLatches) {
    using S = std::pair<std::optional<qint64>, bool>;
    // With a length of 60000, -300 is stored as 0 and 95000 as 60000. A plain save of 30000 after
    // 40000 changes nothing, while the forced one does. Marking as fully played ignores the 10
    // passed in and stores the full length.
    voice(1, 60000);
    EXPECT_EQ(state(1), S(std::nullopt, false));
    save(1, -300);
    EXPECT_EQ(state(1), S(0, false));
    save(1, 95000);
    EXPECT_EQ(state(1), S(60000, false));
    save(1, 40000, {.forceSet = true});
    EXPECT_EQ(state(1), S(40000, false));
    save(1, 30000);
    EXPECT_EQ(state(1), S(40000, false));
    save(1, 30000, {.forceSet = true});
    EXPECT_EQ(state(1), S(30000, false));
    save(1, 10, {.markFullyPlayed = true});
    EXPECT_EQ(state(1), S(60000, true));
    // Fully played stays, also when scrubbed back.
    save(1, 5000, {.forceSet = true});
    EXPECT_EQ(state(1), S(5000, true));
    // The forced save lowered the maximum to 5000, so a plain save grows again from there.
    save(1, 6000);
    EXPECT_EQ(state(1), S(6000, true));

    // Without a positive duration the end keeps the furthest position seen.
    int n = 10;
    // A length of null or zero gives neither a limit nor an end, so 3000 and -5 both lose to the
    // 7000 already stored.
    for (const auto& duration : {std::optional<qint64>(), std::optional<qint64>(0)}) {
        voice(++n, duration, QStringLiteral("audio"));
        save(n, 7000);
        save(n, 3000, {.markFullyPlayed = true});
        EXPECT_EQ(state(n), S(7000, true));
        save(n, -5, {.markFullyPlayed = true});
        EXPECT_EQ(state(n), S(7000, true));
    }

    // Other kinds of message and missing rows are left alone.
    voice(20, 60000, QStringLiteral("image"));
    // The whole row is compared, so even a changed update time would show.
    const auto image = row(20);
    save(20, 1000);
    EXPECT_EQ(row(20), image);
    save(99, 1000);

    signOut();
    EXPECT_NO_THROW(save(1, 1000));
    EXPECT_TRUE(logs.contains("Failed to update voice local listen state: NoChatSession"));
}

// Saves from two connections at once: the furthest position is never lost to a save that
// read the maximum before the other one wrote it.
TEST_F(MessageFlagsTest, OverlappingSavesKeepTheFurthestPosition) {
    // Long enough that clamping plays no part: the largest position saved is 3000.
    voice(1, 600000);
    auto saver = [&](qint64 stepMs) {
        // stepMs is captured by value because the parameter is gone once saver returns, before the
        // thread runs.
        return [&, stepMs] {
            runTask(chat::ChatSession::install(chat::AccountId(kOwnerA), chat::SessionOwner::isolate));
            for (int i = 1; i <= 100; ++i) {
                chat::DatabaseService::instance().updateVoiceLocalListenState(testId('m', 1), i * stepMs, {});
            }
            runTask(chat::ChatSession::uninstall());
        };
    };
    // The savers end at 100 * 20 = 2000 and 100 * 30 = 3000, so 3000 must remain in whatever order
    // their writes interleave.
    runOnThreads({saver(20), saver(30)});
    EXPECT_EQ(row(1).voiceLocalMaxPositionMs, 3000);
    // Errors in a save are swallowed, so one that failed would show only in the log.
    EXPECT_FALSE(logs.contains("Failed to update voice local listen state: "));
}

TEST_F(MessageFlagsTest, StarAndAnnouncementFlags) {
    db().insert(message(1));
    db().createChat(direct(kChat1, kOwnerB));
    auto chats = db().watchAllChats();
    int chatRuns = 0;
    QObject::connect(chats.get(), &chat::LiveQueryBase::changed, [&] { ++chatRuns; });
    // Only a changed result is told; a raw change to the chat row makes the re-run visible.
    db().execute("UPDATE chats SET unread_count = 5");

    clock.clock.advance(1000);
    // The star is already off, yet the call still writes: it renews updatedAt and makes the
    // watched chat list run again.
    service().setMessageStarred(testId('m', 1), false);
    clock.clock.flush();
    EXPECT_EQ(chatRuns, 1);
    EXPECT_TRUE(row(1).updatedAt.isAtSameMomentAs(core::DateTime::now()));
    service().setMessageStarred(testId('m', 1), true);
    EXPECT_TRUE(row(1).isStarred);

    const auto chatBefore = db().getChatById(kChat1);
    service().setMessageAnnouncementFlag(testId('m', 1), true);
    EXPECT_TRUE(row(1).isAnnouncement);
    EXPECT_EQ(db().getChatById(kChat1), chatBefore);

    signOut();
    EXPECT_THROW(service().setMessageStarred(testId('m', 1), true), chat::NoChatSession);
    // Logged and swallowed, where starring throws.
    EXPECT_NO_THROW(service().setMessageAnnouncementFlag(testId('m', 1), false));
    EXPECT_TRUE(logs.contains("❌ setMessageAnnouncementFlag: NoChatSession"));
}

}  // namespace
}  // namespace velm::test
