// The desktop's call screen over a private session bus, with a notification service of the
// test's own that records the notifications and presses their buttons.
#include "platform/desktop_call_screen.h"

#include "tests/support/event_wait.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_notification_daemon.h"
#include "tests/support/private_session_bus.h"
#include "tests/support/temp_dir.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>
#include <QUrl>

#include <gtest/gtest.h>

namespace velm::platform {
namespace {

class DesktopCallScreenTest : public ::testing::Test {
protected:
    DesktopCallScreenTest() {
        if (bus.address().isEmpty()) return;
        client = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(bus.address(), QStringLiteral("call-client")));
        DesktopCallScreen::Hooks hooks;
        hooks.requestAttention = [this] { ++attention; };
        hooks.bringForward = [this] { ++forward; };
        hooks.pictureFile = [this](const QString& callerId, const QString&, const QString& url) -> std::optional<QString> {
            pictureAsks << callerId + " " + url;
            return picture;
        };
        screen = std::make_unique<DesktopCallScreen>(*client, QStringLiteral("velm chat"), std::move(hooks));
        QObject::connect(screen.get(), &NativeCallScreen::rawEvent, [this](NativeCallScreenEvent e, const QVariant& body) {
            events << std::make_pair(e, body.toMap().value("id").toString());
        });
        QFile file(picture);
        file.open(QIODevice::WriteOnly);
        file.write("png");
    }
    ~DesktopCallScreenTest() override {
        screen.reset();
        client.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("call-client"));
    }
    static QVariantMap ring(const QString& id, const QString& avatar = "https://x/a.png") {
        return {{"id", id},         {"nameCaller", "Robin"},     {"avatar", avatar},      {"callerId", "u1"},
                {"duration", 30000}, {"textAccept", "Accept"}, {"textDecline", "Decline"}};
    }

    test::FakeClockScope time;
    test::TempDir dir;
    QString picture = dir.path() + "/robin.jpg";
    test::PrivateSessionBus bus;
    std::unique_ptr<QDBusConnection> client;
    std::unique_ptr<DesktopCallScreen> screen;
    QList<std::pair<NativeCallScreenEvent, QString>> events;
    QStringList pictureAsks;
    int attention = 0;
    int forward = 0;
};

