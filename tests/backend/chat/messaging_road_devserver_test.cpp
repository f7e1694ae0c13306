// Two accounts talk through the local backend, each on a thread of its own with the whole
// messaging stack the program builds (its own backend client, realtime channel, chat
// database and keys), as two devices would: A's "hello" goes out encrypted, reaches B
// live, is acknowledged delivered and then read, and B's reply reaches A.
#include "backend/devserver/pg_connection.h"
#include "platform/secure_store.h"
#include "tests/backend/chat/messaging_device.h"
#include "tests/backend/http/backend_client.h"
#include "tests/backend/http/local_server.h"
#include "tests/support/event_wait.h"
#include "tests/support/log_capture.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_run.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/database/live_query.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/messaging/message_channels.h"
#include "velm_chat/services/messaging/messaging_stack.h"
#include "velm_chat/services/status/status_update_rpc.h"
#include "velm_chat/services/encryption/supabase_encryption_backend.h"
#include "velm_chat/services/sync/sync_coordinator.h"
#include "velm_chat/utils/log_store.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

using namespace velm;
using namespace velm::chat;
using test::BackendUser;
using test::runTask;
using test::waitUntil;

namespace {

using Device = test::MessagingDevice;
using test::kLiveMs;

// Every distinct status one stored message shows its watchers, in order.
class StatusHistory {
public:
    explicit StatusHistory(const QString& id)
        : query_(ChatSession::requireDb().watch<QString>({QStringLiteral("messages")}, [id](ChatDatabase& db) {
              const auto m = db.getMessageById(id);
              return m ? m->status : QString();
          })) {
        note();
        QObject::connect(query_.get(), &LiveQueryBase::changed, [this] { note(); });
    }
    const QStringList& seen() const { return seen_; }
    bool reached(const QString& status) const { return seen_.contains(status); }

private:
    void note() {
        const QString status = query_->value();
        if (!status.isEmpty() && (seen_.isEmpty() || seen_.last() != status)) seen_ << status;
    }
    std::shared_ptr<LiveQuery<QString>> query_;
    QStringList seen_;
};

class MessagingRoad : public ::testing::Test {
protected:
    test::TempDir dirs;
    test::PreferencesScope prefs;
    test::BackendClient backend;
};

TEST_F(MessagingRoad, HelloGoesOutEncryptedArrivesLiveIsDeliveredReadAndAnswered) {
    const BackendUser a = backend.signUp("TalkA");
    const BackendUser b = backend.signUp("TalkB");
    const QString helloId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString replyId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString hello = QStringLiteral("hello");
    const QString reply = QStringLiteral("Hallo A, bis morgen 👋");
    std::atomic<int> aStage{0};
    std::atomic<int> bStage{0};

    auto deviceB = [&] {
        test::LogCapture logs;
        LogStore::setIsolateLabel(QStringLiteral("b"));
        Device device(backend, b, "TalkB");
        device.goOnline();
        bStage = 1;

        // A's message arrives on the channel: decrypted, stored delivered.
        ASSERT_TRUE(waitUntil([&] { return device.message(helloId).has_value(); }, kLiveMs))
            << logs.texts().join("\n").toStdString();
        const Message received = *device.message(helloId);
        EXPECT_EQ(received.content, hello);
        EXPECT_EQ(received.status, QStringLiteral("delivered"));
        EXPECT_EQ(received.senderId, a.id);
        const QString conversation = received.conversationId;
        const auto chat = DatabaseService::instance().getChatById(conversation);
        ASSERT_TRUE(chat);
        EXPECT_EQ(chat->participantId, a.id);
        EXPECT_EQ(chat->unreadCount, 1);
        bStage = 2;

        // B opens the chat once A has seen the delivery: read here, and the receipt goes to
        // A's inbox.
        ASSERT_TRUE(waitUntil([&] { return aStage >= 2; }, kLiveMs));
        EXPECT_TRUE(runTask(device.service->markConversationAsRead(conversation)));
        DatabaseService::instance().markChatAsRead(conversation);
        EXPECT_EQ(device.message(helloId)->status, QStringLiteral("read"));
        EXPECT_EQ(DatabaseService::instance().getChatById(conversation)->unreadCount, 0);
        EXPECT_TRUE(waitUntil([&] { return logs.contains("READ_RCPT: >>> 1 id(s) -> receipts:" + a.id); }, kLiveMs))
            << logs.texts().filter("READ_RCPT").join("\n").toStdString();
        bStage = 3;

        // B answers.
        ASSERT_TRUE(waitUntil([&] { return aStage >= 3; }, kLiveMs));
        MessageService::SendOptions options;
        options.providedMessageId = replyId;
        EXPECT_TRUE(runTask(device.service->sendMessage(reply, conversation, options)));
        bStage = 4;
        ASSERT_TRUE(waitUntil([&] { return aStage >= 4; }, kLiveMs));
    };

    auto deviceA = [&] {
        Device device(backend, a, "TalkA");
        device.goOnline();
        ASSERT_TRUE(waitUntil([&] { return bStage >= 1; }, kLiveMs));

        const QString conversation = runTask(device.service->getOrCreateDirectConversation(b.id));
        StatusHistory history(helloId);
        MessageService::SendOptions options;
        options.providedMessageId = helloId;
        EXPECT_TRUE(runTask(device.service->sendMessage(hello, conversation, options)));

        // Only ciphertext reaches the server.
        devserver::PgConnection owner(test::LocalServer::ownerConninfo());
        const auto rows =
            owner.exec("SELECT row_to_json(m)::text FROM public.messages m WHERE id = $1", {helloId.toUtf8()}).rows;
        ASSERT_EQ(rows.size(), 1);
        const QByteArray text = *rows.first().first();
        EXPECT_FALSE(text.contains(hello.toUtf8())) << text.toStdString();
        const QJsonObject row = QJsonDocument::fromJson(text).object();
        EXPECT_EQ(row["content"].toString(), "");
        EXPECT_TRUE(row["is_encrypted"].toBool());
        EXPECT_FALSE(row["encrypted_content"].toString().isEmpty());

        // B's acknowledgement comes back on A's channel; then B's read.
        EXPECT_TRUE(waitUntil([&] { return history.reached("delivered"); }, kLiveMs)) << history.seen().join(" → ").toStdString();
        aStage = 2;
        EXPECT_TRUE(waitUntil([&] { return history.reached("read"); }, kLiveMs)) << history.seen().join(" → ").toStdString();
        // The watcher samples the row when its query runs again, so a status that lasted less
        // than one run ("sent", when the acknowledgement follows at once) may go unseen; what
        // it sees only ever moves forward.
        const QStringList order{"sending", "sent", "delivered", "read"};
        qsizetype last = -1;
        for (const QString& status : history.seen()) {
            EXPECT_GT(order.indexOf(status), last) << history.seen().join(" → ").toStdString();
            last = order.indexOf(status);
        }
        aStage = 3;

        // B's reply is stored here, readable.
        ASSERT_TRUE(waitUntil([&] { return device.message(replyId).has_value(); }, kLiveMs));
        EXPECT_EQ(device.message(replyId)->content, reply);
        EXPECT_EQ(device.message(replyId)->senderId, b.id);
        EXPECT_EQ(device.message(replyId)->status, QStringLiteral("delivered"));
        aStage = 4;
    };

    test::runOnThreads({deviceB, deviceA});
}

}  // namespace
