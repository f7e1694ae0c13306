/*
 * Checks the one-time chat repair and the removal of stale sticker packs against the test
 * database. Each test seeds rows, drives the maintenance run or the pack seeding to its end, then
 * reads back tables, synced preferences and log lines. A finished repair leaves a flag in the
 * preferences, and that flag decides whether a later run touches the rows again.
 */
#include "velm_chat/services/data/session_maintenance.h"
#include "velm_chat/services/media/sticker_service.h"
#include "velm_chat/database/tables/chats_table.h"

#include "tests/velm_chat/services/session_upkeep_fixture.h"

using namespace velm;
using chat::MessagesCompanion;
using chat::SessionMaintenance;

namespace {

// The key ends in the account id, so a finished repair counts for that account alone.
const QString kRepairKey = "repair_system_msg_sender_v1_" + test::kOwnerA;

class SessionRepairsTest : public test::SessionUpkeepTest {
protected:
    // The maintenance state is reached through static calls and outlives the fixture, so it is
    // cleared before the next test.
    ~SessionRepairsTest() override { SessionMaintenance::resetForSignOut(); }

    void addMessage(int n, bool system) {
        auto m = MessagesCompanion::insert(test::testId('m', n), test::kChat1, test::kOwnerB, "text", "sent", "{}", "[]",
                                           "[]");
        m.isSystemMessage = system;
        db().insert(m);
    }
    // A chat whose preview shows the given message and sender.
    void addChat(int n, const QString& lastMessageId, std::optional<QString> sender) {
        auto c = chat::ChatsCompanion::insert(test::testId('c', n), "direct", "[]", "{}", "[]", "{}");
        c.lastMessageId = lastMessageId;
        // An empty optional becomes NULL, which gives chat 4 a preview with no sender to lose.
        c.lastMessageSenderId = chat::Value<QString>::of(sender);
        db().insert(c);
    }
    void maintain() {
        run(SessionMaintenance::run(chat::ChatSession::current(), [] { return chat::StickerService::instance().seedBundledPacks(); }));
    }
    // Yields entries such as "2=u2" in id order. Just the last character of the id is kept, so
    // chat numbers above 9 would become ambiguous.
    QStringList senders() {
        QStringList out;
        for (const auto& r : db().select("SELECT id, last_message_sender_id FROM chats ORDER BY id")) {
            out << r.at(0).toText().right(1) + "=" + (r.at(1).isNull() ? QString("NULL") : r.at(1).toText());
        }
        return out;
    }
};

// Chat 1 is the one row that must change, since its preview is a system message. Chat 2 shows an
// ordinary message, chat 3 points at an id with no message row, and chat 4 is NULL from the start.
TEST_F(SessionRepairsTest, SystemMessagePreviewsLoseTheirSenderOnce) {
    addMessage(1, true);
    addMessage(2, false);
    addChat(1, test::testId('m', 1), "u1");
    addChat(2, test::testId('m', 2), "u2");
    addChat(3, "gone", "u3");
    addChat(4, test::testId('m', 1), std::nullopt);

    maintain();
    EXPECT_EQ(senders(), (QStringList{"1=NULL", "2=u2", "3=u3", "4=NULL"}));
    EXPECT_EQ(prefs.sync.value(kRepairKey), QJsonValue(true));
    EXPECT_TRUE(logs.summaries().filter("repair_system_msg_sender_v1 failed").isEmpty());

    // Done once: a later run leaves the rows alone.
    db().execute("UPDATE chats SET last_message_sender_id = 'again' WHERE id = ?", {test::testId('c', 1)});
    // Clears the in-process state, so that the stored flag is what keeps the marker "again" in
    // place.
    SessionMaintenance::resetForSignOut();
    maintain();
    EXPECT_EQ(senders().front(), "1=again");
}

TEST_F(SessionRepairsTest, AFailedRepairIsLoggedAndTriedAgain) {
    // Without the table the repair has to fail, and the flag must then stay unset, or later runs
    // would skip the work.
    db().execute("DROP TABLE chats");
    maintain();
    EXPECT_FALSE(prefs.sync.value(kRepairKey));
    ASSERT_EQ(logs.summaries().filter("repair_system_msg_sender_v1 failed: ").size(), 1);
    EXPECT_TRUE(logs.summaries().filter("repair_system_msg_sender_v1 failed: ").front().startsWith("ERROR velm_chat "));
}

TEST_F(SessionRepairsTest, StaleBundledStickerPacksAreRemoved) {
    db().execute("INSERT INTO sticker_packs (id, name, source) VALUES ('old-pack', 'Old', 'bundled'), "
                 "('custom', 'Mine', 'custom')");

    run(chat::StickerService::instance().seedBundledPacks());

    QStringList left;
    for (const auto& r : db().select("SELECT id FROM sticker_packs")) left << r.at(0).toText();
    // The list also shows that seeding added no pack of its own here.
    EXPECT_EQ(left, QStringList{"custom"});
    EXPECT_EQ(logs.summaries().filter("StickerService"),
              QStringList{"INFO velm_chat StickerService: removed stale bundled pack old-pack"});

    signOut();
    EXPECT_THROW(run(chat::StickerService::instance().seedBundledPacks()), chat::NoChatSession);
}

}  // namespace
