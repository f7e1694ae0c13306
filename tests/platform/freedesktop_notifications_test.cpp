// Notifications and the launcher badge over a private session bus, with a notification
// service of the test's own that records the calls and clicks notifications.
#include "platform/application_activation.h"
#include "platform/freedesktop_notifications.h"
#include "platform/launcher_badge.h"

#include "tests/support/event_wait.h"
#include "tests/support/fake_clock.h"
#include "tests/support/task_runner.h"
#include "tests/support/fake_notification_daemon.h"
#include "tests/support/private_session_bus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>

#include <gtest/gtest.h>

namespace velm::platform {
namespace {

// Gives each test a bus of its own and one client connection. The notifications object waits for
// make(), so a test can start its daemon first or do without one. Where no bus could be started
// the address is empty and client stays null, which is why each test checks the address before
// anything else.
class FreedesktopNotificationsTest : public ::testing::Test {
protected:
    FreedesktopNotificationsTest() {
        if (bus.address().isEmpty()) return;
        client = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(bus.address(), QStringLiteral("notify-client")));
    }
    // The notifications go first, while their connection is still open. QDBusConnection is only a
    // handle, and Qt keeps the connection under its name, so resetting client alone would not
    // close it.
    ~FreedesktopNotificationsTest() override {
        notifications.reset();
        client.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("notify-client"));
    }
    void make() { notifications = std::make_unique<FreedesktopNotifications>(*client, QStringLiteral("velm chat")); }
    // Title and payload are the same for each message, so the tests tell notifications apart by id
    // and body.
    static LocalNotification message(int id, const QString& group, const QString& body) {
        return LocalNotification{id, QStringLiteral("Bea"), body, QStringLiteral("c1|u2|Bea"), group, false, {}, {}};
    }

    // Declared first so that it is destroyed last, after the connection and the notifications that
    // use it.
    test::PrivateSessionBus bus;
    std::unique_ptr<QDBusConnection> client;
    std::unique_ptr<FreedesktopNotifications> notifications;
};

