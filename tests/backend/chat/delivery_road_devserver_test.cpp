// Every message sent ends delivered, across what happens to the devices on the way: the
// recipient signs out during a burst and back in, the sender's server goes away while it
// sends into a group. Two accounts through the local backend, each with the whole
// messaging stack the program builds.
#include "backend/devserver/dev_server.h"
#include "backend/devserver/pg_connection.h"
#include "tests/backend/chat/messaging_device.h"
#include "tests/backend/http/backend_client.h"
#include "tests/backend/http/local_server.h"
#include "tests/backend/http/new_id.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_run.h"
#include "velm_chat/config/chat_library_state.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/services/messaging/message_retry_service.h"
#include "velm_chat/services/transfer/background_upload_manager.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_chat/services/transfer/transfer_callbacks.h"
#include "velm_chat/services/transfer/transfer_facility.h"
#include "core/thread_context.h"
#include "velm_chat/utils/log_store.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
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
using test::storedFrom;
using test::runTask;
using test::waitUntil;
using test::newId;

namespace {

QCoro::Task<TaskHeaders> noHeaders() { co_return TaskHeaders{}; }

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

// A friend who has not set up encryption yet has no key to seal for: the text is kept,
// marked failed with the reason logged, and a resend once the friend's device is set up
// reaches it and ends delivered.
TEST_F(DeliveryRoad, ATextToAFriendWithoutKeysFailsAndItsResendArrivesOnceTheFriendIsSetUp) {
    const BackendUser a = backend.signUp("KeyA");
    const BackendUser b = backend.signUp("KeyB");
    const QString id = newId();
    std::atomic<int> aStage{0};
    std::atomic<int> bStage{0};

    auto deviceA = [&] {
        test::LogCapture logs;
        MessagingDevice device(backend, a, "KeyA");
        device.goOnline();
        const QString conversation = runTask(device.service->getOrCreateDirectConversation(b.id));
        MessageService::SendOptions options;
        options.providedMessageId = id;
        EXPECT_FALSE(runTask(device.service->sendMessage(QStringLiteral("hello before your keys"), conversation, options)));
        ASSERT_TRUE(device.message(id));
        EXPECT_EQ(device.message(id)->status, "failed");
        EXPECT_TRUE(logs.contains("⚠️ Encryption failed - marking as failed (user can retry manually): "
                                  "No public key found for user " + b.id));
        aStage = 1;
        ASSERT_TRUE(waitUntil([&] { return bStage >= 1; }, 4 * kLiveMs));
        EXPECT_TRUE(runTask(device.service->sendMessage(QStringLiteral("hello before your keys"), conversation, options)));
        EXPECT_FALSE(logs.contains("could not clear encryption data"));
        EXPECT_TRUE(waitUntil(
            [&] {
                const auto row = device.message(id);
                return row && (row->status == "delivered" || row->status == "read");
            },
            3 * kLiveMs))
            << device.message(id)->status.toStdString();
        aStage = 2;
        ASSERT_TRUE(waitUntil([&] { return bStage >= 2; }, 3 * kLiveMs));
    };

    auto deviceB = [&] {
        LogStore::setIsolateLabel(QStringLiteral("b"));
        ASSERT_TRUE(waitUntil([&] { return aStage >= 1; }, 4 * kLiveMs));
        MessagingDevice device(backend, b, "KeyB");
        device.goOnline();
        bStage = 1;
        EXPECT_TRUE(waitUntil([&] { return storedFrom(a.id) == QStringList{id}; }, 3 * kLiveMs));
        const auto row = device.message(id);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->content, "hello before your keys");
        bStage = 2;
        ASSERT_TRUE(waitUntil([&] { return aStage >= 2; }, 4 * kLiveMs));
    };

    test::runOnThreads({deviceA, deviceB});
}

// A fake clock that starts now, so that the tokens the fixture issues hold. Only this
// thread follows it: B's device on its own thread keeps the system's time and timers.
struct ClockFromNow {
    ClockFromNow() {
        clock.confineToThisThread();
        core::Clock::install(&clock);
    }
    ~ClockFromNow() { core::Clock::install(nullptr); }
    test::FakeClock clock{QDateTime::currentMSecsSinceEpoch() * 1000};
};

