/*
 * Runs clears and deletions of chats end to end against a test database, real files on disk and
 * the stored preferences, and checks what is left in each. The fixture holds two direct chats for
 * the signed-in account, so a test can act on one and use the other to show what must stay
 * untouched. A clear leaves a time in the preferences, the tombstone, and shouldSkip later weighs
 * a message's creation time against it. Tombstones and database both follow the signed-in account,
 * so the order of sign-out, session install and database calls matters.
 */
#include "velm_chat/services/chats/chat_management_service.h"

#include "platform/preferences.h"
#include "velm_chat/models/chat_selection.h"
#include "velm_chat/models/clear_filter.h"
#include "velm_chat/services/chats/clear_chat_tombstone.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "tests/support/fake_clock.h"
#include "tests/velm_chat/services/data/data_service_fixture.h"
#include "core/clock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace velm::test {
namespace {

class ChatManagementTest : public DataServiceTest {
protected:
    ChatManagementTest() {
        // Has to finish before a test calls support(), which builds its paths from
        // documentsPath().
        run(chat::MediaPathResolver::initialize());
        db().createChat(direct(kChat1, kOwnerB));
        db().createChat(direct(kChat2, testId('p', 2)));  // one direct chat per peer
    }
    // The signed-in account's media folder.
    QString support(const QString& rest) const { return chat::MediaPathResolver::documentsPath() + "/" + rest; }
    QString outside(const QString& rest) const { return dirs.path() + "/outside/" + rest; }
    // Creates the missing parent folders and returns the path, so the call can be nested inside
    // addMedia. A failed open marks the test as failed but does not stop it.
    static QString touch(const QString& path) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
        f.write("bytes");
        return path;
    }
    static bool exists(const QString& path) { return QFileInfo::exists(path); }
    // The path goes into the row exactly as given, relative or absolute, and no file is created.
    // The row's id is testId('m', n), so n must not repeat among the rows stored at one time.
    void addMedia(int n, const QString& chat, const QString& path, const QString& sender = kOwnerB) {
        auto m = message(n, chat, sender);
        m.type = QStringLiteral("image");
        m.mediaPath = path;
        db().insert(m);
    }
    qint64 countIn(const QString& chat) {
        return db().select("SELECT id FROM messages WHERE conversation_id = ?", {chat}).size();
    }

    // As a member initializer this runs before the constructor body, so the service is built
    // before the media paths are initialized and before either chat exists.
    chat::ChatManagementService management{service()};
};

TEST_F(ChatManagementTest, ClearingRemovesOwnFilesOnlyAndLeavesATombstone) {
    const QString own = touch(support("image_messages/a.jpg"));
    // No row names this file. It shares its base name with a.jpg and has to go along with it.
    const QString ownEnc = touch(support("image_messages/a.enc"));
    const QString shared = touch(support("image_messages/shared.jpg"));
    const QString foreign = touch(outside("letter.pdf"));
    addMedia(1, kChat1, "image_messages/a.jpg");
    addMedia(2, kChat1, "image_messages/shared.jpg");
    addMedia(3, kChat2, "image_messages/shared.jpg");  // forwarded into another chat
    addMedia(4, kChat1, foreign);                      // a path the sender wrote into the row
    // Starts like one of the account's own relative paths, but its three steps up end two levels
    // above documentsPath(). Looking at the beginning of the path would not be enough to tell it
    // apart.
    addMedia(5, kChat1, "image_messages/../../../outside/letter.pdf");
    // A text whose upload never finished, and one of the other chat's.
    db().insert(message(6, kChat1));
    db().insert(message(7, kChat2));
    // Upload leftovers are tied to a message only by the id in their file name, not by a
    // mediaPath, so the clear has to derive them from the ids of the rows it removes.
    const QString leftover = touch(support("temp_uploads/" + testId('m', 6) + ".enc"));
    const QString rewrap = touch(support("temp_uploads/" + testId('m', 6) + ".rewrap.enc"));
    const QString othersLeftover = touch(support("temp_uploads/" + testId('m', 7) + ".enc"));

    // Messages 1, 2, 4, 5 and 6 count, including those whose file stays on disk. Messages 3 and 7
    // belong to the other chat and make up the 2 checked below.
    EXPECT_EQ(run(management.clearChat(kChat1)), 5);
    EXPECT_EQ(countIn(kChat1), 0);
    EXPECT_EQ(countIn(kChat2), 2);
    EXPECT_FALSE(exists(leftover));
    EXPECT_FALSE(exists(rewrap));
    EXPECT_TRUE(exists(othersLeftover));
    EXPECT_FALSE(exists(own));
    EXPECT_FALSE(exists(ownEnc));
    // Message 3 in the other chat still names this file, so removing message 2 must not take it
    // away.
    EXPECT_TRUE(exists(shared));
    EXPECT_TRUE(exists(foreign));
    const auto chat = db().getChatById(kChat1);
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->lastMessageText, QStringLiteral("No messages yet"));
    EXPECT_FALSE(chat->lastMessageId.has_value());
    EXPECT_TRUE(chat::ClearChatTombstone::readClearedAt(kChat1).has_value());
}

