#include "velm_chat/services/call/call_platform_side.h"

#include "platform/app_folders.h"
#include "platform/call_audio_route.h"
#include "platform/desktop_call_screen.h"
#include "platform/tone_player.h"
#include "velm_chat/services/call/call_service.h"
#include "velm_chat/services/call/call_signaling_service.h"
#include "velm_chat/services/call/turn_credentials_service.h"
#include "velm_chat/services/media/microphone_busy.h"

#include "tests/support/event_wait.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_notification_daemon.h"
#include "tests/support/log_capture.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/private_session_bus.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_chat/services/call/fake_call_transport.h"
#include "tests/velm_chat/services/call/fake_native_call_screen.h"
#include "tests/velm_chat/services/call/fake_peer_connection.h"

#include <QDBusConnection>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <deque>

using namespace velm;
using namespace velm::chat;
using platform::NativeCallScreenEvent;

namespace {

// What every tone player of the test did, as "id play <file> loop|once", "id stop", "id resume".
struct ToneLog {
    QStringList lines;
    bool failing = false;
};

class RecordingTonePlayer final : public platform::TonePlayer {
public:
    RecordingTonePlayer(QString id, std::shared_ptr<ToneLog> log) : id_(std::move(id)), log_(std::move(log)) {}
    void play(const QString& path, bool loop, double) override {
        if (log_->failing) throw platform::TonePlayerError("no audio output device");
        log_->lines << id_ + " play " + QFileInfo(path).fileName() + (loop ? " loop" : " once");
    }
    void stop() override { log_->lines << id_ + " stop"; }
    void resume() override { log_->lines << id_ + " resume"; }

private:
    QString id_;
    std::shared_ptr<ToneLog> log_;
};

// A phone's audio route; refusing its speaker makes it the desktop's.
class RecordingRoute final : public platform::CallAudioRoute {
public:
    void applyCallConfiguration() override { steps << "call"; }
    void applyMediaConfiguration() override { steps << "media"; }
    void setSpeakerOn(bool on) override {
        if (refusesSpeaker) throw platform::CallAudioRouteError("no speaker routing on this desktop");
        steps << (on ? "speaker on" : "speaker off");
    }
    bool bluetoothPresent() const override { return false; }
    QStringList steps;
    bool refusesSpeaker = false;
};

QString iso(qint64 ms) { return QDateTime::fromMSecsSinceEpoch(ms).toUTC().toString(Qt::ISODateWithMs); }

class CallPlatform : public ::testing::Test {
protected:
    CallPlatform() {
        platform::TonePlayer::install([this](const QString& id) { return std::make_unique<RecordingTonePlayer>(id, tones); });
        platform::CallAudioRoute::install(&route);
        auto t = std::make_unique<test::FakeCallTransport>();
        transport = t.get();
        signaling = std::make_unique<CallSignalingService>(std::move(t));
        CallBackend backend;
        backend.currentUserId = [this] { return user; };
        backend.placeCall = [this](QString, QString, QString) -> QCoro::Task<QString> {
            co_return QString("out-%1").arg(++placed);
        };
        backend.readCall = [this](QString id) -> QCoro::Task<std::optional<QJsonObject>> {
            if (!rows.contains(id)) co_return std::nullopt;
            co_return rows.value(id);
        };
        backend.updateCall = [this](QString id, QJsonObject columns) -> QCoro::Task<> {
            updates << qMakePair(id, columns);
            co_return;
        };
        auto turn = std::make_shared<TurnCredentialsService>([]() -> QCoro::Task<QJsonArray> { co_return QJsonArray{}; },
                                                             std::nullopt);
        engine = std::make_unique<CallService>(signaling.get(), backend, turn, [this] {
            auto pc = std::make_unique<test::FakePeerConnection>();
            pc->disposed = &disposed.emplace_back(false);
            pcs << pc.get();
            return pc;
        });
        test::runTask(engine->initialize(), &time.clock);
        transport->join();
        side = std::make_unique<CallPlatformSide>(*engine, adoptionBackend(), &screen);
        QObject::connect(&side->adoption(), &CallAdoption::navigateToCallRequested,
                         [this](const Call& c) { navigations << c.id; });
    }
    ~CallPlatform() override {
        side.reset();
        test::runTask(engine->dispose(), &time.clock);
        platform::TonePlayer::install({});
        platform::CallAudioRoute::install(nullptr);
        voiceRecordingActiveNotifier().setCall(false);
    }