// A's server stops while A sends into a group: the group key cannot be fetched, so the
// text stays "sending" for a resend. Once the server is back, a pass (the one its return
// starts, or the one the deferred send asked for once the stuck time is over) marks it
// failed and sends it again under its own id, and B receives it. A row left "sending" for
// eleven days is retired to "failed" by that pass and never sent.
TEST_F(DeliveryRoad, AGroupTextSentWhileTheBackendIsDownIsDeliveredAfterItRestarts) {
    ClockFromNow time;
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
    const QString oldId = newId();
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
            if (auto received = device.message(downId)) {
                EXPECT_EQ(received->content, QStringLiteral("sent while down"));
            }
            bStage = 2;
            waitUntil([&] { return aDone.load(); }, 4 * kLiveMs);
            EXPECT_FALSE(device.message(oldId).has_value());
        } catch (...) {
            bFailure = std::current_exception();
        }
    }));
    bThread->start();

    // A's waits move A's clock along: fast until the stuck time is over, then at about the
    // pace of real time while the resend talks to the server.
    std::optional<qint64> downAt;
    auto advancing = [&](const std::function<bool()>& done, int maxMs) {
        return waitUntil(
            [&] {
                const bool fast = downAt && time.clock.monotonicMs() - *downAt < MessageRetryService::kStuckAfterMs + 1000;
                time.clock.advance(fast ? 250 : 20);
                return done();
            },
            maxMs);
    };

    // A task of A's, with A's clock at the pace of real time so that real I/O answers first.
    auto onAClock = [&]<typename T>(QCoro::Task<T> task) { return runTask(std::move(task), &time.clock, 10, 100000, 10); };

    // A on this thread, through a server of its own that this test stops and starts.
    auto server = std::make_unique<test::LocalServer>();
    const quint16 port = server->port();
    const devserver::ServerConfig config = server->config();
    const QString url = QStringLiteral("http://127.0.0.1:%1").arg(port);
    {
        MessagingDevice device(url, server->anonKey(), a, "DownA");
        onAClock(device.service->initialize());
        ASSERT_TRUE(advancing(
            [&] {
                return device.service->messagesChannel() && device.service->messagesChannel()->isJoined() &&
                       device.service->receiptsChannel() && device.service->receiptsChannel()->isJoined();
            },
            kLiveMs));
        ASSERT_TRUE(advancing([&] { return bStage >= 1; }, kLiveMs));
        MessageService::SendOptions first;
        first.providedMessageId = firstId;
        EXPECT_TRUE(onAClock(device.service->sendMessage(QStringLiteral("before"), group, first)));

        MessageRetryService retry(DatabaseService::instance(), [] { return true; });
        retry.initialize(device.service);

        // Eleven days in "sending": too old to send by itself.
        auto old = MessagesCompanion::insert(oldId, device.message(firstId)->conversationId, a.id, "text", "sending",
                                             "{}", "[]", "[]");
        old.content = QStringLiteral("eleven days old");
        old.createdAt = core::DateTime::now().addSeconds(-11 * 86400);
        ChatSession::requireDb().insert(old);

        server.reset();
        MessageService::SendOptions down;
        down.providedMessageId = downId;
        EXPECT_FALSE(onAClock(device.service->sendMessage(QStringLiteral("sent while down"), group, down)));
        ASSERT_TRUE(device.message(downId));
        EXPECT_EQ(device.message(downId)->status, QStringLiteral("sending")) << "kept for the resend";
        downAt = time.clock.monotonicMs();

        devserver::DevServer restarted(config, test::LocalServer::secret());
        ASSERT_EQ(restarted.start(port), port);
        // Nothing but the stack's own timers from here on.
        EXPECT_TRUE(advancing([&] { return bStage >= 2; }, 4 * kLiveMs))
            << "B received the text sent while the backend was down; A's row is "
            << (device.message(downId) ? device.message(downId)->status.toStdString() : std::string("gone"));
        EXPECT_EQ(device.message(oldId)->status, QStringLiteral("failed")) << "retired, it waits for the user";
        devserver::PgConnection owner(test::LocalServer::ownerConninfo());
        EXPECT_TRUE(advancing(
            [&] {
                const auto rows = owner.exec("SELECT status FROM public.messages WHERE id = $1", {downId.toUtf8()}).rows;
                return !rows.isEmpty() && *rows.first().first() == "delivered";
            },
            kLiveMs));
        EXPECT_TRUE(owner.exec("SELECT 1 FROM public.messages WHERE id = $1", {oldId.toUtf8()}).rows.isEmpty());
        aDone = true;
    }
    bThread->wait();
    if (bFailure) std::rethrow_exception(bFailure);
}

