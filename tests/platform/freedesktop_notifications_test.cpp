// Notifications and the launcher badge over a private session bus, with a notification
// service of the test's own that records the calls and clicks notifications.
#include "platform/freedesktop_notifications.h"
#include "platform/launcher_badge.h"

#include "tests/support/event_wait.h"
#include "tests/support/fake_notification_daemon.h"
#include "tests/support/private_session_bus.h"

#include <QDBusConnection>
#include <QDBusMessage>

#include <gtest/gtest.h>

namespace velm::platform {
namespace {

class FreedesktopNotificationsTest : public ::testing::Test {
protected:
    FreedesktopNotificationsTest() {
        if (bus.address().isEmpty()) return;
        client = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(bus.address(), QStringLiteral("notify-client")));
    }
    ~FreedesktopNotificationsTest() override {
        notifications.reset();
        client.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("notify-client"));
    }
    void make() { notifications = std::make_unique<FreedesktopNotifications>(*client, QStringLiteral("velm chat")); }
    static LocalNotification message(int id, const QString& group, const QString& body) {
        return LocalNotification{id, QStringLiteral("Bea"), body, QStringLiteral("c1|u2|Bea"), group, false, {}, {}};
    }

    test::PrivateSessionBus bus;
    std::unique_ptr<QDBusConnection> client;
    std::unique_ptr<FreedesktopNotifications> notifications;
};

TEST_F(FreedesktopNotificationsTest, AConversationKeepsOnePopupAndAClickHandsBackItsPayload) {
    if (bus.address().isEmpty()) GTEST_SKIP() << "no dbus-daemon on this machine";
    test::FakeNotificationDaemon daemon(bus.address(), {QStringLiteral("body-markup")});
    ASSERT_TRUE(daemon.started());
    make();
    ASSERT_TRUE(test::waitUntil([&] { return notifications->ready(); }));

    notifications->show(message(11, "conversation_c1", "<b>hi</b> & bye"));
    ASSERT_TRUE(test::waitUntil([&] { return daemon.notified.size() == 1; }));
    const auto first = daemon.notified[0];
    EXPECT_EQ(first.appName, "velm chat");
    EXPECT_EQ(first.summary, "Bea");
    EXPECT_EQ(first.body, "&lt;b&gt;hi&lt;/b&gt; &amp; bye") << "another person's text is never markup";
    EXPECT_EQ(first.replacesId, 0u);
    EXPECT_EQ(first.actions, (QStringList{"default", "Open chat"}));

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
    daemon.click(999);  // another program's notification
    daemon.click(first.id);
    ASSERT_TRUE(test::waitUntil([&] { return !opened.isEmpty(); }));
    EXPECT_EQ(opened.first(), std::make_pair(QString("c1|u2|Bea"), 12));
    EXPECT_EQ(opened.size(), 1);

    notifications->cancel(14, QStringLiteral("conversation_c2"));
    ASSERT_TRUE(test::waitUntil([&] { return daemon.closed.size() == 1; }));
    EXPECT_EQ(daemon.closed.first(), daemon.notified[2].id);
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
        test::FakeNotificationDaemon daemon(bus.address(), c.capabilities);
        ASSERT_TRUE(daemon.started());
        make();
        if (c.waitForAnswer) {
            ASSERT_TRUE(test::waitUntil([&] { return notifications->ready(); }));
        }
        notifications->show(message(21, "conversation_c1", "Say \"hi\" it's <b> & more"));
        ASSERT_TRUE(test::waitUntil([&] { return daemon.notified.size() == 1; }));
        EXPECT_EQ(daemon.notified[0].body, QString::fromUtf8(c.body));
        notifications.reset();
    }
}

TEST_F(FreedesktopNotificationsTest, WithoutANotificationServiceAShowFails) {
    if (bus.address().isEmpty()) GTEST_SKIP() << "no dbus-daemon on this machine";
    make();
    EXPECT_FALSE(notifications->serviceAvailable());
    EXPECT_THROW(notifications->show(message(1, "g", "hi")), LocalNotificationError);
    EXPECT_THROW(LocalNotifications::instance().show(message(1, "g", "hi")), LocalNotificationError)
        << "the default facility has no native side";
}

TEST_F(FreedesktopNotificationsTest, TheBadgeGoesToADockWhenOneListensElseIntoTheTitle) {
    if (bus.address().isEmpty()) GTEST_SKIP() << "no dbus-daemon on this machine";
    QList<int> titles;
    LauncherBadge badge(*client, QStringLiteral("velm-chat"), [&](int count) { titles << count; });
    EXPECT_TRUE(badge.isSupported());
    EXPECT_FALSE(badge.launcherPresent());
    badge.setCount(3);
    badge.setCount(-2);
    EXPECT_EQ(titles, (QList<int>{3, 0}));

    QDBusConnection dock = QDBusConnection::connectToBus(bus.address(), QStringLiteral("dock"));
    ASSERT_TRUE(dock.registerService(QStringLiteral("com.canonical.Unity")));
    test::LauncherEntryListener listener;
    ASSERT_TRUE(dock.connect(QString(), QString(), QStringLiteral("com.canonical.Unity.LauncherEntry"),
                             QStringLiteral("Update"), &listener, SLOT(update(QString, QVariantMap))));
    EXPECT_TRUE(badge.launcherPresent());
    titles.clear();
    badge.setCount(4);
    ASSERT_TRUE(test::waitUntil([&] { return !listener.updates.isEmpty(); }));
    EXPECT_EQ(listener.uris.first(), "application://velm-chat.desktop");
    EXPECT_EQ(listener.updates.first().value("count").toLongLong(), 4);
    EXPECT_EQ(listener.updates.first().value("count-visible").toBool(), true);
    EXPECT_EQ(titles, QList<int>{0}) << "the title does not say it twice";
    badge.setCount(0);
    ASSERT_TRUE(test::waitUntil([&] { return listener.updates.size() == 2; }));
    EXPECT_EQ(listener.updates[1].value("count-visible").toBool(), false);
    dock.unregisterService(QStringLiteral("com.canonical.Unity"));
    QDBusConnection::disconnectFromBus(QStringLiteral("dock"));
}

}  // namespace
}  // namespace velm::platform