TEST_F(DesktopCallScreenTest, ARingIsTheDesktopsIncomingCallWhoseAcceptAnswersAndClosesIt) {
    if (bus.address().isEmpty()) GTEST_SKIP() << "no dbus-daemon on this machine";
    test::FakeNotificationDaemon daemon(bus.address());
    ASSERT_TRUE(daemon.started());

    screen->showIncoming(ring("c1"));
    EXPECT_EQ(attention, 1) << "the window asks for attention";
    ASSERT_TRUE(test::waitUntil([&] { return daemon.notified.size() == 1; }));
    const auto shown = daemon.notified[0];
    EXPECT_EQ(shown.appName, "velm chat");
    EXPECT_EQ(shown.summary, "Robin");
    EXPECT_EQ(shown.body, "Incoming voice call");
    EXPECT_EQ(shown.actions, (QStringList{"accept", "Accept", "decline", "Decline"}));
    EXPECT_EQ(shown.hints.value("category").toString(), "call.incoming");
    EXPECT_EQ(shown.hints.value("urgency").typeId(), QMetaType::UChar) << "a byte, as the service reads it";
    EXPECT_EQ(shown.hints.value("urgency").toInt(), 2) << "critical";
    EXPECT_EQ(shown.hints.value("image-path").toString(), QUrl::fromLocalFile(picture).toString());
    EXPECT_EQ(pictureAsks, QStringList{"u1 https://x/a.png"}) << "a URL is looked up by the caller's id";
    EXPECT_EQ(screen->activeCalls().toList(), (QVariantList{QVariantMap{{"id", "c1"}, {"isAccepted", false}}}));

    // Another program on the bus sends the service's signal with the ring's id: not heard.
    {
        QDBusConnection stranger = QDBusConnection::connectToBus(bus.address(), QStringLiteral("call-stranger"));
        QDBusMessage forged = QDBusMessage::createSignal("/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                                         "ActionInvoked");
        forged << shown.id << QStringLiteral("accept");
        ASSERT_TRUE(stranger.send(forged));
        forged = QDBusMessage::createSignal("/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                            "NotificationClosed");
        forged << shown.id << 2u;
        ASSERT_TRUE(stranger.send(forged));
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("call-stranger"));
    test::waitUntil([] { return false; }, 300);
    EXPECT_TRUE(events.isEmpty()) << "a stranger's ActionInvoked answers nothing";

    daemon.click(999, "accept");  // another program's notification
    daemon.click(shown.id, "accept");
    ASSERT_TRUE(test::waitUntil([&] { return !events.isEmpty(); }));
    EXPECT_EQ(events, (QList<std::pair<NativeCallScreenEvent, QString>>{{NativeCallScreenEvent::accepted, "c1"}}));
    EXPECT_EQ(forward, 1) << "the window comes forward to the call";
    EXPECT_EQ(screen->activeCalls().toList(), (QVariantList{QVariantMap{{"id", "c1"}, {"isAccepted", true}}}));
    // Answered: the ring goes at once, so its Decline cannot hang up the answered call.
    ASSERT_TRUE(test::waitUntil([&] { return daemon.closed.contains(shown.id); }));
    daemon.click(shown.id, "decline");
    test::waitUntil([] { return false; }, 200);
    EXPECT_EQ(events.size(), 1);

    // Connected and ended: the call ends with no missed notice.
    screen->setConnected("c1");
    time.clock.advance(31000);
    screen->endCall("c1");
    test::waitUntil([] { return false; }, 200);
    EXPECT_EQ(events.size(), 1);
    EXPECT_EQ(daemon.notified.size(), 1);
    EXPECT_TRUE(screen->activeCalls().toList().isEmpty());
}

// How a ring ends: declined from its button, ended by the caller (never by a time of its
// own) and turned into the missed-call notice, or ended before the service answered.
TEST_F(DesktopCallScreenTest, ARingEndsByItsButtonsOrTheCallNeverByItsTimeAndAMissedCallTakesItsPlace) {
    if (bus.address().isEmpty()) GTEST_SKIP() << "no dbus-daemon on this machine";
    test::FakeNotificationDaemon daemon(bus.address());
    ASSERT_TRUE(daemon.started());

    screen->showIncoming(ring("d1", picture));
    ASSERT_TRUE(test::waitUntil([&] { return daemon.notified.size() == 1; }));
    EXPECT_TRUE(pictureAsks.isEmpty()) << "a local file is the picture as it is";
    daemon.click(daemon.notified[0].id, "decline");
    ASSERT_TRUE(test::waitUntil([&] { return events.size() == 1; }));
    EXPECT_EQ(events[0], std::make_pair(NativeCallScreenEvent::declined, QString("d1")));
    EXPECT_EQ(forward, 0);
    screen->endCall("d1");

    // The phone's ring gives up after its duration; the desktop's rings while the caller does,
    // past the caller's own 45 s only when the caller is lost.
    screen->showIncoming(ring("t1"));
    ASSERT_TRUE(test::waitUntil([&] { return daemon.notified.size() == 2; }));
    time.clock.advance(DesktopCallScreen::kCallerLostMs - 1);
    EXPECT_EQ(events.size(), 1) << "not the phone's 30 s";
    EXPECT_EQ(screen->activeCalls().toList(), (QVariantList{QVariantMap{{"id", "t1"}, {"isAccepted", false}}}));
    time.clock.advance(1);
    ASSERT_EQ(events.size(), 2);
    EXPECT_EQ(events[1], std::make_pair(NativeCallScreenEvent::timeout, QString("t1")));
    screen->endCall("t1");
    ASSERT_TRUE(test::waitUntil([&] { return daemon.closed.contains(daemon.notified[1].id); }));

    // The caller gave up: the ring's notification becomes the missed call's, and the call's
    // end leaves it shown.
    screen->showIncoming(ring("m1"));
    ASSERT_TRUE(test::waitUntil([&] { return daemon.notified.size() == 3; }));
    const uint ringId = daemon.notified[2].id;
    screen->endCall("m1");  // the ring is dismissed first, as a cancel does, then the call ends
    screen->showMissed(ring("m1"));
    screen->endCall("m1");
    ASSERT_TRUE(test::waitUntil([&] { return daemon.notified.size() == 4; }));
    const auto missed = daemon.notified[3];
    EXPECT_EQ(missed.replacesId, ringId);
    EXPECT_EQ(missed.summary, "Robin");
    EXPECT_EQ(missed.body, "Missed voice call");
    EXPECT_EQ(missed.hints.value("category").toString(), "call.unanswered");
    EXPECT_EQ(missed.hints.value("urgency").toInt(), 1);
    test::waitUntil([] { return false; }, 200);
    EXPECT_FALSE(daemon.closed.contains(ringId));
    daemon.click(missed.id);
    ASSERT_TRUE(test::waitUntil([&] { return forward == 1; })) << "opening the notice brings the window";
    EXPECT_EQ(events.size(), 2) << "a missed call's notice answers nothing";

    // Answered in the window: the ring goes at once, before the call connects.
    screen->showIncoming(ring("a1"));
    ASSERT_TRUE(test::waitUntil([&] { return daemon.notified.size() == 5; }));
    screen->setAnswered("a1");
    ASSERT_TRUE(test::waitUntil([&] { return daemon.closed.contains(daemon.notified[4].id); }));
    EXPECT_EQ(screen->activeCalls().toList(), (QVariantList{QVariantMap{{"id", "a1"}, {"isAccepted", true}}}));
    screen->endCall("a1");

    // Ended before the service gave the ring its id: closed as soon as the id comes.
    screen->showIncoming(ring("e1"));
    screen->endCall("e1");
    ASSERT_TRUE(test::waitUntil([&] { return daemon.notified.size() == 6; }));
    ASSERT_TRUE(test::waitUntil([&] { return daemon.closed.contains(daemon.notified[5].id); }));
    EXPECT_TRUE(screen->activeCalls().toList().isEmpty());
}

TEST_F(DesktopCallScreenTest, WithoutANotificationServiceTheRingFailsButTheWindowStillAsksForAttention) {
    if (bus.address().isEmpty()) GTEST_SKIP() << "no dbus-daemon on this machine";
    EXPECT_THROW(screen->showIncoming(ring("c1")), NativeCallScreenError);
    EXPECT_EQ(attention, 1);
    EXPECT_THROW(screen->showMissed(ring("c1")), NativeCallScreenError);
}

}  // namespace
}  // namespace velm::platform