// Two videos of A's stand in "sending" for two minutes: one's upload still runs (a transfer
// task under its id, on a server that never answers), the other's stalled (no task left).
// The pass leaves the live one as it is and unsent, however often it runs, and sends the
// stalled one again once under its own id, so that B receives it.
TEST_F(DeliveryRoad, AStalledVideoIsSentAgainOnceAndALiveUploadIsLeftAlone) {
    ClockFromNow time;
    const BackendUser a = backend.signUp("StallA");
    const BackendUser b = backend.signUp("StallB");
    const QString liveId = newId();
    const QString stalledId = newId();
    std::atomic<int> bStage{0};
    std::atomic<bool> aDone{false};

    std::exception_ptr bFailure;
    std::unique_ptr<QThread> bThread(QThread::create([&] {
        try {
            LogStore::setIsolateLabel(QStringLiteral("b"));
            MessagingDevice device(backend, b, "StallB");
            device.goOnline();
            bStage = 1;
            EXPECT_TRUE(waitUntil([&] { return device.message(stalledId).has_value(); }, 4 * kLiveMs));
            if (auto received = device.message(stalledId)) {
                EXPECT_EQ(received->type, QStringLiteral("video"));
            }
            bStage = 2;
            waitUntil([&] { return aDone.load(); }, 4 * kLiveMs);
            EXPECT_FALSE(device.message(liveId).has_value());
            EXPECT_EQ(storedFrom(a.id), QStringList{stalledId}) << "the stalled video arrived once";
            // B's thread has no event loop left to end its transfers: they end here.
            core::ThreadContext::reset<TransferFacility>();
            core::ThreadContext::reset<BackgroundUploadManager>();
        } catch (...) {
            bFailure = std::current_exception();
        }
    }));
    bThread->start();

    auto onAClock = [&]<typename T>(QCoro::Task<T> task) { return runTask(std::move(task), &time.clock, 10, 100000, 10); };
    auto advancing = [&](const std::function<bool()>& done, int maxMs) {
        return waitUntil(
            [&] {
                time.clock.advance(20);
                return done();
            },
            maxMs);
    };
    {
        MessagingDevice device(backend, a, "StallA");
        VelmChatConfig config;
        config.supabase = SupabaseConfig{backend.url(), QString::fromLatin1(backend.anonKey())};
        ChatLibraryState::setConfig(config);
        background_callbacks::registerCallbacks();
        device.goOnline();
        ASSERT_TRUE(advancing([&] { return bStage >= 1; }, kLiveMs));
        const QString conversation = onAClock(device.service->getOrCreateDirectConversation(b.id));
        onAClock(MediaPathResolver::ensureInitialized());
        const QString folder = QDir(MediaPathResolver::documentsPath()).filePath(QStringLiteral("video_messages"));
        ASSERT_TRUE(QDir().mkpath(folder));
        for (const QString& id : {liveId, stalledId}) {
            QFile file(QDir(folder).filePath(id + QStringLiteral(".mp4")));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(QByteArray(200 * 1024 + 3, 'v'));
            auto video = MessagesCompanion::insert(id, conversation, a.id, "video", "sending", "{}", "[]", "[]");
            video.mediaPath = QStringLiteral("video_messages/") + id + QStringLiteral(".mp4");
            video.createdAt = core::DateTime::now().addSeconds(-120);
            ChatSession::requireDb().insert(video);
        }
        // The live one's upload: a server that takes the connection and never answers.
        QTcpServer silent;
        ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
        UploadTask upload;
        upload.taskId = liveId;
        upload.url = QUrl(QStringLiteral("http://127.0.0.1:%1/upload").arg(silent.serverPort()));
        upload.baseDirectory = folder;
        upload.filename = liveId + QStringLiteral(".mp4");
        upload.headers = noHeaders;
        ASSERT_TRUE(TransferFacility::instance().enqueue(upload));

        MessageRetryService retry(DatabaseService::instance(), [] { return true; });
        retry.initialize(device.service);
        for (int pass = 0; pass < 2; ++pass) {
            SCOPED_TRACE(pass);
            onAClock(retry.processFailedMessagesOnReconnect());
            EXPECT_EQ(device.message(liveId)->status, QStringLiteral("sending")) << "its upload still runs";
        }
        EXPECT_TRUE(advancing([&] { return bStage >= 2; }, 4 * kLiveMs))
            << "B received the stalled video; A's row is " << device.message(stalledId)->status.toStdString();
        const QString stalledStatus = device.message(stalledId)->status;
        EXPECT_TRUE(stalledStatus == u"sent" || stalledStatus == u"delivered") << stalledStatus.toStdString();
        EXPECT_EQ(device.message(liveId)->status, QStringLiteral("sending"));
        devserver::PgConnection owner(test::LocalServer::ownerConninfo());
        EXPECT_TRUE(owner.exec("SELECT 1 FROM public.messages WHERE id = $1", {liveId.toUtf8()}).rows.isEmpty())
            << "the live upload's row is sent by its own upload, not by the pass";
        EXPECT_EQ(owner.exec("SELECT 1 FROM public.messages WHERE sender_id = $1", {a.id.toUtf8()}).rows.size(), 1);
        aDone = true;
        TransferFacility::instance().cancelTaskWithId(liveId);
    }
    bThread->wait();
    core::ThreadContext::reset<TransferFacility>();
    core::ThreadContext::reset<BackgroundUploadManager>();
    ChatLibraryState::reset();
    if (bFailure) std::rethrow_exception(bFailure);
}

}  // namespace
