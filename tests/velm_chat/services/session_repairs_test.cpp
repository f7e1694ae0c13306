/*
 * Runs session maintenance and sticker seeding on a real chat database and checks the rows,
 * preferences and log they leave. The sender repair clears the sender of chats whose last message
 * is a system message, then records itself in the preferences so it does not run again. The
 * fixture's base opens the session first; this class adds the table the repair needs.
 */
#include "velm_chat/database/session_maintenance.h"
#include "velm_chat/services/sticker_service.h"

#include "tests/support/qt_printers.h"
#include "tests/velm_chat/services/session_upkeep_fixture.h"

using namespace velm;
using chat::MessagesCompanion;
using chat::SessionMaintenance;

namespace {

// Holds the account ID, so each account records its own repair.
const QString kRepairKey = "repair_system_msg_sender_v1_" + test::kOwnerA;

class SessionRepairsTest : public test::SessionUpkeepTest {
protected:
    SessionRepairsTest() {
        // The chat columns the repair touches; the full table comes with the chat schema.
        db().execute("CREATE TABLE IF NOT EXISTS chats (id TEXT PRIMARY KEY, last_message_id TEXT, "
                     "last_message_sender_id TEXT)");
    }
    // Runs before the base class closes the session and clears the maintenance state for the next
    // test.
    ~SessionRepairsTest() override { SessionMaintenance::resetForSignOut(); }

    void addMessage(int n, bool system) {
        auto m = MessagesCompanion::insert(test::testId('m', n), test::kChat1, test::kOwnerB, "text", "sent", "{}", "[]",
                                           "[]");
        m.isSystemMessage = system;
        db().insert(m);
    }
    void maintain() {
        // Maintenance receives the sticker seeding as a callback, so both run in this one call.
        run(SessionMaintenance::run(chat::ChatSession::current(), [] { return chat::StickerService::instance().seedBundledPacks(); }));
    }
    QStringList senders() {
        QStringList out;
        for (const auto& r : db().select("SELECT id, last_message_sender_id FROM chats ORDER BY id")) {
            out << r.at(0).toText() + "=" + (r.at(1).isNull() ? QString("NULL") : r.at(1).toText());
        }
        return out;
    }
};

TEST_F(SessionRepairsTest, SystemMessagePreviewsLoseTheirSenderOnce) {
    addMessage(1, true);
    addMessage(2, false);
    // c1 shows a system message and loses its sender; c2 shows an ordinary one; c3 points to a
    // message that does not exist and stays as it is; c4 has no sender to lose.
    db().execute("INSERT INTO chats VALUES ('c1', ?, 'u1'), ('c2', ?, 'u2'), ('c3', 'gone', 'u3'), ('c4', ?, NULL)",
                 {test::testId('m', 1), test::testId('m', 2), test::testId('m', 1)});

    maintain();
    EXPECT_EQ(senders(), (QStringList{"c1=NULL", "c2=u2", "c3=u3", "c4=NULL"}));
    EXPECT_EQ(prefs.sync.value(kRepairKey), QJsonValue(true));
    EXPECT_TRUE(logs.summaries().filter("repair_system_msg_sender_v1 failed").isEmpty());

    // Done once: a later run leaves the rows alone.
    db().execute("UPDATE chats SET last_message_sender_id = 'again' WHERE id = 'c1'");
    // Resets the in-process state, so the stored preference has to be what stops the second
    // repair.
    SessionMaintenance::resetForSignOut();
    maintain();
    EXPECT_EQ(senders().front(), "c1=again");
}

TEST_F(SessionRepairsTest, AFailedRepairIsLoggedAndTriedAgain) {
    db().execute("DROP TABLE chats");
    maintain();
    // The key stays unset after a failure, which leaves the repair due on the next run.
    EXPECT_FALSE(prefs.sync.value(kRepairKey));
    ASSERT_EQ(logs.summaries().filter("repair_system_msg_sender_v1 failed: ").size(), 1);
    EXPECT_TRUE(logs.summaries().filter("repair_system_msg_sender_v1 failed: ").front().startsWith("ERROR velm_chat "));
}

TEST_F(SessionRepairsTest, StaleBundledStickerPacksAreRemoved) {
    db().execute("CREATE TABLE sticker_packs (id TEXT PRIMARY KEY, source TEXT NOT NULL)");
    // The two rows differ in source: the bundled one is removed as stale, the custom one is kept.
    db().execute("INSERT INTO sticker_packs VALUES ('old-pack', 'bundled'), ('custom', 'custom')");

    run(chat::StickerService::instance().seedBundledPacks());

    QStringList left;
    for (const auto& r : db().select("SELECT id FROM sticker_packs")) left << r.at(0).toText();
    EXPECT_EQ(left, QStringList{"custom"});
    EXPECT_EQ(logs.summaries().filter("StickerService"),
              QStringList{"INFO velm_chat StickerService: removed stale bundled pack old-pack"});

    signOut();
    EXPECT_THROW(run(chat::StickerService::instance().seedBundledPacks()), chat::NoChatSession);
}

}  // namespace
