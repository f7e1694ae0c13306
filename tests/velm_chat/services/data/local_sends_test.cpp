#include "velm_chat/services/data/database_service.h"

#include "platform/preferences.h"
#include "velm_chat/database/chat_session.h"
#include "tests/support/thread_run.h"
#include "tests/velm_chat/services/data/data_service_fixture.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

namespace velm::test {
namespace {

using core::DateTime;

class LocalSendsTest : public DataServiceTest {
protected:
    LocalSendsTest() {
        db().insert(direct(kChat1, kOwnerB));
        db().upsertUser(chat::UsersCompanion::insert(kOwnerA, "alice", "Alice", "system"));
    }
    chat::Chat chat(const QString& id = kChat1) { return *db().getChatById(id); }
    chat::Message send(int n, const QString& content, const QString& type = "text", bool announcement = false,
                       const QString& sender = kOwnerA) {
        chat::TextSend s;
        s.senderId = sender;
        s.messageType = type;
        s.providedMessageId = testId('m', n);
        s.isAnnouncement = announcement;
        return service().sendTextMessage(kChat1, content, s);
    }
    chat::Message note(int n, const QString& type, std::optional<QString> content) {
        chat::NoteToSelf s;
        s.messageId = testId('m', n);
        s.senderId = kOwnerA;
        s.messageType = type;
        s.content = content;
        return service().sendNoteToSelfMessage(kChat2, s);
    }
};

const QString k100(100, QChar('x'));
const QString k101 = k100 + "y";

TEST_F(LocalSendsTest, OutgoingPreviews) {
    struct Case {
        const char* name;
        QString type;
        QString content;
        bool announcement;
        QString preview;
    };
    const std::vector<Case> cases{
        {"text of 100 units", "text", k100, false, k100},
        {"text of 101 units", "text", k101, false, k100 + "..."},
        {"announcement", "text", "Trip on Monday", true, "📣 Trip on Monday"},
        {"announcement prefixed once", "text", "📣 Trip", true, "📣 Trip"},
        {"gif", "gif", "https://media.example/x.gif", false, "🎞️ GIF"},
        {"contact", "contact", R"({"name":"  Ada Lovelace "})", false, "👤 Ada Lovelace"},
        {"contact not json", "contact", "Ada", false, "👤 Contact"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const chat::Message row = send(++n, c.content, c.type, c.announcement);
        EXPECT_EQ(row.status, "sending");
        EXPECT_EQ(row.content, c.content);
        EXPECT_EQ(row.isAnnouncement, c.announcement);
        const chat::Chat ch = chat();
        EXPECT_EQ(ch.lastMessageId, row.id);
        EXPECT_EQ(ch.lastMessageText, c.preview);
        EXPECT_EQ(ch.lastMessageStatus, "sending");
        EXPECT_EQ(ch.lastMessageSenderId, kOwnerA);
        EXPECT_TRUE(ch.lastMessageAt->isAtSameMomentAs(row.createdAt));
    }
}

TEST_F(LocalSendsTest, ASendIsStoredWithItsMentionsAndAnIncreasingSequenceNumber) {
    const chat::Message first = send(1, "hi @[" + kOwnerB + "] and @[all] @[" + kOwnerB + "]");
    const chat::Message second = send(2, "again");  // the same millisecond
    EXPECT_EQ(first.mentions, "[\"" + kOwnerB + "\",\"all\"]");
    EXPECT_EQ(first.reactions, "{}");
    EXPECT_EQ(first.linkPreviews, "[]");
    EXPECT_EQ(second.sequenceNumber, first.sequenceNumber + 1);
    EXPECT_EQ(*db().getMessageById(first.id), first);
}

TEST_F(LocalSendsTest, ADuplicateIdLeavesNothingOfTheSecondSend) {
    const chat::Message first = send(1, "first");
    const chat::Chat before = chat();
    clock.clock.advance(1000);
    EXPECT_ANY_THROW(send(1, "second"));
    EXPECT_EQ(*db().getMessageById(first.id), first);
    EXPECT_EQ(chat(), before);
    EXPECT_EQ(service().getMessagesForChat(kChat1, 10).size(), 1u);
}

TEST_F(LocalSendsTest, AnOutgoingMessageCountsAsUnreadOnlyFromAnotherSender) {
    send(1, "mine");
    EXPECT_EQ(chat().unreadCount, 0);
    send(2, "relayed", "text", false, kOwnerB);
    EXPECT_EQ(chat().unreadCount, 1);

    db().execute("DELETE FROM users");
    send(3, "no own row", "text", false, kOwnerB);
    EXPECT_EQ(chat().unreadCount, 1);
    EXPECT_TRUE(logs.contains(
        "UNREAD: getCurrentUser() returned NULL - skipping unread increment to prevent false positive"));
}

TEST_F(LocalSendsTest, NotesToSelfPreviews) {
    db().insert(direct(kChat2, kOwnerA));
    struct Case {
        const char* name;
        QString type;
        std::optional<QString> content;
        QString preview;
    };
    const QString k250(250, QChar('z'));
    const std::vector<Case> cases{
        {"text whole", "text", k101, k101},
        {"image without caption", "image", std::nullopt, "📷 Image"},
        {"voice", "voice", std::nullopt, "🎤 Voice message"},
        {"empty text", "text", "", "Attachment"},
        {"gif", "gif", "x.gif", "🎞️ GIF"},
        {"contact without content", "contact", std::nullopt, "👤 Contact"},
        // Longer than the chat row holds: cut rather than fail the preview write.
        {"very long text", "text", k250, k250.left(197) + "..."},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const chat::Message row = note(++n, c.type, c.content);
        EXPECT_EQ(row.status, "sent");
        EXPECT_EQ(row.encryptionStatus, "none");
        const chat::Chat ch = chat(kChat2);
        EXPECT_EQ(ch.lastMessageText, c.preview);
        EXPECT_EQ(ch.lastMessageStatus, "sent");
        EXPECT_EQ(ch.lastMessageId, row.id);
        EXPECT_EQ(ch.unreadCount, 0);
    }
}

TEST_F(LocalSendsTest, ANoteKeepsItsMediaAndWaveform) {
    chat::NoteToSelf s;
    s.messageId = testId('m', 1);
    s.senderId = kOwnerA;
    s.messageType = "voice";
    s.mediaPath = "media/voice/1.m4a";
    s.mediaDuration = 3200;
    s.waveform = QList<double>{0.5, 1, 0.25};
    const chat::Message row = service().sendNoteToSelfMessage(kChat2, s);
    EXPECT_EQ(row.waveformData, "[0.5,1,0.25]");
    EXPECT_EQ(row.mediaPath, "media/voice/1.m4a");
    EXPECT_EQ(row.mediaDuration, 3200);
    EXPECT_EQ(row.mentions, "[]");
}

TEST_F(LocalSendsTest, ACallIsRecordedOnce) {
    const QString content = R"({"k":"call","kind":"audio","status":"missed"})";
    const chat::Chat before = chat();
    const auto first = service().insertLocalCallSystemMessage(testId('m', 1), kChat1, content, kOwnerB);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->type, "system");
    EXPECT_EQ(first->systemMessageType, "call");
    EXPECT_TRUE(first->isSystemMessage);
    EXPECT_EQ(first->content, content);
    EXPECT_EQ(chat(), before);

    EXPECT_EQ(service().insertLocalCallSystemMessage(testId('m', 1), kChat1, "{}", kOwnerB), std::nullopt);
    EXPECT_EQ(service().getMessagesForChat(kChat1, 10).size(), 1u);

    service().updateChatLastMessage(kChat1, "Missed voice call", first->id, first->createdAt);
    EXPECT_EQ(chat().lastMessageText, "Missed voice call");
    EXPECT_EQ(chat().lastMessageSenderId, std::nullopt);
    EXPECT_EQ(chat().lastMessageStatus, "sent");
}

TEST_F(LocalSendsTest, ARebuiltPreviewTakesTheNewestRemainingRow) {
    auto older = message(1);
    older.status = "read";
    older.content = k101;
    older.createdAt = DateTime::utc(2026, 1, 1, 9);
    db().insert(older);
    const chat::Message newest = send(2, "newest");
    db().execute("DELETE FROM messages WHERE id = ?", {newest.id});

    service().refreshChatPreview(kChat1);
    chat::Chat ch = chat();
    EXPECT_EQ(ch.lastMessageId, testId('m', 1));
    EXPECT_EQ(ch.lastMessageText, k100 + "...");
    EXPECT_EQ(ch.lastMessageStatus, "read");
    EXPECT_EQ(ch.lastMessageSenderId, kOwnerA);
    EXPECT_TRUE(ch.lastMessageAt->isAtSameMomentAs(DateTime::utc(2026, 1, 1, 9)));

    // A system row names no sender.
    auto notice = message(3);
    notice.type = "system";
    notice.sequenceNumber = qint64(1) << 50;
    db().insert(notice);
    service().refreshChatPreview(kChat1);
    EXPECT_EQ(chat().lastMessageText, "Attachment");
    EXPECT_EQ(chat().lastMessageSenderId, std::nullopt);

    db().execute("DELETE FROM messages");
    service().refreshChatPreview(kChat1);
    ch = chat();
    EXPECT_EQ(ch.lastMessageText, "No messages yet");
    EXPECT_EQ(ch.lastMessageId, std::nullopt);
    EXPECT_EQ(ch.lastMessageAt, std::nullopt);
    EXPECT_EQ(ch.lastMessageSenderId, std::nullopt);
    EXPECT_EQ(ch.lastMessageStatus, std::nullopt);
}

TEST_F(LocalSendsTest, WithoutASessionLocalSendsFail) {
    signOut();
    EXPECT_THROW(send(1, "x"), chat::NoChatSession);
    EXPECT_THROW(service().refreshChatPreview(kChat1), chat::NoChatSession);
    EXPECT_THROW(service().insertLocalCallSystemMessage(testId('m', 1), kChat1, "{}", kOwnerA), chat::NoChatSession);
}

TEST_F(LocalSendsTest, DeferredReportsKeepTheNewestFiveHundredWithoutRepeats) {
    const QString key = "velm_deferred_decrypt_reports_" + kOwnerA;
    for (int i = 1; i <= 501; ++i) run(service().enqueueDeferredDecryptReport(kOwnerA, testId('m', i)));
    run(service().enqueueDeferredDecryptReport(kOwnerA, testId('m', 300)));
    run(service().enqueueDeferredDecryptReport(kOwnerA, ""));
    run(service().enqueueDeferredDecryptReport("", testId('m', 900)));

    const auto stored = run(platform::AsyncPreferences::instance().getString(key));
    const QJsonArray ids = QJsonDocument::fromJson(stored->toUtf8()).array();
    ASSERT_EQ(ids.size(), 500);
    EXPECT_EQ(ids.first().toString(), testId('m', 2));
    EXPECT_EQ(ids.last().toString(), testId('m', 501));

    prefs.async.setFailing(true);
    run(service().enqueueDeferredDecryptReport(kOwnerA, testId('m', 777)));
    prefs.async.setFailing(false);
    EXPECT_TRUE(logs.contains("enqueueDeferredDecryptReport(" + testId('m', 777) + "): "));
}

// The background pipeline and the main context add to one account's queue at once.
TEST_F(LocalSendsTest, ConcurrentDeferredReportsLoseNoId) {
    auto reporter = [&](char prefix) {
        return [&, prefix] {
            for (int i = 0; i < 30; ++i) {
                runTask(chat::DatabaseService::instance().enqueueDeferredDecryptReport(kOwnerA, testId(prefix, i)));
            }
        };
    };
    runOnThreads({reporter('a'), reporter('b')});
    const auto stored =
        run(platform::AsyncPreferences::instance().getString("velm_deferred_decrypt_reports_" + kOwnerA));
    EXPECT_EQ(QJsonDocument::fromJson(stored->toUtf8()).array().size(), 60);
}

}  // namespace
}  // namespace velm::test
