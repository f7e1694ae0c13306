/*
 * Checks which status changes a stored message accepts and what goes with them: the delivered and
 * read times, the status copied to the chat row, and the server time that moves a message in its
 * chat. Rows are stored directly through the database, past the rules, and then changed through
 * the service. A table of every stored and requested pair gives the expected decisions, and the
 * other tests cover default times, unknown statuses and a missing session.
 */
#include "velm_chat/services/data/database_service.h"

#include "velm_chat/database/chat_session.h"
#include "tests/velm_chat/services/data/data_service_fixture.h"

#include <gtest/gtest.h>

namespace velm::test {
namespace {

using core::DateTime;

// The positions here are both the row and the column numbers of kDecisions, so a status added or
// moved here needs the same change in both directions of the table. For example, row 2, column 5
// is "sent" asked to become "failed", which is refused, while row 5, column 1 lets "failed" go
// back to "sending". Nothing returns to "pending", and only "decryption_failed" is written over
// itself.
const QStringList kStatuses{"pending", "sending", "sent", "delivered", "read", "failed", "decryption_failed"};
// Row: the stored status; column: the requested one, in kStatuses order. W: written.
const char* const kDecisions[] = {
    "-WWWWWW",  // pending
    "--WWWWW",  // sending
    "---WW-W",  // sent
    "----W-W",  // delivered
    "------W",  // read
    "-WWWW-W",  // failed
    "-WW---W",  // decryption_failed
};

class MessageStatusOrderTest : public DataServiceTest {
protected:
    MessageStatusOrderTest() { db().insert(direct(kChat1, kOwnerB)); }

