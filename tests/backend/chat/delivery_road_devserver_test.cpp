// Every message sent ends delivered, across what happens to the devices on the way: the
// recipient signs out during a burst and back in, the sender's server goes away while it
// sends into a group. Two accounts through the local backend, each with the whole
// messaging stack the program builds.
#include "backend/devserver/dev_server.h"
#include "backend/devserver/pg_connection.h"
#include "tests/backend/chat/messaging_device.h"
#include "tests/backend/http/backend_client.h"
#include "tests/backend/http/local_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_run.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/services/messaging/message_retry_service.h"
#include "velm_chat/utils/log_store.h"

#include <QThread>
#include <QUuid>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

using namespace velm;
using namespace velm::chat;
using test::BackendUser;
using test::kLiveMs;
using test::MessagingDevice;
using test::runTask;
using test::waitUntil;

namespace {

QString newId() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

// The ids of the sender's messages stored here, in the order the chat shows them.
QStringList storedFrom(const QString& sender) {
    QStringList ids;
    for (const auto& row : ChatSession::requireDb().select(
             QStringLiteral("SELECT id FROM messages WHERE sender_id = ? ORDER BY sequence_number, rowid"), {sender})) {
        ids << row.value(QStringLiteral("id")).toText();
    }
    return ids;
}

class DeliveryRoad : public ::testing::Test {
protected:
    test::TempDir dirs;
    test::PreferencesScope prefs;
    test::BackendClient backend;
};

TEST_F(DeliveryRoad, ABurstReachesARecipientWhoSignedOutInItsMiddleOnceAndInOrder) {
    constexpr int kBurst = 50;
    const BackendUser a = backend.signUp("BurstA");
    const BackendUser b = backend.signUp("BurstB");
    QStringList ids;
    for (int i = 0; i < kBurst; ++i) ids << newId();
    std::atomic<int> aStage{0};
    std::atomic<int> bStage{0};

    auto deviceB = [&] {
        test::LogCapture logs;
        LogStore::setIsolateLabel(QStringLiteral("b"));
        MessagingDevice device(backend, b, "BurstB");
        device.goOnline();
        bStage = 1;
        ASSERT_TRUE(waitUntil([&] { return storedFrom(a.id).size() >= 5; }, kLiveMs));
        device.signOut();
        bStage = 2;
        ASSERT_TRUE(waitUntil([&] { return aStage >= 1; }, 4 * kLiveMs));
        device.signInAgain();
        EXPECT_TRUE(waitUntil([&] { return storedFrom(a.id).size() >= kBurst; }, 3 * kLiveMs))
            << storedFrom(a.id).size() << " of " << kBurst;
        EXPECT_EQ(storedFrom(a.id), ids);
        bStage = 3;
    };

    auto deviceA = [&] {
        MessagingDevice device(backend, a, "BurstA");
        device.goOnline();
        ASSERT_TRUE(waitUntil([&] { return bStage >= 1; }, kLiveMs));
        const QString conversation = runTask(device.service->getOrCreateDirectConversation(b.id));
        for (int i = 0; i < kBurst; ++i) {
            MessageService::SendOptions options;
            options.providedMessageId = ids[i];
            EXPECT_TRUE(runTask(device.service->sendMessage(QStringLiteral("burst %1").arg(i), conversation, options)));
        }
        aStage = 1;
        ASSERT_TRUE(waitUntil([&] { return bStage >= 3; }, 5 * kLiveMs));
    };

    test::runOnThreads({deviceB, deviceA});
    EXPECT_GE(bStage.load(), 2) << "B signed out during the burst";
}

// A's server stops while A sends into a group: the group key cannot be fetched, so the
// text stays "sending" for a resend. Once the stuck time is over, the pass the deferred send
// asked for (no reconnect, no resume in between) marks it failed and sends it again under
// its own id after the server is back, and B receives it.
TEST_F(DeliveryRoad, AGroupTextSentWhileTheBackendIsDownIsDeliveredAfterItRestarts) {
    const BackendUser a = backend.signUp("DownA");
    const BackendUser b = backend.signUp("DownB");
    const QString group = newId();
    {
        devserver::PgConnection owner(test::LocalServer::ownerConninfo());
        owner.exec("INSERT INTO public.conversations (id, is_group, created_by) VALUES ($1, true, $2)",
                   {group.toUtf8(), a.id.toUtf8()});
        for (const QString& member : {a.id, b.id}) {
            owner.exec("INSERT INTO public.participants (conversation_id, user_id) VALUES ($1, $2)",
                       {group.toUtf8(), member.toUtf8()});
        }
    }
    const QString firstId = newId();
    const QString downId = newId();
    std::atomic<int> bStage{0};
    std::atomic<bool> aDone{false};

    // B on a thread of its own, through the fixture's server.
    std::exception_ptr bFailure;
    std::unique_ptr<QThread> bThread(QThread::create([&] {
        try {
            LogStore::setIsolateLabel(QStringLiteral("b"));
            MessagingDevice device(backend, b, "DownB");
            device.goOnline();
            bStage = 1;
            EXPECT_TRUE(waitUntil([&] { return device.message(firstId).has_value(); }, kLiveMs));
            EXPECT_TRUE(waitUntil([&] { return device.message(downId).has_value(); }, 4 * kLiveMs));
            if (auto received = device.message(downId)) EXPECT_EQ(received->content, QStringLiteral("sent while down"));
            bStage = 2;
            waitUntil([&] { return aDone.load(); }, 4 * kLiveMs);
        } catch (...) {
            bFailure = std::current_exception();
        }
    }));
    bThread->start();

    // A on this thread, through a server of its own that this test stops and starts.
    auto server = std::make_unique<test::LocalServer>();
    const quint16 port = server->port();
    const devserver::ServerConfig config = server->config();
    const QString url = QStringLiteral("http://127.0.0.1:%1").arg(port);
    {
        MessagingDevice device(url, server->anonKey(), a, "DownA");
        device.goOnline();
        ASSERT_TRUE(waitUntil([&] { return bStage >= 1; }, kLiveMs));
        MessageService::SendOptions first;
        first.providedMessageId = firstId;
        EXPECT_TRUE(runTask(device.service->sendMessage(QStringLiteral("before"), group, first)));

        MessageRetryService retry(DatabaseService::instance(), [] { return true; });
        retry.initialize(device.service);

        server.reset();
        MessageService::SendOptions down;
        down.providedMessageId = downId;
        EXPECT_FALSE(runTask(device.service->sendMessage(QStringLiteral("sent while down"), group, down)));
        ASSERT_TRUE(device.message(downId));
        EXPECT_EQ(device.message(downId)->status, QStringLiteral("sending")) << "kept for the resend";

        devserver::DevServer restarted(config, test::LocalServer::secret());
        ASSERT_EQ(restarted.start(port), port);
        // Nothing but the stack's own timers from here on.
        EXPECT_TRUE(waitUntil([&] { return bStage >= 2; }, int(MessageRetryService::kStuckAfterMs) + 2 * kLiveMs))
            << "B received the text sent while the backend was down; A's row is "
            << (device.message(downId) ? device.message(downId)->status.toStdString() : std::string("gone"));
        devserver::PgConnection owner(test::LocalServer::ownerConninfo());
        EXPECT_TRUE(waitUntil(
            [&] {
                const auto rows = owner.exec("SELECT status FROM public.messages WHERE id = $1", {downId.toUtf8()}).rows;
                return !rows.isEmpty() && *rows.first().first() == "delivered";
            },
            kLiveMs));
        aDone = true;
    }
    bThread->wait();
    if (bFailure) std::rethrow_exception(bFailure);
}

}  // namespace