TEST_F(ChatManagementTest, DeletingKeepsTheTombstoneAndAFilteredDeletionDropsIt) {
    db().insert(message(1, kChat1));
    EXPECT_EQ(run(management.deleteChat(kChat1)), 1);
    EXPECT_FALSE(db().getChatById(kChat1).has_value());
    EXPECT_TRUE(chat::ClearChatTombstone::readClearedAt(kChat1).has_value());

    db().insert(message(2, kChat2));
    chat::ChatSelection only(chat::ChatSelectionMode::only, {kChat2});
    EXPECT_EQ(run(management.deleteChatsFiltered(only)), 1);
    EXPECT_FALSE(db().getChatById(kChat2).has_value());
    EXPECT_FALSE(chat::ClearChatTombstone::readClearedAt(kChat2).has_value());
}

TEST_F(ChatManagementTest, FiltersAndIdListsClearWithoutATombstone) {
    db().insert(message(1, kChat1));
    // An empty filter selects nothing, rather than everything: the result is 0 and the row stays.
    EXPECT_EQ(run(management.clearChatFiltered(kChat1, chat::ClearFilter())), 0);
    EXPECT_EQ(countIn(kChat1), 1);
    QStringList ids;
    for (int n = 1; n <= 401; ++n) ids << testId('m', n);
    const QString leftover = touch(support("temp_uploads/" + testId('m', 1) + ".enc"));
    // Only id 1 has a row, so the 401 returned is the number of ids handed in, not the number of
    // rows removed.
    EXPECT_EQ(run(management.deleteMessageIds(kChat1, ids)), 401);
    EXPECT_EQ(countIn(kChat1), 0);
    EXPECT_FALSE(exists(leftover));
    EXPECT_FALSE(chat::ClearChatTombstone::readClearedAt(kChat1).has_value());

    db().insert(message(5, kChat2, kOwnerA));
    db().insert(message(6, kChat2, kOwnerB));
    EXPECT_EQ(run(management.clearMessagesBySender(kChat2, kOwnerB)), 1);
    EXPECT_EQ(countIn(kChat2), 1);
    // With message 6 gone, the chat's last message has to move back to the one that remains.
    EXPECT_EQ(db().getChatById(kChat2)->lastMessageId, testId('m', 5));
}

TEST_F(ChatManagementTest, TheTombstoneSkipsOnlyWhatIsOlderThanTheClearByMoreThanFiveSeconds) {
    platform::Preferences::instance().setString("cleared_at_" + kChat1, "2025-03-01T10:00:00.000Z");
    struct Case {
        const char* createdAt;
        bool skipped;
    };
    // With the clear at 10:00:00 the limit is 09:59:55. A message from 09:59:54 is 6 s older and
    // skipped, one from 09:59:56 is 4 s older and kept. 11:59:50+02:00 is 09:59:50 UTC, hence
    // skipped although its text sorts later, so times must be compared as instants. A time that
    // cannot be parsed keeps the message.
    const std::vector<Case> cases{{"2025-03-01T09:59:54.000Z", true},
                                  {"2025-03-01T09:59:56.000Z", false},
                                  {"2025-03-01T11:59:50+02:00", true},
                                  {"2025-03-01T10:00:10.000Z", false},
                                  {"not a time", false}};
    for (const auto& c : cases) EXPECT_EQ(chat::ClearChatTombstone::shouldSkip(kChat1, c.createdAt), c.skipped) << c.createdAt;
    EXPECT_FALSE(chat::ClearChatTombstone::shouldSkip(kChat2, "2020-01-01T00:00:00Z"));
    // An unreadable tombstone counts as none, so even a very old message is kept.
    platform::Preferences::instance().setString("cleared_at_" + kChat2, "garbage");
    EXPECT_FALSE(chat::ClearChatTombstone::shouldSkip(kChat2, "2020-01-01T00:00:00Z"));
}

// A clear whose work takes time: every reading of the clock finds it 3 s later. The clear's
// time is the moment it began, so a message written while it ran is kept when it arrives.
TEST_F(ChatManagementTest, TheClearIsStampedWhenItBeganNotWhenItsFilesWereGone) {
    class SlowClock final : public core::Clock {
    public:
        qint64 nowMicros() const override {
            const qint64 now = inner_.nowMicros();
            inner_.setNowMicros(now + 3000000);
            return now;
        }
        qint64 monotonicMs() const override { return inner_.monotonicMs(); }
        core::TimerHandle startTimer(qint64 ms, bool repeating, std::function<void()> callback) override {
            return inner_.startTimer(ms, repeating, std::move(callback));
        }

    private:
        // Mutable because nowMicros() is const and yet moves this clock forward on each reading.
        mutable FakeClock inner_;
    } slow;
    core::Clock::install(&slow);
    for (int n = 1; n <= 20; ++n) addMedia(n, kChat1, touch(support(QStringLiteral("image_messages/%1.jpg").arg(n))));
    const core::DateTime began = core::DateTime::nowUtc();
    run(management.clearChat(kChat1));
    // The installed clock is a local object, so it is taken out before the ASSERT below, which
    // could leave the test early and destroy it while still installed.
    core::Clock::install(nullptr);
    ASSERT_TRUE(chat::ClearChatTombstone::readClearedAt(kChat1));
    // If began is T, this message is from T+10 s. With the 5 s allowance a stamp up to T+15 s
    // keeps it and a later one hides it, which is what stamping after many slow clock readings
    // would do.
    const QString writtenMeanwhile = began.addMilliseconds(10000).toIso8601String();
    EXPECT_FALSE(chat::ClearChatTombstone::shouldSkip(kChat1, writtenMeanwhile));
    EXPECT_EQ(countIn(kChat1), 0);
}

