#include "tests/velm_chat/services/messaging/messaging_fixture.h"

#include "platform/preferences.h"
#include "velm_chat/services/messaging/pending_message_queue.h"

using namespace velm;
using namespace velm::test;

namespace {

class MessageServiceRecovery : public MessagingTest {
protected:
    void queue(const QString& id, const QString& type, std::optional<QString> owner, bool withConversation = true,
               const QString& timestamp = "2025-02-28T09:30:00") {
        chat::PendingQueueEntry entry;
        entry.messageId = id;
        entry.conversationId = withConversation ? kChat1 : QString();
        entry.type = type;
        entry.content = "content of " + id;
        entry.timestamp = timestamp;
        entry.ownerId = owner;
        QJsonObject json = chat::pending_message_queue::toJson(entry);
        if (!withConversation) json.remove("conversationId");
        const auto stored = platform::Preferences::instance().getString(chat::pending_message_queue::kKey);
        QJsonArray list = stored ? QJsonDocument::fromJson(stored->toUtf8()).array() : QJsonArray{};
        list.append(json);
        platform::Preferences::instance().setString(chat::pending_message_queue::kKey,
                                                    QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact)));
    }
    QStringList queuedIds() {
        QStringList ids;
        for (const auto& e : chat::pending_message_queue::read()) ids << e["messageId"].toString();
        return ids;
    }
};

TEST_F(MessageServiceRecovery, OnlyTheSignedInAccountsEntriesAreStoredWithTheirRealType) {
    addMessage(3, kOwnerA, "sent");
    queue(testId('m', 1), "gif", kOwnerA);
    queue(testId('m', 2), "text", kOwnerB);                  // another account's message waits
    queue(testId('m', 3), "text", kOwnerA);                  // already stored
    queue("temp_123", "text", kOwnerA);                      // can never succeed
    queue(testId('m', 4), "text", kOwnerA, false);           // no conversation: stays
    queue(testId('m', 5), "contact", std::nullopt, true, "not a time");  // an entry of an older version
    make();
    transport->handler = [](const supabase::HttpRequest&) {
        return supabase::HttpResponse{200, {{"Content-Type", "application/json"}}, "[]"};
    };
    initialize();
    EXPECT_EQ(queuedIds(), (QStringList{testId('m', 2), testId('m', 4)}));
    const auto gif = chat::DatabaseService::instance().getMessageById(testId('m', 1));
    ASSERT_TRUE(gif);
    EXPECT_EQ(gif->type, "gif");
    EXPECT_EQ(gif->status, "failed");
    EXPECT_EQ(gif->content, "content of " + testId('m', 1));
    EXPECT_EQ(gif->createdAt, core::DateTime::local(2025, 2, 28, 9, 30));
    const auto contact = chat::DatabaseService::instance().getMessageById(testId('m', 5));
    ASSERT_TRUE(contact);
    EXPECT_EQ(contact->type, "contact");
    EXPECT_FALSE(chat::DatabaseService::instance().getMessageById(testId('m', 2)).has_value());
    EXPECT_TRUE(logs.contains("RECOVERY: 2 messages still in queue — will retry next launch"));
}

TEST_F(MessageServiceRecovery, PlaceholderRowsArePurged) {
    addMessage(1, kOwnerB, "sent");
    addMessage(2, kOwnerB, "sent");
    addMessage(3, kOwnerB, "sent");
    db().execute("UPDATE messages SET status = 'content_unavailable' WHERE id = ?", {testId('m', 1)});
    db().execute("UPDATE messages SET content = 'Message not available on this device' WHERE id = ?", {testId('m', 2)});
    db().execute("UPDATE messages SET content = 'x Message not available on this device' WHERE id = ?", {testId('m', 3)});
    make();
    EXPECT_EQ(run(service->purgeContentUnavailable()), 2);
    EXPECT_EQ(db().select("SELECT id FROM messages").size(), 1u);
}

}  // namespace