    CallAdoptionBackend adoptionBackend() {
        CallAdoptionBackend b;
        b.callStatus = [this](QString id) -> QCoro::Task<std::optional<QString>> {
            ++statusReads;
            if (statusFails) throw std::runtime_error("offline");
            if (!rows.contains(id)) co_return std::nullopt;
            co_return rows.value(id).value("status").toString();
        };
        b.ringingCallFor = [this](QString userId, QString nowIso) -> QCoro::Task<std::optional<QJsonObject>> {
            ++sweeps;
            for (const auto& row : rows) {
                if (row.value("callee_id") == userId && row.value("status") == "ringing" &&
                    row.value("expires_at").toString() > nowIso) {
                    co_return row;
                }
            }
            co_return std::nullopt;
        };
        b.profile = [](QString) -> QCoro::Task<std::optional<QJsonObject>> {
            co_return QJsonObject{{"display_name", "Pat"}, {"avatar_url", QJsonValue()}};
        };
        b.updateDevice = [this](QString user, QString device, QJsonObject values) -> QCoro::Task<> {
            deviceUpdates << QJsonObject{{"user", user}, {"device", device}, {"values", values}};
            co_return;
        };
        return b;
    }
    QJsonObject row(const QString& id, const QString& status = "ringing", const QString& callee = "me") {
        return QJsonObject{{"id", id},
                           {"conversation_id", "conv"},
                           {"caller_id", "peer"},
                           {"callee_id", callee},
                           {"status", status},
                           {"created_at", iso(core::clock().nowMs() - 1000)},
                           {"expires_at", iso(core::clock().nowMs() + 40000)},
                           {"caller_sdp_offer", "offer-sdp"}};
    }
    void stash(const QString& id, qint64 expiresInMs = 40000, const QString& callee = "me") {
        const QJsonObject invite{{"callId", id},
                                 {"callerId", "peer"},
                                 {"calleeId", callee},
                                 {"callerDisplayName", "Pat"},
                                 {"conversationId", "conv"},
                                 {"createdAt", iso(core::clock().nowMs())},
                                 {"expiresAt", iso(core::clock().nowMs() + expiresInMs)},
                                 {"sdpOffer", "offer-sdp"}};
        prefs.async.setValue(CallAdoption::stashKey(id), QString::fromUtf8(QJsonDocument(invite).toJson()));
        prefs.async.setValue(CallAdoption::kLatestStashKey, id);
    }
    void run(QCoro::Task<> task) { test::runTask(std::move(task), &time.clock); }
    void settle() { time.clock.advance(20); }
    void connectCall() {
        Q_EMIT pcs.last()->connectionStateChanged(PeerConnectionState::connected);
        settle();
    }
    QString state() const { return engine->currentCall() ? debugText(engine->currentCall()->state) : "none"; }