TEST_F(FreedesktopNotificationsTest, AConversationKeepsOnePopupAndAClickHandsBackItsPayload) {
    if (bus.address().isEmpty()) GTEST_SKIP() << "no dbus-daemon on this machine";
    test::FakeNotificationDaemon daemon(bus.address(), {QStringLiteral("body-markup")});
    ASSERT_TRUE(daemon.started());
    make();
    // Once ready, the service has said what it can do, so the escaping checked below does not hang
    // on timing. The next test covers a show that does not wait.
    ASSERT_TRUE(test::waitUntil([&] { return notifications->ready(); }));

    notifications->show(message(11, "conversation_c1", "<b>hi</b> & bye"));
    ASSERT_TRUE(test::waitUntil([&] { return daemon.notified.size() == 1; }));
    const auto first = daemon.notified[0];
    EXPECT_EQ(first.appName, "velm chat");
    EXPECT_EQ(first.summary, "Bea");
    EXPECT_EQ(first.body, "&lt;b&gt;hi&lt;/b&gt; &amp; bye") << "another person's text is never markup";
    // Zero asks the service for a new popup; another number names the popup to replace.
    EXPECT_EQ(first.replacesId, 0u);
    // Actions travel as key and label in turn, and "default" is the key sent for a click on the
    // popup itself.
    EXPECT_EQ(first.actions, (QStringList{"default", "Open chat"}));

    // A group summary shows its inbox lines, joined by line breaks, in place of its body: "Latest:
    // again" does not reach the service.
    LocalNotification summary = message(12, "conversation_c1", "Latest: again");
    summary.isGroupSummary = true;
    summary.title = QStringLiteral("Bea (2 messages)");
    summary.inboxLines = QStringList{"Bea: again", "Bea: hi"};
    notifications->show(summary);
    ASSERT_TRUE(test::waitUntil([&] { return daemon.notified.size() == 2; }));
    EXPECT_EQ(daemon.notified[1].replacesId, first.id) << "the conversation's popup is replaced";
    EXPECT_EQ(daemon.notified[1].body, "Bea: again\nBea: hi");

    // Two at once in another conversation: the second waits for the first's id and replaces it.
    notifications->show(message(13, "conversation_c2", "one"));
    notifications->show(message(14, "conversation_c2", "two"));
    ASSERT_TRUE(test::waitUntil([&] { return daemon.notified.size() == 4; }));
    EXPECT_EQ(daemon.notified[2].replacesId, 0u) << "another conversation has its own";
    EXPECT_EQ(daemon.notified[3].replacesId, daemon.notified[2].id);
    EXPECT_EQ(daemon.notified[3].body, "two");

    QList<std::pair<QString, int>> opened;
    QObject::connect(notifications.get(), &LocalNotifications::activated,
                     [&](const QString& payload, int id) { opened << std::make_pair(payload, id); });
    // Another program on the bus sends the service's signal with a popup's id: not heard.
    {
        QDBusConnection stranger = QDBusConnection::connectToBus(bus.address(), QStringLiteral("notify-stranger"));
        // Path, interface, member and popup id all match a real click, so the sender is the only
        // thing that gives the signal away.
        QDBusMessage forged = QDBusMessage::createSignal("/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                                         "ActionInvoked");
        forged << first.id << QStringLiteral("default");
        ASSERT_TRUE(stranger.send(forged));
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("notify-stranger"));
    // The condition never holds, so this only keeps events running for the whole time. A signal
    // wrongly heard gets its chance to arrive before the check.
    test::waitUntil([] { return false; }, 300);
    EXPECT_TRUE(opened.isEmpty()) << "a stranger's ActionInvoked opens nothing";
    daemon.click(999);  // another program's notification
    daemon.click(first.id);
    ASSERT_TRUE(test::waitUntil([&] { return !opened.isEmpty(); }));
    // The popup is still first.id on the bus, but notification 12 has replaced 11 in it, so the
    // click hands back 12. The click on 999 matched no popup and added nothing.
    EXPECT_EQ(opened.first(), std::make_pair(QString("c1|u2|Bea"), 12));
    EXPECT_EQ(opened.size(), 1);

    notifications->cancel(14, QStringLiteral("conversation_c2"));
    ASSERT_TRUE(test::waitUntil([&] { return daemon.closed.size() == 1; }));
    // Notification 14 replaced 13 in the same popup, so cancelling 14 closes the id that the
    // service gave for 13.
    EXPECT_EQ(daemon.closed.first(), daemon.notified[2].id);
    // The first cancel made the popup forgotten, so the same cancel again has no id to close and
    // must send nothing.
    notifications->cancel(14, QStringLiteral("conversation_c2"));
    test::waitUntil([] { return false; }, 200);
    EXPECT_EQ(daemon.closed.size(), 1) << "nothing left to close";
}

// Quotation marks, apostrophes and markup characters of another person's text: escaped
// only for a service that announces body markup, and then only what starts markup; a
// notification shown before the service answered waits for its answer.
TEST_F(FreedesktopNotificationsTest, BodiesAreEscapedOnlyForAServiceThatReadsMarkup) {
    if (bus.address().isEmpty()) GTEST_SKIP() << "no dbus-daemon on this machine";
    struct Case {
        const char* name;
        QStringList capabilities;
        // False calls show() straight after make(), while the service's capabilities may still be
        // on their way. The body must come out the same as in the row that waits.
        bool waitForAnswer;
        const char* body;
    };
    const Case cases[] = {
        {"markup", {QStringLiteral("body-markup")}, true, "Say \"hi\" it's &lt;b&gt; &amp; more"},
        {"plain", {QStringLiteral("actions")}, true, "Say \"hi\" it's <b> & more"},
        {"plain, shown at once", {QStringLiteral("actions")}, false, "Say \"hi\" it's <b> & more"},
        {"markup, shown at once", {QStringLiteral("body-markup")}, false, "Say \"hi\" it's &lt;b&gt; &amp; more"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The row's daemon has to be on the bus before make(), so that the new client asks this
        // one for its capabilities and not the one of the row before.
        test::FakeNotificationDaemon daemon(bus.address(), c.capabilities);
        ASSERT_TRUE(daemon.started());
        make();
        if (c.waitForAnswer) {
            ASSERT_TRUE(test::waitUntil([&] { return notifications->ready(); }));
        }
        notifications->show(message(21, "conversation_c1", "Say \"hi\" it's <b> & more"));
        ASSERT_TRUE(test::waitUntil([&] { return daemon.notified.size() == 1; }));
        EXPECT_EQ(daemon.notified[0].body, QString::fromUtf8(c.body));
        // Dropped while this row's daemon still runs; otherwise the old client would see the
        // service vanish and live on into the next row.
        notifications.reset();
    }
}

TEST_F(FreedesktopNotificationsTest, WithoutANotificationServiceAShowFails) {
    if (bus.address().isEmpty()) GTEST_SKIP() << "no dbus-daemon on this machine";
    make();
    EXPECT_FALSE(notifications->serviceAvailable());
    // With no owner of the service's name, show() throws to its caller and does not keep the
    // notification for a service that may start later.
    EXPECT_THROW(notifications->show(message(1, "g", "hi")), LocalNotificationError);
    EXPECT_THROW(LocalNotifications::instance().show(message(1, "g", "hi")), LocalNotificationError)
        << "the default facility has no native side";
}

TEST_F(FreedesktopNotificationsTest, TheBadgeGoesToADockWhenOneListensElseIntoTheTitle) {
    if (bus.address().isEmpty()) GTEST_SKIP() << "no dbus-daemon on this machine";
    QList<int> titles;
    // The callback stands for the window title and records each count the badge sends there.
    LauncherBadge badge(*client, QStringLiteral("velm-chat"), [&](int count) { titles << count; });
    EXPECT_TRUE(badge.isSupported());
    EXPECT_FALSE(badge.launcherPresent());
    badge.setCount(3);
    // A negative count is taken as zero, so -2 reaches the title as 0.
    badge.setCount(-2);
    EXPECT_EQ(titles, (QList<int>{3, 0}));

    QDBusConnection dock = QDBusConnection::connectToBus(bus.address(), QStringLiteral("dock"));
    // Owning this name is what counts as a dock. The badge was built before the dock came and
    // still has to notice it.
    ASSERT_TRUE(dock.registerService(QStringLiteral("com.canonical.Unity")));
    test::LauncherEntryListener listener;
    // The empty service and path let the listener hear Update from any sender and any object path.
    ASSERT_TRUE(dock.connect(QString(), QString(), QStringLiteral("com.canonical.Unity.LauncherEntry"),
                             QStringLiteral("Update"), &listener, SLOT(update(QString, QVariantMap))));
    EXPECT_TRUE(badge.launcherPresent());
    titles.clear();
    badge.setCount(4);
    ASSERT_TRUE(test::waitUntil([&] { return !listener.updates.isEmpty(); }));
    EXPECT_EQ(listener.uris.first(), "application://velm-chat.desktop");
    EXPECT_EQ(listener.updates.first().value("count").toLongLong(), 4);
    EXPECT_EQ(listener.updates.first().value("count-visible").toBool(), true);
    // The dock shows the 4, so the title is given 0, which clears a count left there from before
    // the dock came.
    EXPECT_EQ(titles, QList<int>{0}) << "the title does not say it twice";
    badge.setCount(0);
    ASSERT_TRUE(test::waitUntil([&] { return listener.updates.size() == 2; }));
    // At zero the dock is told to hide the badge, as a visible 0 would still look like a count.
    EXPECT_EQ(listener.updates[1].value("count-visible").toBool(), false);
    dock.unregisterService(QStringLiteral("com.canonical.Unity"));
    QDBusConnection::disconnectFromBus(QStringLiteral("dock"));
}

// A notification opened from the desktop reaches the program through its name on the bus:
// the opening that came before the program asked is its launch, later ones are taps; a
// program the bus started for the name waits for the call it was started for, a while; a
// second instance holds no name.
TEST_F(FreedesktopNotificationsTest, AnOpeningThroughTheProgramsBusNameIsTheLaunchAndLaterOnesAreTaps) {
    if (bus.address().isEmpty()) GTEST_SKIP() << "no dbus-daemon on this machine";
    QDBusConnection server = QDBusConnection::connectToBus(bus.address(), QStringLiteral("notification-server"));
    // Calls the program as a notification service does for a click: the action's name, the list of
    // its parameters and an empty map of platform data.
    const auto open = [&](const QString& action, const QVariantList& parameter) {
        QDBusMessage call = QDBusMessage::createMethodCall(ApplicationActivation::kName, ApplicationActivation::kPath,
                                                           QStringLiteral("org.freedesktop.Application"),
                                                           QStringLiteral("ActivateAction"));
        call << action << QVariant::fromValue(parameter) << QVariantMap{};
        // The object that answers lives in this same thread, so a blocking call would stop the
        // event loop that has to serve it.
        return server.asyncCall(call);
    };
    // An error reply counts as a failure just as no reply does.
    const auto finished = [](QDBusPendingCall call) {
        return test::waitUntil([&] { return call.isFinished(); }) && !call.isError();
    };
    make();
    QList<std::pair<QString, int>> opened;
    QObject::connect(notifications.get(), &LocalNotifications::activated,
                     [&](const QString& payload, int id) { opened << std::make_pair(payload, id); });
    {
        // False says that the bus did not start the program, so a question about the launch has no
        // call to wait for.
        ApplicationActivation activation(*client, false);
        ASSERT_TRUE(activation.ownsName());
        {
            QDBusConnection other = QDBusConnection::connectToBus(bus.address(), QStringLiteral("second-instance"));
            // A bus name belongs to a connection, so the second instance needs one of its own to
            // compete for it.
            ApplicationActivation second(other, false);
            EXPECT_FALSE(second.ownsName());
        }
        QDBusConnection::disconnectFromBus(QStringLiteral("second-instance"));
        notifications->followActivation(&activation);
        // Three openings come before anyone asks. Another action and an empty parameter list get a
        // normal reply but open nothing, so the first one stays the launch.
        ASSERT_TRUE(finished(open(ApplicationActivation::kOpenNotificationAction, {QStringLiteral("c1|u2|Bea"), 21})));
        EXPECT_TRUE(finished(open(QStringLiteral("other-action"), {QStringLiteral("c9|u9|X")})));
        EXPECT_TRUE(finished(open(ApplicationActivation::kOpenNotificationAction, {})));
        EXPECT_TRUE(opened.isEmpty()) << "nothing is routed before the launch is asked for";

        const std::optional<NotificationLaunchDetails> launch = test::runTask(notifications->launchDetails());
        ASSERT_TRUE(launch);
        EXPECT_TRUE(launch->didNotificationLaunchApp);
        EXPECT_EQ(launch->payload, "c1|u2|Bea");
        EXPECT_EQ(launch->id, 21);

        ASSERT_TRUE(finished(open(ApplicationActivation::kOpenNotificationAction, {QStringLiteral("c2|u3|Cem")})));
        ASSERT_TRUE(test::waitUntil([&] { return !opened.isEmpty(); }));
        // The opening carried only a payload, so the id is handed on as 0.
        EXPECT_EQ(opened, (QList<std::pair<QString, int>>{{"c2|u3|Cem", 0}}));
        EXPECT_FALSE(test::runTask(notifications->launchDetails())->didNotificationLaunchApp) << "the launch is told once";
    }
    {
        // Started by the bus: the question waits for the call that is on its way.
        ApplicationActivation activation(*client, true);
        ASSERT_TRUE(activation.ownsName());
        notifications->followActivation(&activation);
        // Time stands still unless the test moves it, so the answer below can come only from the
        // opening and not from the wait running out.
        test::FakeClockScope time;
        std::optional<NotificationLaunchDetails> launch;
        bool answered = false;
        auto asking = [&]() -> QCoro::Task<> {
            launch = co_await notifications->launchDetails();
            answered = true;
        };
        // The coroutine runs at once up to its co_await, so the question is already waiting when
        // the opening is sent.
        auto asked = asking();
        EXPECT_FALSE(answered);
        ASSERT_TRUE(finished(open(ApplicationActivation::kOpenNotificationAction, {QStringLiteral("c3|u4|Dana"), 8})));
        ASSERT_TRUE(answered);
        EXPECT_EQ(launch->payload, "c3|u4|Dana");
    }
    {
        // Started by the bus for another call: nothing opens, once the wait is over.
        ApplicationActivation activation(*client, true);
        notifications->followActivation(&activation);
        test::FakeClockScope time;
        const qint64 start = time.clock.monotonicMs();
        // The task gets the fake clock to move, so the wait passes without real time.
        const auto launch = test::runTask(notifications->launchDetails(), &time.clock);
        EXPECT_FALSE(launch->didNotificationLaunchApp);
        // Measured on the fake clock: giving up any sooner would lose an opening that is slow to
        // arrive.
        EXPECT_GE(time.clock.monotonicMs() - start, ApplicationActivation::kStartCallWaitMs);
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("notification-server"));
}

}  // namespace
}  // namespace velm::platform
