/*
 * Tests the media player that the program offers on the bus: what a desktop client reads of the
 * playback, and which of its calls reach the program. The fixture's session has callbacks that
 * only write into calls, session->update() gives it the playback, and dbusSend() plays the client
 * from a process of its own. The callbacks change no state, so the session goes on from the last
 * update(): after a PlayPause that paused, a Pause is still passed on.
 */
#include "platform/mpris_media_session.h"

#include "tests/support/event_wait.h"
#include "tests/support/private_session_bus.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

namespace velm::platform {
namespace {

class MprisMediaSessionTest : public ::testing::Test {
protected:
    MprisMediaSessionTest() {
        if (bus.address().isEmpty()) return;
        server = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(bus.address(), QStringLiteral("mpris-server")));
    }
    // The session goes while its connection is still open; the connection itself is closed by
    // name, since server is only a handle to it.
    ~MprisMediaSessionTest() override {
        session.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("mpris-server"));
    }
    void make() {
        MprisControls controls;
        controls.play = [this] { calls << QStringLiteral("play"); };
        controls.pause = [this] { calls << QStringLiteral("pause"); };
        controls.stop = [this] { calls << QStringLiteral("stop"); };
        controls.setPosition = [this](qint64 ms) { calls << QStringLiteral("seek %1").arg(ms); };
        session = std::make_unique<MprisMediaSession>(*server, QStringLiteral("velm"), controls);
        ASSERT_TRUE(session->start(QStringLiteral("velm_test")));
    }
    // A separate process calls the bus, as a desktop's media keys or playerctl do.
    int dbusSend(const QStringList& args) {
        QProcess p;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
        p.setProcessEnvironment(env);
        p.start(QStringLiteral("dbus-send"), QStringList{QStringLiteral("--session"), QStringLiteral("--print-reply"),
                                                         QStringLiteral("--dest=org.mpris.MediaPlayer2.velm_test"),
                                                         QStringLiteral("/org/mpris/MediaPlayer2")} + args);
        // Waits with the event loop running, because the session answers from this very thread. A
        // blocking wait would leave dbus-send without its reply.
        test::waitUntil([&p] { return p.state() == QProcess::NotRunning; });
        output = QString::fromUtf8(p.readAllStandardOutput());
        // dbus-send exits with a nonzero code when the reply is an error, so a 0 in the tests
        // means that the call was answered.
        return p.exitCode();
    }

    test::PrivateSessionBus bus;
    std::unique_ptr<QDBusConnection> server;
    std::unique_ptr<MprisMediaSession> session;
    QStringList calls;
    QString output;
};

TEST_F(MprisMediaSessionTest, ADesktopClientSeesThePlaybackAndPausesIt) {
    if (bus.address().isEmpty()) GTEST_SKIP() << "no dbus-daemon on this machine";
    make();
    MprisPlayback playing;
    playing.status = MprisPlayback::Status::playing;
    playing.trackId = QStringLiteral("m-1");
    playing.title = QStringLiteral("Voice message");
    playing.lengthMs = 65400;
    playing.positionMs = 20000;
    playing.rate = 1.5;
    session->update(playing);

    ASSERT_EQ(dbusSend({"org.freedesktop.DBus.Properties.Get", "string:org.mpris.MediaPlayer2.Player",
                        "string:PlaybackStatus"}), 0);
    EXPECT_TRUE(output.contains("\"Playing\"")) << output.toStdString();
    ASSERT_EQ(dbusSend({"org.freedesktop.DBus.Properties.Get", "string:org.mpris.MediaPlayer2.Player",
                        "string:Metadata"}), 0);
    EXPECT_TRUE(output.contains("Voice message"));
    // MPRIS gives lengths in microseconds: 65400 ms becomes 65400000.
    EXPECT_TRUE(output.contains("65400000"));
    ASSERT_EQ(dbusSend({"org.freedesktop.DBus.Properties.Get", "string:org.mpris.MediaPlayer2", "string:Identity"}), 0);
    EXPECT_TRUE(output.contains("\"velm\""));

    ASSERT_EQ(dbusSend({"org.mpris.MediaPlayer2.Player.PlayPause"}), 0);
    // PlayPause picks its callback from the last status given, so it pauses here and plays in the
    // next test, where the status is paused.
    EXPECT_EQ(calls, QStringList{"pause"});
    ASSERT_EQ(dbusSend({"org.mpris.MediaPlayer2.Player.Pause"}), 0);
    EXPECT_EQ(calls, (QStringList{"pause", "pause"}));
    ASSERT_EQ(dbusSend({"org.mpris.MediaPlayer2.Player.Seek", "int64:5000000"}), 0);
    // Seek is relative and in microseconds: 5000000 is 5000 ms, and from the position 20000 that
    // leads to 25000.
    EXPECT_EQ(calls.last(), "seek 25000");
}

TEST_F(MprisMediaSessionTest, NothingIsOfferedWhileStoppedAndABadSetPositionIsRefused) {
    if (bus.address().isEmpty()) GTEST_SKIP() << "no dbus-daemon on this machine";
    make();
    // No update() has come yet, so the session counts as stopped. The calls still get a normal
    // reply, but none of them reaches a callback.
    ASSERT_EQ(dbusSend({"org.mpris.MediaPlayer2.Player.Play"}), 0);
    ASSERT_EQ(dbusSend({"org.mpris.MediaPlayer2.Player.PlayPause"}), 0);
    ASSERT_EQ(dbusSend({"org.mpris.MediaPlayer2.Player.Stop"}), 0);
    EXPECT_TRUE(calls.isEmpty());

    MprisPlayback paused;
    paused.status = MprisPlayback::Status::paused;
    paused.trackId = QStringLiteral("m-1");
    paused.lengthMs = 10000;
    session->update(paused);
    // Two ways to be refused without an error reply: a track that is not the current one, and
    // 99000 ms in a track of 10000 ms. The id m-1 appears as t_m_1, since an object path allows no
    // hyphen.
    ASSERT_EQ(dbusSend({"org.mpris.MediaPlayer2.Player.SetPosition", "objpath:/org/velm/track/t_other", "int64:1000"}), 0);
    ASSERT_EQ(dbusSend({"org.mpris.MediaPlayer2.Player.SetPosition", "objpath:/org/velm/track/t_m_1", "int64:99000000"}), 0);
    EXPECT_TRUE(calls.isEmpty());
    // Unlike Seek, the position is absolute: 4000000 microseconds arrive as 4000 ms.
    ASSERT_EQ(dbusSend({"org.mpris.MediaPlayer2.Player.SetPosition", "objpath:/org/velm/track/t_m_1", "int64:4000000"}), 0);
    ASSERT_EQ(dbusSend({"org.mpris.MediaPlayer2.Player.PlayPause"}), 0);
    EXPECT_EQ(calls, (QStringList{"seek 4000", "play"}));

    // A second program cannot take the same name.
    {
        // Needs its own connection, as a name is held by a connection and not by a process; on the
        // server's own it would be no rival.
        MprisMediaSession other(QDBusConnection::connectToBus(bus.address(), QStringLiteral("mpris-other")),
                                QStringLiteral("velm"), {});
        EXPECT_FALSE(other.start(QStringLiteral("velm_test")));
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("mpris-other"));
}

}  // namespace
}  // namespace velm::platform
