// A's program side runs in the background while B writes through the local backend: each
// message of B's becomes a desktop notification on a session bus of the test's own (its
// notification service records the calls), with B's name and the text; clicking it hands
// A's tap handler the conversation; a message into the chat A has open notifies nothing, and
// once A blocks B nothing of B's gets through to notify. The unread total reaches the badge.
#include "platform/freedesktop_notifications.h"
#include "platform/launcher_badge.h"
#include "tests/backend/chat/messaging_device.h"
#include "tests/backend/http/backend_client.h"
#include "tests/support/event_wait.h"
#include "tests/support/fake_notification_daemon.h"
#include "tests/support/log_capture.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/private_session_bus.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_run.h"
#include "velm_chat/providers/message_service_provider.h"
#include "velm_chat/services/data/active_chat_manager.h"
#include "velm_chat/services/data/badge_service.h"
#include "velm_chat/services/friendship/block_service.h"
#include "velm_chat/services/friendship/notification_service.h"
#include "velm_chat/services/inbound/inbound_hooks.h"

#include <QDBusConnection>
#include <QUuid>

#include <gtest/gtest.h>

#include <atomic>

using namespace velm;
using namespace velm::chat;
using test::BackendUser;
using test::runTask;
using test::waitUntil;

namespace {

using RoadDevice = test::MessagingDevice;
using test::kLiveMs;

// Both threads of the test share this one fixture. The bus carries only A's side: B's device never
// touches it, so each popup recorded there was raised on A's thread.
class NotificationRoad : public ::testing::Test {
protected:
    test::TempDir dirs;
    test::PreferencesScope prefs;
    test::BackendClient backend;
    test::PrivateSessionBus bus;
};

TEST_F(NotificationRoad, AMessageOfAnotherAccountNotifiesOpensItsChatAndABlockEndsIt) {
    // With no bus address there is nowhere to record popups, so the test is skipped before any
    // account is signed up.
    if (bus.address().isEmpty()) GTEST_SKIP() << "no dbus-daemon on this machine";
    const BackendUser a = backend.signUp("NotifA");
    const BackendUser b = backend.signUp("NotifB");
    // The ids are chosen before the threads start, so A can wait for exactly the message B will
    // send under each.
    const QString firstId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString openId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // The stages are the only signals between the threads. A's: 1 listening, 2 chat open, 3 B
    // blocked, 4 last check done. B's goes straight to 4 once its third send has returned.
    std::atomic<int> aStage{0};
    std::atomic<int> bStage{0};
    // Written and read on A's thread only, so it needs no lock; B keeps its own copy of the id in
    // withA.
    QString conversation;

    auto deviceA = [&] {
        test::LogCapture logs;
        test::FakeNotificationDaemon daemon(bus.address());
        ASSERT_TRUE(daemon.started());
        const QString connection = QStringLiteral("notify-a");
        {
            // The inner block ends the life of everything using this connection before it is
            // disconnected by name below.
            QDBusConnection session = QDBusConnection::connectToBus(bus.address(), connection);
            platform::FreedesktopNotifications notifications(session, QStringLiteral("velm chat"));
            platform::LocalNotifications::install(&notifications);
            QList<int> titles;
            platform::LauncherBadge badge(session, QStringLiteral("velm-chat"), [&](int count) { titles << count; });
            platform::AppBadge::install(&badge);
            std::vector<std::tuple<QString, QString, QString>> taps;
            // The handler is global but fills the local taps by reference, so it is emptied again
            // before this block ends.
            NotificationService::messageTapHandler() = [&](QString c, QString s, QString n, std::optional<QString>) {
                taps.emplace_back(c, s, n);
            };

            RoadDevice device(backend, a, "NotifA");
            // The hooks are set before build() makes the service anew, and the device goes online
            // only after that, so B's first message already meets them.
            device.hooks = programInboundHooks();
            device.service.reset();
            device.build();
            device.goOnline();
            NotificationService::instance().initNotifications();
            BadgeService::instance().followUnreadTotal();
            // Released last: B sends nothing until popups, tap handler and badge are all in place.
            aStage = 1;

            // B's first message: a popup with B's name and the text.
            ASSERT_TRUE(waitUntil([&] { return device.message(firstId).has_value() && daemon.notified.size() >= 2; }, kLiveMs))
                << logs.texts().filter("NOTIFICATION").join("\n").toStdString();
            conversation = device.message(firstId)->conversationId;
            // The wait above asked for at least two recorded calls, so both this first entry and
            // the last one, clicked below, exist.
            const auto shown = daemon.notified[0];
            EXPECT_EQ(shown.summary, b.username) << "the sender's name";
            EXPECT_EQ(shown.body, "Elternabend um 19 Uhr");
            EXPECT_EQ(shown.appName, "velm chat");
            // The badge is updated separately from the popup, so its count gets a wait of its own;
            // 1 is the single unread message.
            EXPECT_TRUE(waitUntil([&] { return !titles.isEmpty() && titles.last() == 1; }, kLiveMs))
                << "the badge counts the unread message";

            // A clicks it: the tap handler gets the conversation and the sender.
            daemon.click(daemon.notified.last().id);
            ASSERT_TRUE(waitUntil([&] { return !taps.empty(); }, kLiveMs));
            EXPECT_EQ(taps[0], std::make_tuple(conversation, b.id, b.username));

            // The chat is open: B's next message notifies nothing.
            ActiveChatManager::instance().pushActive(conversation);
            // Counted before stage 2 lets B send again. Both later checks compare with this
            // number, so a popup from either message would show.
            const qsizetype before = daemon.notified.size();
            aStage = 2;
            ASSERT_TRUE(waitUntil([&] { return device.message(openId).has_value(); }, kLiveMs));
            // The condition is never true, so this lasts the full 500 ms: a stored message alone
            // does not prove that no popup follows.
            waitUntil([] { return false; }, 500);
            EXPECT_EQ(daemon.notified.size(), before) << "nothing for the open chat";
            // Closed again before the block, so that the silence after it cannot come from the
            // open chat.
            ActiveChatManager::instance().popActive(conversation);

            // A blocks B: B's message is refused, nothing arrives to notify.
            BlockService blocks;
            runTask(blocks.ensureCacheLoaded());
            ASSERT_TRUE(runTask(blocks.blockUser(b.id)));
            aStage = 3;
            // A refused message leaves no row to wait for here, so A waits until B's send has
            // returned, then a further second for a late popup.
            ASSERT_TRUE(waitUntil([&] { return bStage >= 4; }, kLiveMs));
            waitUntil([] { return false; }, 1000);
            EXPECT_EQ(daemon.notified.size(), before) << "a blocked sender notifies nothing";
            aStage = 4;

            NotificationService::drop();
            NotificationService::messageTapHandler() = {};
            BlockService::resetCacheForSignOut();
            // Cleared while the badge is still installed; the two installs after it take away the
            // pointers to this block's locals.
            runTask(BadgeService::instance().clear());
            platform::AppBadge::install(nullptr);
            platform::LocalNotifications::install(nullptr);
        }
        QDBusConnection::disconnectFromBus(connection);
    };

    auto deviceB = [&] {
        RoadDevice device(backend, b, "NotifB");
        device.goOnline();
        ASSERT_TRUE(waitUntil([&] { return aStage >= 1; }, kLiveMs));
        // B opens the conversation only after stage 1, so the order in which the threads start
        // does not matter.
        const QString withA = runTask(device.service->getOrCreateDirectConversation(a.id));
        MessageService::SendOptions options;
        options.providedMessageId = firstId;
        EXPECT_TRUE(runTask(device.service->sendMessage(QStringLiteral("Elternabend um 19 Uhr"), withA, options)));
        ASSERT_TRUE(waitUntil([&] { return aStage >= 2; }, kLiveMs));
        // The same options are reused with a new id for each send.
        options.providedMessageId = openId;
        EXPECT_TRUE(runTask(device.service->sendMessage(QStringLiteral("Siehst du es?"), withA, options)));
        ASSERT_TRUE(waitUntil([&] { return aStage >= 3; }, kLiveMs));
        options.providedMessageId = QUuid::createUuid().toString(QUuid::WithoutBraces);
        // The result is not checked, as A has blocked B by now; what counts is that the attempt is
        // over before stage 4.
        runTask(device.service->sendMessage(QStringLiteral("after the block"), withA, options));
        bStage = 4;
        // B's device stays online until A has finished its last check.
        ASSERT_TRUE(waitUntil([&] { return aStage >= 4; }, kLiveMs));
    };

    test::runOnThreads({deviceB, deviceA});
}

}  // namespace