// A text stored while a clear or a deletion removes the files stays, and is shown: also when
// the newest row of the database went meanwhile and the text took its rowid again.
TEST_F(ChatManagementTest, ATextStoredWhileTheFilesGoStaysAndKeepsItsChat) {
    struct Case {
        const char* name;
        bool deleteChat;
    };
    for (const Case c : {Case{"clear", false}, Case{"delete", true}}) {
        SCOPED_TRACE(c.name);
        if (!db().getChatById(kChat1)) db().createChat(direct(kChat1, kOwnerB));
        addMedia(1, kChat1, touch(support("image_messages/1.jpg")));
        db().insert(message(2, kChat2));  // the newest row of all
        // The hook runs while the clear or deletion is under way. It removes message 2, the
        // highest row, so message 3 can receive the freed rowid; a removal limited only by the
        // highest rowid seen at the start would then take message 3 as well.
        management.setSweepStartedForTests([&] {
            db().execute("DELETE FROM messages WHERE id = ?", {testId('m', 2)});
            db().insert(message(3, kChat1));
        });
        const int removed = c.deleteChat ? run(management.deleteChat(kChat1)) : run(management.clearChat(kChat1));
        management.setSweepStartedForTests({});
        // Just message 1 counts: message 2 was in the other chat and was removed by the hook.
        EXPECT_EQ(removed, 1);
        EXPECT_FALSE(db().getMessageById(testId('m', 1)));
        EXPECT_TRUE(db().getMessageById(testId('m', 3))) << "the text stored meanwhile was deleted";
        EXPECT_TRUE(db().getChatById(kChat1)) << "the text stored meanwhile has no chat to be shown in";
        // Empties the table so that the next pass can insert ids 1 to 3 again.
        db().execute("DELETE FROM messages");
    }
}

// Two accounts on one device: A's clear hides nothing of C's, and an older key of the
// conversation alone goes, once, to the account whose database holds the chat.
TEST_F(ChatManagementTest, ATombstoneBelongsToTheAccountThatCleared) {
    using chat::ClearChatTombstone;
    const QString ownerC = QStringLiteral("33333333-3333-4333-8333-333333333333");
    const QString old = QStringLiteral("2020-01-01T00:00:00Z");
    platform::Preferences& preferences = platform::Preferences::instance();
    // The chat has no messages here, yet the clear still leaves the tombstone that the following
    // checks depend on.
    run(management.clearChat(kChat1));
    EXPECT_TRUE(ClearChatTombstone::shouldSkip(kChat1, old));
    EXPECT_TRUE(ClearChatTombstone::shouldSkip(kOwnerA, kChat1, old));
    EXPECT_FALSE(ClearChatTombstone::shouldSkip(ownerC, kChat1, old));

    signOut();
    run(chat::ChatSession::install(chat::AccountId(ownerC), chat::SessionOwner::host));
    // After the switch db() works on C's data, so the same conversation id has to be created again
    // there.
    db().createChat(direct(kChat1, kOwnerB));
    EXPECT_FALSE(ClearChatTombstone::readClearedAt(kChat1).has_value());
    EXPECT_FALSE(ClearChatTombstone::shouldSkip(kChat1, old));

    preferences.setString("cleared_at_" + kChat2, "2025-03-01T10:00:00.000Z");
    EXPECT_FALSE(ClearChatTombstone::readClearedAt(kChat2).has_value()) << "C has no such chat";
    // The key without an account in its name stays in place after C's read, otherwise A could no
    // longer receive it below.
    EXPECT_TRUE(preferences.getString("cleared_at_" + kChat2).has_value());
    signOut();
    run(chat::ChatSession::install(chat::AccountId(kOwnerA), chat::SessionOwner::host));
    // A's database has this chat from the fixture's constructor, so A gets the value. Afterwards
    // the old key is gone and the time is stored under A's own key.
    EXPECT_TRUE(ClearChatTombstone::readClearedAt(kChat2).has_value());
    EXPECT_FALSE(preferences.getString("cleared_at_" + kChat2).has_value());
    EXPECT_TRUE(preferences.getString(ClearChatTombstone::keyFor(kOwnerA, kChat2)).has_value());
}

}  // namespace
}  // namespace velm::test
