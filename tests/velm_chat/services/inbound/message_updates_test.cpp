/*
 * Each test seeds messages straight into the fixture's database, hands the router a raw server row
 * or a read-receipt payload, and then reads the stored message or chat back. Row updates go
 * through routeMessagesTableUpdate with a new and an old row, while receipts go through
 * applyReadReceiptBroadcast. The number given to a seeded message also names it in the rows,
 * through testId, and in stored(), so the three must agree. The last test calls the timestamp
 * parser directly, without a router or database.
 */
#include "velm_chat/services/inbound/server_time.h"
#include "tests/velm_chat/services/inbound/inbound_fixture.h"

#include <gtest/gtest.h>

namespace velm::test {
namespace {

class MessageUpdatesTest : public InboundTest {
protected:
    // Stored as sent by A, the same sender statusRow() names, so the update concerns a message of
    // the account's own.
    void addOwn(int n, const QString& status, bool encrypted = false) {
        auto m = ChatDbFixture::message(n, kChat1, kOwnerA);
        m.status = status;
        m.isEncrypted = encrypted;
        db().insert(m);
    }
    void addTheirs(int n, bool encrypted) {
        auto m = ChatDbFixture::message(n, kChat1, kOwnerB);
        m.content = QStringLiteral("original");
        m.isEncrypted = encrypted;
        db().insert(m);
    }
    // The router call is not awaited, so the 200 ms sleep lets work it leaves running finish
    // before a test reads the store.
    void route(const QJsonObject& newRow, const QJsonObject& oldRow = {}) {
        router->routeMessagesTableUpdate(newRow, oldRow);
        run(core::sleep(200));
    }
    static QJsonObject statusRow(int n, const QString& status) {
        return {{"id", testId('m', n)}, {"sender_id", kOwnerA}, {"conversation_id", kChat1}, {"status", status},
                {"message_type", "text"}, {"delivered_at", "2026-03-01 10:00:05+00"}};
    }
};

TEST_F(MessageUpdatesTest, OwnMessageStatusMovesOnlyForward) {
    struct Case {
        const char* name;
        QString stored;
        QString server;
        QJsonObject oldRow;
        QString after;
    };
    // The order counts: n goes up by one per case, so the last case is message 6 and the first is
    // message 1, which the checks after the loop rely on. In the fourth case "delivered" would
    // advance "sent", but the old row already carries it, so nothing is stored.
    const Case cases[] = {
        {"delivered from sent", "sent", "delivered", {}, "delivered"},
        {"read from failed", "failed", "read", {}, "read"},
        {"delivered after read is backward", "read", "delivered", {}, "read"},
        {"same status as the old row is not routed", "sent", "delivered", {{"status", "delivered"}}, "sent"},
        {"decryption_failed stays until a resend", "decryption_failed", "read", {}, "decryption_failed"},
        {"decryption_failed from the recipient", "read", "decryption_failed", {}, "decryption_failed"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        addOwn(++n, c.stored);
        route(statusRow(n, c.server), c.oldRow);
        EXPECT_EQ(stored(n)->status, c.after);
    }
    // Only a status that turns into decryption_failed asks for a resend. Message 5, which already
    // had it, stays as it is and is not resent.
    EXPECT_EQ(resent, QStringList{testId('m', 6)});
    EXPECT_EQ(stored(1)->deliveredAt, core::DateTime::utc(2026, 3, 1, 10, 0, 5));
}

// A plaintext edit replaces only a text that was stored unencrypted, and only by its sender.
TEST_F(MessageUpdatesTest, APlaintextEditNeverReplacesAnEncryptedMessage) {
    addTheirs(1, false);
    addTheirs(2, true);
    // Apart from the id the two edits are identical, so the stored isEncrypted flag alone decides
    // which one is applied.
    const auto edit = [](int n, const QString& sender) {
        return QJsonObject{{"id", testId('m', n)}, {"sender_id", sender},   {"conversation_id", kChat1},
                           {"message_type", "text"}, {"is_encrypted", false}, {"is_edited", true},
                           {"content", "edited"},  {"edited_at", "2026-03-01T10:00:00Z"}};
    };
    route(edit(1, kOwnerB), {{"is_edited", false}});
    route(edit(2, kOwnerB), {{"is_edited", false}});
    EXPECT_EQ(stored(1)->content, QStringLiteral("edited"));
    EXPECT_TRUE(stored(1)->isEdited);
    EXPECT_EQ(stored(2)->content, QStringLiteral("original"));
    EXPECT_FALSE(stored(2)->isEdited);
    // The refused edit leaves no refresh pending either.
    EXPECT_EQ(refreshInFlight.size(), 0u);
}

// An announcement is dismissed by a later row; a flag that comes back later, or comes on
// a message posted without it, is not taken.
TEST_F(MessageUpdatesTest, AnnouncementFlagAndReadElsewhere) {
    addTheirs(1, false);
    auto announced = ChatDbFixture::message(2, kChat1, kOwnerB);
    announced.isAnnouncement = true;
    db().insert(announced);
    // A count above zero makes it visible whether a "read" row clears it.
    db().execute("UPDATE chats SET unread_count = 3 WHERE id = ?", {kChat1});
    const auto flagged = [](int n, bool flag) {
        return QJsonObject{{"id", testId('m', n)}, {"sender_id", kOwnerB}, {"conversation_id", kChat1},
                           {"status", "read"},     {"is_announcement", flag}, {"message_type", "text"}};
    };
    const QJsonObject row = flagged(1, true);
    // Without another device of the account a peer's "read" is this device's own doing.
    route(row);
    EXPECT_FALSE(stored(1)->isAnnouncement);
    route(flagged(2, false));
    EXPECT_FALSE(stored(2)->isAnnouncement);
    // The flag was just cleared by the row before; a later true does not bring it back.
    route(flagged(2, true));
    EXPECT_FALSE(stored(2)->isAnnouncement);
    EXPECT_EQ(db().getChatById(kChat1)->unreadCount, 3);
    backend.deviceId = "dev-a";
    const auto t = core::DateTime::utc(2026, 1, 1);
    // dev-a is this device, so dev-b is the other one on which the chat may have been read.
    backend.devices = {chat::LinkedDevice{"dev-a", {}, "windows", {}, t, t, "bootstrap", {}, true},
                       chat::LinkedDevice{"dev-b", {}, "windows", {}, t, t, "link", {}, false}};
    router->dispose();
    // This is the row that left the count at 3 above, so the drop to 0 does not come from anything
    // in the row.
    route(row);
    EXPECT_EQ(db().getChatById(kChat1)->unreadCount, 0);
}

TEST_F(MessageUpdatesTest, ReadReceiptsOnlyFromThePeerOrAStoredMember) {
    const QString other = QStringLiteral("33333333-3333-4333-8333-333333333333");
    // A zero t leaves the field out, giving a receipt without a time.
    const auto receipt = [](const QString& reader, const QString& chat, const QStringList& ids, qint64 t = 0) {
        QJsonObject p{{"v", 1}, {"s", "read"}, {"r", reader}, {"c", chat}, {"ids", QJsonArray::fromStringList(ids)}};
        if (t) p["t"] = double(t);
        return QJsonObject{{"payload", p}};
    };
    db().insert(chat::groupChatRow(kGroup, "Class", std::nullopt, {kOwnerA, kOwnerB}));
    struct Case {
        const char* name;
        QJsonObject payload;
        QString chat;
        QString after;
    };
    const QStringList one{testId('m', 1)};
    QJsonObject v2 = receipt(kOwnerB, kChat1, one);
    // The whole payload is replaced, and differs from the accepted receipt of the peer only in its
    // version.
    v2["payload"] = QJsonObject{{"v", 2}, {"s", "read"}, {"r", kOwnerB}, {"c", kChat1}, {"ids", QJsonArray{testId('m', 1)}}};
    QStringList tooMany;
    // One id repeated 201 times: the refusal goes by the length of the list, not by how many
    // different messages it names.
    for (int i = 0; i < 201; ++i) tooMany << testId('m', 1);
    const Case cases[] = {
        {"a stranger in a direct chat", receipt(other, kChat1, one), kChat1, "delivered"},
        {"a stranger in a group", receipt(other, kGroup, one), kGroup, "delivered"},
        {"a chat not stored here", receipt(kOwnerB, kChat2, one), kChat2, "delivered"},
        {"version 2", v2, kChat1, "delivered"},
        {"201 ids", receipt(kOwnerB, kChat1, tooMany), kChat1, "delivered"},
        {"the peer", receipt(kOwnerB, kChat1, one), kChat1, "read"},
        {"a stored member", receipt(kOwnerB, kGroup, one), kGroup, "read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Message 1 is stored anew in the chat of each case, so an earlier receipt cannot leave
        // its status behind.
        db().execute("DELETE FROM messages");
        auto m = ChatDbFixture::message(1, c.chat, kOwnerA);
        m.status = QStringLiteral("delivered");
        db().insert(m);
        router->applyReadReceiptBroadcast(c.payload);
        EXPECT_EQ(stored(1)->status, c.after);
    }
    // A time a month back counts as now.
    db().execute("UPDATE messages SET status = 'delivered', read_at = NULL");
    // The message left by the last case is in the group, which is why this receipt names kGroup.
    // The exact comparison below needs a clock that does not move between the calls.
    const qint64 monthAgo = core::DateTime::nowUtc().addSeconds(-31 * 86400).millisecondsSinceEpoch();
    router->applyReadReceiptBroadcast(receipt(kOwnerB, kGroup, one, monthAgo));
    EXPECT_EQ(stored(1)->readAt, core::DateTime::nowUtc());
}

TEST(ServerTime, PostgresTimestampsForStorage) {
    using chat::server_time::parseTimestamptzForStorage;
    // The text "NULL" counts as no time, as do an empty string, words and a JSON null.
    EXPECT_FALSE(parseTimestamptzForStorage(QJsonValue("NULL")));
    EXPECT_FALSE(parseTimestamptzForStorage(QJsonValue("")));
    EXPECT_FALSE(parseTimestamptzForStorage(QJsonValue("yesterday")));
    EXPECT_FALSE(parseTimestamptzForStorage(QJsonValue()));
    // A space instead of the T and an offset of hours alone are both read.
    EXPECT_EQ(parseTimestamptzForStorage(QJsonValue("2026-03-01 10:00:00+00")), core::DateTime::utc(2026, 3, 1, 10));
    EXPECT_EQ(parseTimestamptzForStorage(QJsonValue("2026-03-01T12:00:00+0200")), core::DateTime::utc(2026, 3, 1, 10));
    // 12:30:00.5 less the offset of 2:30 is 10:00:00.5 UTC; the single fraction digit means 500
    // ms, not 5.
    EXPECT_EQ(parseTimestamptzForStorage(QJsonValue("2026-03-01T12:30:00.5+02:30")),
              core::DateTime::utc(2026, 3, 1, 10).addMilliseconds(500));
}

}  // namespace
}  // namespace velm::test
