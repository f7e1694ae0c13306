#include "velm_chat/services/database_service.h"

#include "velm_chat/database/chat_session.h"
#include "velm_chat/models/chat_message.h"
#include "velm_chat/services/active_chat_manager.h"
#include "tests/velm_chat/services/data/data_service_fixture.h"

#include <gtest/gtest.h>

#include <QJsonObject>

namespace velm::test {
namespace {

using chat::MessageType;
using core::DateTime;

const QString k100(100, QChar('x'));

// Keeps a chat open for the scope.
class OpenChat {
public:
    explicit OpenChat(QString id) : id_(std::move(id)) { chat::ActiveChatManager::instance().pushActive(id_); }
    ~OpenChat() { chat::ActiveChatManager::instance().popActive(id_); }

private:
    QString id_;
};

class ReceivedInsertionTest : public DataServiceTest {
protected:
    ReceivedInsertionTest() {
        db().insert(direct(kChat1, kOwnerB));
        db().upsertUser(chat::UsersCompanion::insert(kOwnerA, "alice", "Alice", "system"));
    }

    static chat::ChatMessage received(int n, const QString& content = "hello", MessageType type = MessageType::text,
                                      const QString& sender = kOwnerB, const QString& chatId = kChat1) {
        chat::ChatMessage m;
        m.id = testId('m', n);
        m.conversationId = chatId;
        m.senderId = sender;
        m.content = content;
        m.messageType = type;
        m.createdAt = DateTime::local(2026, 2, 1, 10, n);
        m.updatedAt = m.createdAt;
        return m;
    }
    // Server times follow the message number, so a higher number is newer.
    static DateTime serverTime(int n) { return DateTime::utc(2026, 2, 1, 9, n); }
    void insert(const chat::ChatMessage& m, std::optional<QString> status = std::nullopt) {
        run(service().insertMessageIfNotExists(m, serverTime(m.id.right(3).toInt()), status));
    }
    chat::Chat chat(const QString& id = kChat1) { return *db().getChatById(id); }
    chat::Message row(int n) { return *db().getMessageById(testId('m', n)); }
};

TEST_F(ReceivedInsertionTest, ReceivedPreviews) {
    struct Case {
        const char* name;
        MessageType type;
        QString content;
        bool announcement;
        QString preview;
    };
    const std::vector<Case> cases{
        {"text of 100 units", MessageType::text, k100, false, k100},
        {"text of 101 units", MessageType::text, k100 + "y", false, k100 + "..."},
        {"image without caption", MessageType::image, "", false, "📷 Image"},
        {"image with caption", MessageType::image, "Our class", false, "Our class"},
        {"voice", MessageType::voice, "ignored", false, "🎤 Voice message"},
        {"gif", MessageType::gif, "x.gif", false, "🎞️ GIF"},
        {"sticker", MessageType::sticker, "pack/1", false, "🎨 Sticker"},
        {"contact", MessageType::contact, R"({"name":"Ada"})", false, "👤 Ada"},
        {"document without caption", MessageType::document, "", false, "📄 Document"},
        {"announcement", MessageType::text, "Trip", true, "📣 Trip"},
        {"announcement prefixed once", MessageType::text, "📣 Trip", true, "📣 Trip"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = received(++n, c.content, c.type);
        m.isAnnouncement = c.announcement;
        insert(m);
        const chat::Chat ch = chat();
        EXPECT_EQ(ch.lastMessageText, c.preview);
        EXPECT_EQ(ch.lastMessageId, m.id);
        EXPECT_EQ(ch.lastMessageSenderId, kOwnerB);
        EXPECT_TRUE(ch.lastMessageAt->isAtSameMomentAs(m.createdAt));
    }
}

TEST_F(ReceivedInsertionTest, ASystemMessageOfAnotherKindIsPlainAndNamesNoSender) {
    auto m = received(1, "{}", MessageType::system);
    m.systemMessageType = "pinned";
    insert(m);
    EXPECT_EQ(chat().lastMessageText, "System message");
    EXPECT_EQ(chat().lastMessageSenderId, std::nullopt);
    EXPECT_TRUE(row(1).isSystemMessage);
    EXPECT_EQ(row(1).systemMessageType, "pinned");
}

TEST_F(ReceivedInsertionTest, TheRowTakesTheMessagesColumns) {
    auto m = received(1, "see @[" + kOwnerA + "]", MessageType::image);
    m.mediaUrl = "https://cdn.example/a.jpg";
    m.mediaSize = 2048;
    m.forwardedFrom = "";
    m.forwardCount = 2;
    m.isForwarded = true;
    m.isEncrypted = true;
    m.encryptedContent = "cipher";
    m.encryptionMetadata = QJsonObject{{"iv", "aXY="}, {"authTag", QJsonValue::Null}};
    m.downloadStatus = chat::DownloadStatus::pending;
    m.reactions = R"({"👍":["x"]})";
    insert(m);

    const chat::Message r = row(1);
    EXPECT_EQ(r.status, "delivered");
    EXPECT_EQ(r.type, "image");
    EXPECT_EQ(r.mentions, "[\"" + kOwnerA + "\"]");
    EXPECT_EQ(r.sequenceNumber, serverTime(1).millisecondsSinceEpoch());
    EXPECT_TRUE(r.serverTimestamp->isAtSameMomentAs(serverTime(1)));
    EXPECT_EQ(r.mediaPath, "https://cdn.example/a.jpg");
    EXPECT_EQ(r.mediaSize, 2048);
    EXPECT_EQ(r.forwardedFrom, std::nullopt);
    EXPECT_EQ(r.forwardCount, 2);
    EXPECT_EQ(r.iv, "aXY=");
    EXPECT_EQ(r.authTag, std::nullopt);
    EXPECT_EQ(r.downloadStatus, "pending");
    EXPECT_EQ(r.reactions, R"({"👍":["x"]})");
    EXPECT_EQ(r.linkPreviews, "[]");

    insert(received(2), "sent");
    EXPECT_EQ(row(2).status, "sent");
    EXPECT_EQ(row(2).reactions, "{}");
}

TEST_F(ReceivedInsertionTest, AnOverlongQuotedReplyIsCutNotRefused) {
    auto m = received(1);
    m.replyToMessageId = testId('m', 9);
    m.replyPreview = QString(150, QChar('q'));
    insert(m);
    EXPECT_EQ(row(1).replyPreview, QString(97, QChar('q')) + "...");

    auto fits = received(2);
    fits.replyPreview = k100;
    insert(fits);
    EXPECT_EQ(row(2).replyPreview, k100);
}

TEST_F(ReceivedInsertionTest, UnreadCountsOnlyAnotherUsersMessageOutsideTheOpenChat) {
    insert(received(1));
    EXPECT_EQ(chat().unreadCount, 1);
    insert(received(2, "from my other device", MessageType::text, kOwnerA));
    EXPECT_EQ(chat().unreadCount, 1);
    {
        OpenChat other(kChat2);
        insert(received(3));
        EXPECT_EQ(chat().unreadCount, 2);
    }
    {
        OpenChat open(kChat1);
        insert(received(4));
        EXPECT_EQ(chat().unreadCount, 0);
        EXPECT_TRUE(chat().lastOpenedAt.has_value());
        insert(received(5, "mine", MessageType::text, kOwnerA));
        EXPECT_EQ(chat().unreadCount, 0);
    }
    insert(received(6, "announcement", MessageType::text));
    EXPECT_EQ(chat().unreadCount, 1);
}

TEST_F(ReceivedInsertionTest, WithoutTheOwnRowEveryMessageCountsAsAnotherUsers) {
    db().execute("DELETE FROM users");
    insert(received(1, "mine", MessageType::text, kOwnerA));
    EXPECT_EQ(chat().unreadCount, 1);
}

TEST_F(ReceivedInsertionTest, AnOlderMessageLeavesTheNewerPreview) {
    insert(received(5, "newer"));
    const chat::Chat before = chat();
    insert(received(3, "older"));
    const chat::Chat after = chat();
    EXPECT_EQ(after.lastMessageId, testId('m', 5));
    EXPECT_EQ(after.lastMessageText, "newer");
    EXPECT_EQ(after.lastMessageAt, before.lastMessageAt);
    EXPECT_EQ(after.unreadCount, 2);
    EXPECT_EQ(row(3).content, "older");

    // The same position is not older: it takes the preview.
    auto same = received(7, "same time");
    run(service().insertMessageIfNotExists(same, serverTime(5)));
    EXPECT_EQ(chat().lastMessageId, same.id);
}

TEST_F(ReceivedInsertionTest, AFailedPreviewLeavesNoRow) {
    db().execute("CREATE TRIGGER refuse_preview BEFORE UPDATE OF last_message_id ON chats "
                 "BEGIN SELECT RAISE(ABORT, 'preview refused'); END");
    EXPECT_ANY_THROW(insert(received(1)));
    EXPECT_EQ(db().getMessageById(testId('m', 1)), std::nullopt);
    EXPECT_EQ(chat().unreadCount, 0);
    EXPECT_TRUE(logs.contains("insertMessage: FATAL ERROR inserting message " + testId('m', 1) + ": "));
    EXPECT_TRUE(logs.contains("IDEMPOTENT: Unexpected error inserting message " + testId('m', 1) + ": "));
    EXPECT_TRUE(logs.contains("preview refused"));
}

TEST_F(ReceivedInsertionTest, ADuplicateIsSkippedQuietlyAndChangesNothing) {
    insert(received(1));
    const chat::Message first = row(1);
    const chat::Chat before = chat();
    auto again = received(1, "changed");
    EXPECT_NO_THROW(insert(again, "read"));
    EXPECT_EQ(row(1), first);
    EXPECT_EQ(chat(), before);
    EXPECT_TRUE(logs.contains("IDEMPOTENT: Message m0000000... already exists, skipping insert"));
}

TEST_F(ReceivedInsertionTest, ABatchStoresEachNewMessageOnceWithTheNewestPreviewPerChat) {
    db().insert(direct(kChat2, testId('u', 7)));
    insert(received(5, "stored before"));
    service().queuePendingReaction(testId('m', 6), "👍", kOwnerB, std::nullopt, testId('r', 1));
    auto item = [](const chat::ChatMessage& m, int server) {
        return chat::ReceivedMessage{std::make_shared<const chat::ChatMessage>(m), serverTime(server)};
    };
    std::vector<chat::ReceivedMessage> batch{
        item(received(5, "again"), 5),                                          // already stored
        item(received(3, "older than the preview"), 3),
        item(received(6, "newest of chat 1"), 6),
        item(received(6, "the same id twice"), 6),
        item(received(8, "older in chat 2", MessageType::text, kOwnerB, kChat2), 8),
        item(received(9, "newest in chat 2", MessageType::text, kOwnerB, kChat2), 9),
        item(received(10, "mine in chat 2", MessageType::text, kOwnerA, kChat2), 4),
    };
    const std::vector<bool> stored = run(service().insertReceivedMessages(batch));
    EXPECT_EQ(stored, (std::vector<bool>{false, true, true, false, true, true, true}));

    EXPECT_EQ(row(5).content, "stored before");
    EXPECT_EQ(row(6).content, "newest of chat 1");
    EXPECT_EQ(chat().lastMessageId, testId('m', 6));
    EXPECT_EQ(chat().unreadCount, 3);
    EXPECT_EQ(chat(kChat2).lastMessageId, testId('m', 9));
    EXPECT_EQ(chat(kChat2).lastMessageText, "newest in chat 2");
    EXPECT_EQ(chat(kChat2).unreadCount, 2) << "my own message counts for nothing";
    EXPECT_EQ(row(6).reactions, R"({"👍":[")" + kOwnerB + R"("]})");

    // An older batch leaves the newer preview where it is.
    run(service().insertReceivedMessages({item(received(2, "late backfill"), 2)}));
    EXPECT_EQ(chat().lastMessageId, testId('m', 6));
}

TEST_F(ReceivedInsertionTest, ABatchWithAFailingPreviewStoresNone) {
    db().execute("CREATE TRIGGER refuse_preview BEFORE UPDATE OF last_message_id ON chats "
                 "BEGIN SELECT RAISE(ABORT, 'preview refused'); END");
    std::vector<chat::ReceivedMessage> batch;
    for (int n = 1; n <= 3; ++n) {
        batch.push_back({std::make_shared<const chat::ChatMessage>(received(n)), serverTime(n)});
    }
    EXPECT_ANY_THROW(run(service().insertReceivedMessages(batch)));
    for (int n = 1; n <= 3; ++n) EXPECT_EQ(db().getMessageById(testId('m', n)), std::nullopt);
    EXPECT_EQ(chat().unreadCount, 0);
}

TEST_F(ReceivedInsertionTest, WithoutASessionInsertionFails) {
    signOut();
    EXPECT_THROW(insert(received(1)), chat::NoChatSession);
}

}  // namespace
}  // namespace velm::test