    test::TempDir dir;
    test::LogCapture logs;
    test::FakeClockScope time;
    test::PreferencesScope prefs;
    std::shared_ptr<ToneLog> tones = std::make_shared<ToneLog>();
    RecordingRoute route;
    test::FakeNativeCallScreen screen;
    test::FakeCallTransport* transport = nullptr;
    std::unique_ptr<CallSignalingService> signaling;
    std::unique_ptr<CallService> engine;
    std::unique_ptr<CallPlatformSide> side;
    std::optional<QString> user = QString("me");
    QMap<QString, QJsonObject> rows;
    QList<QPair<QString, QJsonObject>> updates;
    QList<QJsonObject> deviceUpdates;
    QList<test::FakePeerConnection*> pcs;
    std::deque<bool> disposed;
    QStringList navigations;
    int statusReads = 0, sweeps = 0, placed = 0;
    bool statusFails = false;
};

TEST_F(CallPlatform, ACallThatRangWhileClosedIsPickedUpAtStartOnTheDesktop) {
    screen.failing = true;  // the desktop: no native call screen
    rows["c1"] = row("c1");
    run(side->start());
    settle();
    ASSERT_TRUE(engine->currentCall());
    EXPECT_EQ(engine->currentCall()->id, "c1");
    EXPECT_EQ(engine->currentCall()->peerName, "Pat");
    EXPECT_EQ(engine->currentCall()->direction, CallDirection::incoming);
    EXPECT_TRUE(logs.contains("CALLKIT: showIncoming failed: no native call screen on this desktop"));
    // A foreground push for the same call changes nothing.
    run(side->adoption().adoptIncomingCallFromPush(
        QJsonObject{{"callId", "c1"}, {"callerId", "peer"}, {"calleeId", "me"}, {"conversationId", "conv"}}));
    EXPECT_EQ(engine->currentCall()->id, "c1");
    EXPECT_EQ(engine->currentCall()->state, CallState::ringing);
}

TEST_F(CallPlatform, EachReconnectOfTheInboxSweepsForACallItMissed) {
    run(side->start());
    settle();
    EXPECT_FALSE(engine->currentCall());
    rows["c2"] = row("c2");  // rang while the inbox was away
    Q_EMIT signaling->onConnected(false);
    settle();
    EXPECT_FALSE(engine->currentCall());
    Q_EMIT signaling->onConnected(true);
    settle();
    ASSERT_TRUE(engine->currentCall());
    EXPECT_EQ(engine->currentCall()->id, "c2");
}

TEST_F(CallPlatform, APushAndTheSweepForOneCallSetItUpOnce) {
    rows["c1"] = row("c1");
    int setUps = 0;
    QObject::connect(engine.get(), &CallService::incomingCallSetUp, [&](const Call&, bool) { ++setUps; });
    core::start(side->adoption().adoptIncomingCallFromPush(QJsonObject{
                    {"callId", "c1"}, {"callerId", "peer"}, {"calleeId", "me"}, {"conversationId", "conv"}}),
                "push");
    core::start(side->adoption().adoptFromDbSweep(), "sweep");
    settle();
    EXPECT_EQ(setUps, 1);
    EXPECT_EQ(screen.shown.size(), 1);
}

TEST_F(CallPlatform, AForegroundPushIsDroppedWhenIncompleteForeignOrExpired) {
    struct Case {
        QJsonObject data;
        QString log;
    };
    const QJsonObject base{{"callId", "c1"}, {"callerId", "peer"}, {"calleeId", "me"}, {"conversationId", "conv"}};
    QJsonObject missing = base;
    missing.remove("conversationId");
    QJsonObject foreign = base;
    foreign["calleeId"] = "someone-else";
    QJsonObject expired = base;
    expired["expiresAt"] = iso(core::clock().nowMs() - 1000);
    for (const auto& c : std::vector<Case>{{missing, "CALL: foreground push missing required fields, ignoring"},
                                           {foreign, ""},  // a debug line
                                           {expired, "CALL: foreground push for expired invite c1"}}) {
        run(side->adoption().adoptIncomingCallFromPush(c.data));
        EXPECT_FALSE(engine->currentCall()) << c.log.toStdString();
        if (!c.log.isEmpty()) EXPECT_TRUE(logs.contains(c.log)) << c.log.toStdString();
    }
    EXPECT_TRUE(screen.shown.isEmpty());
}

TEST_F(CallPlatform, AStashedInviteRingsOnlyWhileLiveAndLeavesNoKeysBehind) {
    // Cancelled on the server: no ring, and the native ring is ended.
    rows["c1"] = row("c1", "cancelled");
    stash("c1");
    run(side->adoption().adoptFromStashedInvite());
    EXPECT_FALSE(engine->currentCall());
    EXPECT_TRUE(screen.ended.contains("c1"));
    EXPECT_TRUE(engine->isRingDismissed("c1"));
    EXPECT_TRUE(prefs.async.keysWithPrefix("pending_call_").isEmpty());

    // Expired: removed without ringing or a server read.
    stash("c2", -1000);
    const int reads = statusReads;
    run(side->adoption().adoptFromStashedInvite());
    EXPECT_FALSE(engine->currentCall());
    EXPECT_EQ(statusReads, reads);
    EXPECT_TRUE(prefs.async.keysWithPrefix("pending_call_").isEmpty());

    // Live, and accepted on the native screen before the engine had it: answered at once.
    rows["c3"] = row("c3");
    stash("c3");
    prefs.async.setValue(CallAdoption::acceptKey("c3"), "c3");
    run(side->adoption().adoptFromStashedInvite());
    settle();
    ASSERT_TRUE(engine->currentCall());
    EXPECT_EQ(engine->currentCall()->id, "c3");
    EXPECT_EQ(engine->currentCall()->state, CallState::connecting);
    EXPECT_TRUE(screen.shown.isEmpty());  // the background handler showed the native screen already
    EXPECT_TRUE(prefs.async.keysWithPrefix("pending_call_").isEmpty());
}

TEST_F(CallPlatform, NativeScreenEventsDriveTheCurrentCallOnly) {
    run(side->start());  // subscribes to the native screen
    rows["c1"] = row("c1");
    run(side->adoption().adoptFromDbSweep());
    settle();
    // An event for another call is stale.
    screen.raise(NativeCallScreenEvent::declined, QVariantMap{{"id", "other"}});
    settle();
    EXPECT_EQ(state(), "CallState.ringing");
    screen.raise(NativeCallScreenEvent::toggleMute, QVariantMap{{"id", "c1"}, {"isMuted", true}});
    screen.raise(NativeCallScreenEvent::callbackTapped, QVariantMap{{"id", "c1"}});
    settle();
    EXPECT_EQ(navigations, QStringList{"c1"});
    screen.raise(NativeCallScreenEvent::timeout, QVariantMap{{"id", "c1"}});
    settle();
    EXPECT_EQ(state(), "CallState.ended");
    EXPECT_EQ(engine->currentCall()->endReason, CallEndReason::missed);
    EXPECT_EQ(updates.last().second["status"], "declined");
    EXPECT_EQ(updates.last().second["end_reason"], "missed");
    // The native side's own echo of the end within the teardown window is ignored.
    const auto writes = updates.size();
    screen.raise(NativeCallScreenEvent::ended, QVariantMap{{"id", "c1"}});
    settle();
    EXPECT_EQ(updates.size(), writes);
    EXPECT_EQ(engine->currentCall() ? engine->currentCall()->endReason : std::nullopt,
              std::optional<CallEndReason>(CallEndReason::missed));
}

TEST_F(CallPlatform, AnAcceptOnTheNativeScreenAnswersTheRingingCall) {
    run(side->start());  // subscribes to the native screen
    rows["c1"] = row("c1");
    run(side->adoption().adoptFromDbSweep());
    settle();
    screen.raise(NativeCallScreenEvent::accepted, QVariantMap{{"id", "c1"}});
    settle();
    EXPECT_EQ(state(), "CallState.connecting");
    EXPECT_EQ(pcs.size(), 1);
}

// On this desktop the call rings as the desktop's incoming-call notification: its Accept
// answers as the native screen's would, and a call the caller gave up leaves its notice.
TEST_F(CallPlatform, OnTheDesktopTheRingsAcceptAnswersAndAGivenUpCallLeavesAMissedCallNotice) {
    test::PrivateSessionBus bus;
    if (bus.address().isEmpty()) GTEST_SKIP() << "no dbus-daemon on this machine";
    test::FakeNotificationDaemon daemon(bus.address());
    ASSERT_TRUE(daemon.started());
    int attention = 0;
    {
        QDBusConnection client = QDBusConnection::connectToBus(bus.address(), QStringLiteral("call-side"));
        platform::DesktopCallScreen desktop(client, QStringLiteral("velm chat"),
                                            platform::DesktopCallScreen::Hooks{[&] { ++attention; }, {}, {}});
        side = std::make_unique<CallPlatformSide>(*engine, adoptionBackend(), &desktop);
        run(side->start());

        rows["c1"] = row("c1");
        run(side->adoption().adoptFromDbSweep());
        settle();
        ASSERT_EQ(state(), "CallState.ringing");
        EXPECT_EQ(attention, 1);
        ASSERT_TRUE(test::waitUntil([&] { return daemon.notified.size() == 1; }));
        EXPECT_EQ(daemon.notified[0].summary, "Pat");
        EXPECT_EQ(daemon.notified[0].hints.value("category").toString(), "call.incoming");
        daemon.click(daemon.notified[0].id, "accept");
        ASSERT_TRUE(test::waitUntil([&] {
            settle();
            return state() == "CallState.connecting";
        }));
        EXPECT_EQ(pcs.size(), 1) << "answered as the call screen's button answers";
        connectCall();
        run(engine->hangup());
        time.clock.advance(300);

        rows.remove("c1");
        rows["c2"] = row("c2");
        run(side->adoption().adoptFromDbSweep());
        settle();
        ASSERT_EQ(state(), "CallState.ringing");
        ASSERT_TRUE(test::waitUntil([&] { return daemon.notified.size() == 2; }));
        transport->deliver(CallCancelSignal("c2").toJson());
        settle();
        ASSERT_TRUE(test::waitUntil([&] { return daemon.notified.size() == 3; }));
        EXPECT_EQ(daemon.notified[2].body, "Missed voice call");
        EXPECT_EQ(daemon.notified[2].replacesId, daemon.notified[1].id) << "in the ring's place";
        side.reset();
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("call-side"));
}

TEST_F(CallPlatform, AnAcceptRecordedInTheBackgroundIsAnsweredOnResume) {
    rows["c1"] = row("c1");
    run(side->adoption().adoptFromDbSweep());
    settle();
    run(side->onAppResumed());
    EXPECT_EQ(state(), "CallState.ringing");  // nothing was accepted
    prefs.async.setValue(CallAdoption::acceptKey("c1"), "c1");
    run(side->onAppResumed());
    settle();
    EXPECT_EQ(state(), "CallState.connecting");
    EXPECT_FALSE(prefs.async.value(CallAdoption::acceptKey("c1")));
}

TEST_F(CallPlatform, AGhostRingEndsAtTheFirstPollThatFindsItOver) {
    run(side->start());  // subscribes to the native screen
    rows["g1"] = row("g1", "ringing", "someone-else");  // a row the sweep does not adopt
    screen.raise(NativeCallScreenEvent::incoming, QVariantMap{{"id", "g1"}});
    settle();
    EXPECT_EQ(side->adoption().ghostRingCallId(), "g1");
    time.clock.advance(CallAdoption::kGhostPollMs * 3);
    EXPECT_TRUE(screen.ended.isEmpty());
    rows["g1"]["status"] = "cancelled";
    time.clock.advance(CallAdoption::kGhostPollMs);
    EXPECT_EQ(screen.ended, QStringList{"g1"});
    EXPECT_FALSE(side->adoption().ghostRingCallId());

    // A ring whose row keeps ringing is polled 15 times and then left alone.
    rows["g2"] = row("g2", "ringing", "someone-else");
    statusReads = 0;
    screen.raise(NativeCallScreenEvent::incoming, QVariantMap{{"id", "g2"}});
    time.clock.advance(CallAdoption::kGhostPollMs * 20);
    EXPECT_EQ(statusReads, 1 + CallAdoption::kGhostPolls);
    EXPECT_FALSE(side->adoption().ghostRingCallId());
    EXPECT_FALSE(screen.ended.contains("g2"));
}

TEST_F(CallPlatform, TheCallerHearsRingbackUntilConnectedAndAHangupBeepAtTheEnd) {
    const Call call = test::runTask(engine->startCall("conv", "peer", "Pat", {}), &time.clock);
    settle();
    EXPECT_EQ(tones->lines, QStringList{"call-ringback play ringback.wav loop"});
    EXPECT_TRUE(voiceRecordingActiveNotifier().call());
    ASSERT_EQ(screen.outgoing.size(), 1);
    EXPECT_EQ(screen.outgoing[0]["id"], call.id);
    side->tones().startRingback();  // a second start while it plays does nothing
    EXPECT_EQ(tones->lines.size(), 1);

    transport->deliver(CallAnswerSignal(call.id, "answer-sdp").toJson());
    settle();
    connectCall();
    EXPECT_EQ(tones->lines.mid(1), QStringList{"call-ringback stop"});
    EXPECT_EQ(screen.connected, QStringList{call.id});

    run(engine->hangup());
    EXPECT_EQ(tones->lines.mid(2), QStringList{"call-hangup play hangup.wav once"});
    EXPECT_TRUE(screen.ended.contains(call.id));
    EXPECT_FALSE(voiceRecordingActiveNotifier().call());
    // The tone is a WAV file the program wrote itself.
    EXPECT_GT(QFileInfo(QDir(platform::AppFolders::instance().temporary()).filePath("sounds/ringback.wav")).size(), 44);
}

TEST_F(CallPlatform, ADeclinedCallPlaysTheBusyToneOnceForOneAndAHalfSeconds) {
    const Call call = test::runTask(engine->startCall("conv", "peer", "Pat", {}), &time.clock);
    transport->deliver(CallRejectSignal(call.id).toJson());
    settle();
    EXPECT_EQ(tones->lines, (QStringList{"call-ringback play ringback.wav loop", "call-ringback stop",
                                         "call-busy play busy.wav once"}));
    // A second busy tone while the first plays does nothing.
    core::start(side->tones().playBusyShort(), "busy");
    time.clock.advance(CallTonePlayer::kBusyMs - 100);
    EXPECT_EQ(tones->lines.count("call-busy play busy.wav once"), 1);
    time.clock.advance(200);
    EXPECT_EQ(tones->lines.last(), "call-busy stop");
    // A call the user cancels while it rings ends without a tone.
    tones->lines.clear();
    time.clock.advance(CallService::kTearingDownMs);
    const Call second = test::runTask(engine->startCall("conv", "peer", "Pat", {}), &time.clock);
    Q_UNUSED(second);
    run(engine->hangup());
    EXPECT_EQ(tones->lines, (QStringList{"call-ringback play ringback.wav loop", "call-ringback stop"}));
}

TEST_F(CallPlatform, WithoutASoundDeviceTonesFailQuietlyAndWarnOnce) {
    tones->failing = true;
    for (int i = 0; i < 3; ++i) {
        side->tones().startRingback();
        EXPECT_FALSE(side->tones().ringbackPlaying());
    }
    int warnings = 0;
    for (const auto& e : logs.entries()) {
        if (e.text.startsWith("TONE: ringback start failed: no audio output device") && e.level == "WARN") ++warnings;
    }
    EXPECT_LE(warnings, 1);  // an earlier case of this program may have warned already
    EXPECT_TRUE(logs.contains("TONE: ringback start failed: no audio output device"));
}

TEST_F(CallPlatform, TheAudioSessionRoutesToTheEarpieceAndOnTheDesktopStaysInactive) {
    CallAudioSession session;
    session.setSpeakerphone(true);  // before the call: only recorded
    EXPECT_TRUE(session.isSpeakerOn());
    EXPECT_TRUE(route.steps.isEmpty());
    session.activate();
    EXPECT_TRUE(session.isActive());
    EXPECT_FALSE(session.isSpeakerOn());
    EXPECT_EQ(route.steps, (QStringList{"call", "speaker off"}));
    session.setSpeakerphone(true);
    session.deactivate();
    EXPECT_EQ(route.steps, (QStringList{"call", "speaker off", "speaker on", "speaker off", "media"}));

    route.refusesSpeaker = true;
    CallAudioSession desktop;
    desktop.activate();
    EXPECT_FALSE(desktop.isActive());
    EXPECT_TRUE(logs.contains("AUDIO: activate failed: no speaker routing on this desktop"));
    desktop.setSpeakerphone(true);
    EXPECT_TRUE(logs.contains("AUDIO: speakerphone=true queued (session not active yet)"));
    route.steps.clear();
    desktop.reassertRoute();
    desktop.deactivate();
    EXPECT_TRUE(route.steps.isEmpty());
    // The engine's speaker switch reaches the session.
    engine->setSpeakerphone(true);
    EXPECT_TRUE(side->audioSession().isSpeakerOn());
}

TEST_F(CallPlatform, TheVoipTokenIsStoredForThisDeviceAndNeverLogged) {
    run(side->start());  // subscribes to the native screen
    run(side->adoption().persistVoipToken("voip-secret"));
    EXPECT_TRUE(deviceUpdates.isEmpty());
    EXPECT_TRUE(logs.contains("push-token registration has not run yet"));
    prefs.sync.setValue("device_identifier", "dev-1");
    screen.raise(NativeCallScreenEvent::voipTokenUpdated, QVariantMap{{"deviceTokenVoIP", "voip-secret"}});
    settle();
    ASSERT_EQ(deviceUpdates.size(), 1);
    EXPECT_EQ(deviceUpdates[0]["device"], "dev-1");
    EXPECT_EQ(deviceUpdates[0]["values"].toObject()["voip_token"], "voip-secret");
    EXPECT_FALSE(logs.contains("voip-secret"));
    EXPECT_TRUE(logs.contains("CALL: voip_token persisted (len=11) for device dev-1"));
}

}  // namespace