    // Writes the status straight to the row, so a test can start from any value, even one that the
    // service does not know.
    QString storeWithStatus(int n, const QString& status) {
        auto m = message(n);
        m.status = status;
        db().insert(m);
        return testId('m', n);
    }
    chat::Message row(const QString& id) { return *db().getMessageById(id); }
    chat::Chat chat() { return *db().getChatById(kChat1); }
};

TEST_F(MessageStatusOrderTest, TheOrderOfEveryStoredAndRequestedStatus) {
    const DateTime at = DateTime::utc(2026, 3, 1, 9, 30);
    int n = 0;
    for (int s = 0; s < kStatuses.size(); ++s) {
        for (int r = 0; r < kStatuses.size(); ++r) {
            const QString& stored = kStatuses[s];
            const QString& requested = kStatuses[r];
            SCOPED_TRACE((stored + " <- " + requested).toStdString());
            // A new message for each of the 49 pairs, so no earlier change or time carries over.
            const QString id = storeWithStatus(++n, stored);
            // Makes this message the chat's last one with the same status, so the copy on the chat
            // row can be checked along with the message.
            db().updateChatLastMessage(kChat1, id, "preview", kOwnerA, DateTime::now(), stored);

            service().updateMessageStatus(id, requested, at);

            const bool written = kDecisions[s][r] == 'W';
            const QString expected = written ? requested : stored;
            EXPECT_EQ(row(id).status, expected);
            EXPECT_EQ(chat().lastMessageStatus, expected);
            const auto delivered = row(id).deliveredAt;
            const auto read = row(id).readAt;
            // A time is set only by its own status and only when the change is written: going from
            // "sent" straight to "read" leaves deliveredAt empty.
            EXPECT_EQ(delivered.has_value(), written && requested == "delivered");
            EXPECT_EQ(read.has_value(), written && requested == "read");
            if (delivered) {
                EXPECT_TRUE(delivered->isAtSameMomentAs(at));
            }
            if (read) {
                EXPECT_TRUE(read->isAtSameMomentAs(at));
            }
        }
    }
}

TEST_F(MessageStatusOrderTest, AStatusOutsideTheOrderIsReplacedByAnyProgress) {
    int n = 0;
    for (const QString requested : {"sending", "sent", "delivered", "read"}) {
        // "archived" is not in kStatuses and so has no rank to hold a change back.
        const QString id = storeWithStatus(++n, "archived");
        service().updateMessageStatus(id, requested);
        EXPECT_EQ(row(id).status, requested);
    }
}

TEST_F(MessageStatusOrderTest, ATimeIsTakenForDeliveredAndReadWhenNoneIsGiven) {
    clock.clock.setNowMicros(DateTime::utc(2026, 5, 2, 8).microsecondsSinceEpoch());
    const QString id = storeWithStatus(1, "sent");
    service().updateMessageStatus(id, "delivered");
    EXPECT_TRUE(row(id).deliveredAt->isAtSameMomentAs(DateTime::utc(2026, 5, 2, 8)));

    // An hour later, so the two times differ and a "read" that overwrote deliveredAt would be
    // seen.
    clock.clock.setNowMicros(DateTime::utc(2026, 5, 2, 9).microsecondsSinceEpoch());
    service().updateMessageStatus(id, "read");
    EXPECT_TRUE(row(id).readAt->isAtSameMomentAs(DateTime::utc(2026, 5, 2, 9)));
    EXPECT_TRUE(row(id).deliveredAt->isAtSameMomentAs(DateTime::utc(2026, 5, 2, 8)));

    // A late "delivered" leaves "read" and its time alone.
    service().updateMessageStatus(id, "delivered", DateTime::utc(2026, 5, 2, 10));
    EXPECT_EQ(row(id).status, "read");
    EXPECT_TRUE(row(id).deliveredAt->isAtSameMomentAs(DateTime::utc(2026, 5, 2, 8)));
}

TEST_F(MessageStatusOrderTest, OnlyTheChatWhoseLastMessageChangedIsTouched) {
    const QString last = storeWithStatus(1, "sending");
    // What counts is the id the chat row names, which is m 1; the higher number of this message
    // does not make it the last one.
    const QString older = storeWithStatus(2, "sending");
    db().updateChatLastMessage(kChat1, last, "preview", kOwnerA, DateTime::now(), QStringLiteral("sending"));
    const chat::Chat before = chat();

    // Moves the clock so that a needless write of the chat row with a new time would make the
    // comparison fail.
    clock.clock.advance(5000);
    service().updateMessageStatus(older, "sent");
    EXPECT_EQ(row(older).status, "sent");
    EXPECT_EQ(chat(), before);

    service().updateMessageStatus(testId('m', 99), "sent");  // no row: nothing, no failure
    EXPECT_EQ(chat(), before);
}

TEST_F(MessageStatusOrderTest, WithoutASessionTheStatusChangeFails) {
    signOut();
    EXPECT_THROW(service().updateMessageStatus(testId('m', 1), "sent"), chat::NoChatSession);
}

TEST_F(MessageStatusOrderTest, TheServerTimeMovesTheRowButNotItsDisplayedTime) {
    for (int n = 1; n <= 3; ++n) storeWithStatus(n, "sent");
    const DateTime createdAt = row(testId('m', 1)).createdAt;
    // The 250 milliseconds show that the sequence number keeps the full precision of the server
    // time.
    const DateTime server = DateTime::utc(2026, 6, 1, 12, 0, 0, 250);

    service().updateMessageServerTimestamp(testId('m', 1), server);

    const chat::Message moved = row(testId('m', 1));
    EXPECT_EQ(moved.sequenceNumber, server.millisecondsSinceEpoch());
    EXPECT_TRUE(moved.serverTimestamp->isAtSameMomentAs(server));
    EXPECT_EQ(moved.createdAt, createdAt);
    // Message 1 was stored first, but its new sequence number puts it ahead of 2 and 3, so a page
    // of one row returns it.
    EXPECT_EQ(service().getMessagesForChat(kChat1, 1).front().id, testId('m', 1));
}

TEST_F(MessageStatusOrderTest, AServerTimeWithoutASessionIsLoggedNotThrown) {
    signOut();
    // Unlike a status change, this update catches the missing session itself, so the call must
    // return normally.
    service().updateMessageServerTimestamp(testId('m', 1), DateTime::nowUtc());
    EXPECT_TRUE(logs.contains(
        "Failed to update server timestamp: NoChatSession: the chat database was accessed with no account installed"));
}

}  // namespace
}  // namespace velm::test
