/*
 * Checks how a call engine's state reaches the tones, the audio route, the native call screen and
 * the media-busy flag, and how pushes, stashed invites, database sweeps and screen events reach
 * the engine. CallPlatform runs one account against an in-memory calls table and hand-fed signals;
 * CallPair joins two accounts by carrying each one's broadcasts to the other's inbox. Timers and
 * coroutines move when a test advances the fake clock. The cases with a notification daemon also
 * wait in real time, since D-Bus messages do not follow that clock.
 */
#include "velm_chat/services/call/call_platform_side.h"

#include "platform/app_folders.h"
#include "platform/call_audio_route.h"
#include "platform/desktop_call_screen.h"
#include "platform/tone_player.h"
#include "velm_chat/services/call/call_record_text.h"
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
    // One list for every player, so the order between different tones can be checked too, such as
    // the ringback stopping before the busy tone starts.
    QStringList lines;
    // Makes play throw, as on a machine with no sound output.
    bool failing = false;
};

// Stands in for the real players. The log is shared by pointer, so it stays valid for whichever of
// the fixture and the players goes last.
class RecordingTonePlayer final : public platform::TonePlayer {
public:
    RecordingTonePlayer(QString id, std::shared_ptr<ToneLog> log) : id_(std::move(id)), log_(std::move(log)) {}
    void play(const QString& path, bool loop, double) override {
        // Thrown before anything is recorded, so a failed start leaves no line in the log.
        if (log_->failing) throw platform::TonePlayerError("no audio output device");
        // Just the file name is kept, because the folder is a temporary one that differs from run
        // to run. The volume is not recorded.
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
        // Thrown before the step is recorded. A configuration applied earlier stays in steps,
        // which is why the desktop case clears the list before it goes on.
        if (refusesSpeaker) throw platform::CallAudioRouteError("no speaker routing on this desktop");
        steps << (on ? "speaker on" : "speaker off");
    }
    bool bluetoothPresent() const override { return false; }
    QStringList steps;
    bool refusesSpeaker = false;
};

// UTC with milliseconds gives every time the same width and zone, so comparing two of these
// strings as text orders them by time. The expiry check in ringingCallFor relies on that.
QString iso(qint64 ms) { return QDateTime::fromMSecsSinceEpoch(ms).toUTC().toString(Qt::ISODateWithMs); }

// One account, "me", with its engine and platform side over fakes. The rows map plays the server's
// calls table: tests write it to say what the server knows, while the engine's own updates go to a
// separate list and leave the rows as they were.
class CallPlatform : public ::testing::Test {
protected:
    CallPlatform() {
        // The factory captures this fixture, so the destructor has to take it out again before the
        // fixture goes.
        platform::TonePlayer::install([this](const QString& id) { return std::make_unique<RecordingTonePlayer>(id, tones); });
        platform::CallAudioRoute::install(&route);
        auto t = std::make_unique<test::FakeCallTransport>();
        // The signaling service takes ownership on the next line; this plain pointer is kept to
        // deliver signals and read broadcasts, and is valid as long as that service lives.
        transport = t.get();
        signaling = std::make_unique<CallSignalingService>(std::move(t));
        CallBackend backend;
        backend.currentUserId = [this] { return user; };
        backend.placeCall = [this](QString, QString, QString) -> QCoro::Task<QString> {
            // Gives out-1, out-2 and so on without adding a row, so readCall finds nothing for an
            // outgoing call unless a test adds one.
            co_return QString("out-%1").arg(++placed);
        };
        backend.readCall = [this](QString id) -> QCoro::Task<std::optional<QJsonObject>> {
            if (!rows.contains(id)) co_return std::nullopt;
            co_return rows.value(id);
        };
        backend.updateCall = [this](QString id, QJsonObject columns) -> QCoro::Task<> {
            // Recorded but not merged into rows. A call that was answered and hung up therefore
            // still reads "ringing" there, and a test has to remove its row before it sweeps for
            // the next one.
            updates << qMakePair(id, columns);
            co_return;
        };
        auto turn = std::make_shared<TurnCredentialsService>([]() -> QCoro::Task<QJsonArray> { co_return QJsonArray{}; },
                                                             std::nullopt);
        engine = std::make_unique<CallService>(signaling.get(), backend, turn, [this] {
            auto pc = std::make_unique<test::FakePeerConnection>();
            // The flag lives in a deque because adding at its end leaves the earlier elements in
            // place, so the pointers held by earlier connections stay good. A vector<bool> could
            // not hand out a bool pointer at all.
            pc->disposed = &disposed.emplace_back(false);
            // The engine owns the connection once it is returned, so an entry here may be used
            // only while the engine still keeps it.
            pcs << pc.get();
            return pc;
        });
        test::runTask(engine->initialize(), &time.clock);
        transport->join();
        side = std::make_unique<CallPlatformSide>(*engine, adoptionBackend(), &screen);
        QObject::connect(&side->adoption(), &CallAdoption::navigateToCallRequested,
                         [this](const Call& c) { navigations << c.id; });
    }
    // The side refers to the engine and goes first; the engine is then disposed on the fake clock,
    // which as a member is still there.
    ~CallPlatform() override {
        side.reset();
        test::runTask(engine->dispose(), &time.clock);
        // The tone factory and the route both point into this fixture, and the media-busy flag is
        // shared by the whole program. All three are put back so that the next test does not meet
        // a dead object or a call that seems to be running.
        platform::TonePlayer::install({});
        platform::CallAudioRoute::install(nullptr);
        voiceRecordingActiveNotifier().setCall(false);
    }

    // Answers the adoption code from the same rows the engine reads, and counts the reads so that
    // tests can tell whether the server was asked. Built afresh for each side, as the desktop case
    // makes a second one.
    CallAdoptionBackend adoptionBackend() {
        CallAdoptionBackend b;
        b.callStatus = [this](QString id) -> QCoro::Task<std::optional<QString>> {
            ++statusReads;
            if (statusFails) throw std::runtime_error("offline");
            if (!rows.contains(id)) co_return std::nullopt;
            co_return rows.value(id).value("status").toString();
        };
        // Returns the first match in key order, so with c1 and c2 both ringing for this user it
        // gives c1. Rows for another callee, with another status or past their expiry are passed
        // over.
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
        // The same profile for any user. "Pat" on a call adopted by the sweep can come from here
        // alone, since the row holds no name.
        b.profile = [](QString) -> QCoro::Task<std::optional<QJsonObject>> {
            co_return QJsonObject{{"display_name", "Pat"}, {"avatar_url", QJsonValue()}};
        };
        b.updateDevice = [this](QString user, QString device, QJsonObject values) -> QCoro::Task<> {
            deviceUpdates << QJsonObject{{"user", user}, {"device", device}, {"values", values}};
            co_return;
        };
        return b;
    }
    // A call from "peer" made one second ago with 40 seconds left, all measured on the fake clock,
    // so the row expires as a test advances it.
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
    // Writes what a background push leaves behind: the invite as JSON under the call's own key,
    // and the call's id under the key for the latest one. A negative expiresInMs gives an invite
    // that has run out already, so -1000 expired a second ago.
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
    // Starting a coroutine or raising an event may leave work queued on the fake clock; these 20
    // ms let it run before the test looks at the result.
    void settle() { time.clock.advance(20); }
    // Needs a peer connection, which exists once a call has been placed or answered; before that
    // pcs is empty and last() may not be called.
    void connectCall() {
        Q_EMIT pcs.last()->connectionStateChanged(PeerConnectionState::connected);
        settle();
    }
    QString state() const { return engine->currentCall() ? debugText(engine->currentCall()->state) : "none"; }
    // Searches from the newest broadcast back, so an earlier signal of the same type does not hide
    // the latest. Gives an empty object when none was sent, whose fields then fail the comparison.
    QJsonObject lastSent(const QString& type) const {
        for (auto it = transport->broadcasts.rbegin(); it != transport->broadcasts.rend(); ++it) {
            if (it->second["signalType"] == type) return it->second;
        }
        return {};
    }

    test::TempDir dir;
    test::LogCapture logs;
    // Declared ahead of the engine and the side, so the fake clock is in place before they are
    // made and outlasts them.
    test::FakeClockScope time;
    test::PreferencesScope prefs;
    std::shared_ptr<ToneLog> tones = std::make_shared<ToneLog>();
    RecordingRoute route;
    test::FakeNativeCallScreen screen;
    test::FakeCallTransport* transport = nullptr;
    std::unique_ptr<CallSignalingService> signaling;
    // Made in the constructor's body, when the members further down exist too; that lets the
    // backend's lambdas use user, rows and updates.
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

// The row is there before start, with no push and no signal, so the sweep at start is what finds
// the call. The failing screen shows that a native screen which cannot be shown does not stop the
// call from being set up.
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
    // With false the row is left alone, with true it is adopted. The call in between shows that
    // the flag decides, and not the signal by itself.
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
    // Counts the engine's set-ups directly, since two set-ups of the same id would look like one
    // in currentCall.
    QObject::connect(engine.get(), &CallService::incomingCallSetUp, [&](const Call&, bool) { ++setUps; });
    // Both are started without waiting for either, so the push and the sweep are under way at the
    // same time when the clock moves. Run one after the other, the second would merely find a
    // finished call.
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
    // Each bad push is the complete one with a single change, so the drop can be put down to that
    // field.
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
        if (!c.log.isEmpty()) {
            EXPECT_TRUE(logs.contains(c.log)) << c.log.toStdString();
        }
    }
    // Checked once after the loop: none of the three pushes may have reached the native screen.
    EXPECT_TRUE(screen.shown.isEmpty());
}

TEST_F(CallPlatform, AStashedInviteRingsOnlyWhileLiveAndLeavesNoKeysBehind) {
    // Cancelled on the server: no ring, and the native ring is ended.
    rows["c1"] = row("c1", "cancelled");
    // The stash itself has 40 seconds left and looks live; the cancelled status read from the
    // server is what stops it.
    stash("c1");
    run(side->adoption().adoptFromStashedInvite());
    EXPECT_FALSE(engine->currentCall());
    EXPECT_TRUE(screen.ended.contains("c1"));
    // The id is remembered as dismissed in the engine as well, beyond ending the native ring.
    EXPECT_TRUE(engine->isRingDismissed("c1"));
    EXPECT_TRUE(prefs.async.keysWithPrefix("pending_call_").isEmpty());

    // Expired: removed without ringing or a server read.
    stash("c2", -1000);
    // The cancelled case above has already read the status, so the count is compared with this
    // value and not with zero.
    const int reads = statusReads;
    run(side->adoption().adoptFromStashedInvite());
    EXPECT_FALSE(engine->currentCall());
    EXPECT_EQ(statusReads, reads);
    EXPECT_TRUE(prefs.async.keysWithPrefix("pending_call_").isEmpty());

    // Live, and accepted on the native screen before the engine had it: answered at once.
    rows["c3"] = row("c3");
    stash("c3");
    // Recorded next to the stash, as when the accept comes before the engine knows the call.
    // Without this key the same invite would ring and wait.
    prefs.async.setValue(CallAdoption::acceptKey("c3"), "c3");
    run(side->adoption().adoptFromStashedInvite());
    settle();
    ASSERT_TRUE(engine->currentCall());
    EXPECT_EQ(engine->currentCall()->id, "c3");
    // Connecting rather than ringing: the recorded accept was applied during adoption, with no
    // answer() from the test.
    EXPECT_EQ(engine->currentCall()->state, CallState::connecting);
    EXPECT_TRUE(screen.shown.isEmpty());  // the background handler showed the native screen already
    EXPECT_TRUE(prefs.async.keysWithPrefix("pending_call_").isEmpty());
}

TEST_F(CallPlatform, NativeScreenEventsDriveTheCurrentCallOnly) {
    // Without start nothing listens to the screen, and the events raised below would have no
    // effect.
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
    // The tap on the call-back entry asks for navigation once; the mute event before it asks for
    // none.
    EXPECT_EQ(navigations, QStringList{"c1"});
    screen.raise(NativeCallScreenEvent::timeout, QVariantMap{{"id", "c1"}});
    settle();
    EXPECT_EQ(state(), "CallState.ended");
    EXPECT_EQ(engine->currentCall()->endReason, CallEndReason::missed);
    EXPECT_EQ(updates.last().second["status"], "missed") << "a ring that ran out is missed, not declined";
    EXPECT_EQ(updates.last().second["end_reason"], "missed");
    // The caller is told through the reject signal, whose reason lets its side tell a ring that
    // ran out from a refusal.
    EXPECT_EQ(lastSent("call:reject")["reason"], "missed");
    // The native side's own echo of the end within the teardown window is ignored.
    const auto writes = updates.size();
    // Ending a call on the screen can come back from it as an event. Acting on that would write
    // the row a second time, so the number of updates has to stay the same.
    screen.raise(NativeCallScreenEvent::ended, QVariantMap{{"id", "c1"}});
    settle();
    EXPECT_EQ(updates.size(), writes);
    // The ended call must still be held at this point, with its first reason. If it were gone the
    // left side would be empty and the comparison would fail.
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
    // The connection is made on answering, and just one, though the accept came from the screen.
    EXPECT_EQ(pcs.size(), 1);
    EXPECT_EQ(screen.answered, QStringList{"c1"}) << "the ring is told at once, not when connected";
    EXPECT_TRUE(screen.connected.isEmpty());
}

// The callee's program rings through the speaker while the call rings, as a desk telephone
// does, and says so in its log when it cannot.
TEST_F(CallPlatform, AnIncomingCallRingsAloudUntilItIsAnsweredOrEnds) {
    rows["c1"] = row("c1");
    run(side->adoption().adoptFromDbSweep());
    settle();
    ASSERT_EQ(state(), "CallState.ringing");
    // The whole list is compared, so a second start of the ringtone or any other tone would show
    // up here.
    EXPECT_EQ(tones->lines, QStringList{"call-ringtone play ringtone.wav loop"});
    EXPECT_TRUE(side->tones().ringtonePlaying());
    core::start(engine->answer(), "answer");  // in the window
    settle();
    EXPECT_EQ(state(), "CallState.connecting");
    EXPECT_EQ(tones->lines.mid(1), QStringList{"call-ringtone stop"});
    EXPECT_EQ(screen.answered, QStringList{"c1"});
    connectCall();
    run(engine->hangup());
    // Lets the teardown of the first call run out, so the next ring meets an engine that is free.
    time.clock.advance(CallService::kTearingDownMs);

    // The caller gives up: the ring stops with the call.
    tones->lines.clear();
    // The row still says "ringing", and c1 sorts before c2, so the sweep would otherwise come back
    // with the old call.
    rows.remove("c1");
    rows["c2"] = row("c2");
    run(side->adoption().adoptFromDbSweep());
    settle();
    ASSERT_EQ(state(), "CallState.ringing");
    transport->deliver(CallCancelSignal("c2", "timeout").toJson());
    settle();
    // Just the first two lines are compared: the ring and its stop. Whatever tone may follow the
    // end is not this test's subject.
    EXPECT_EQ(tones->lines.mid(0, 2), (QStringList{"call-ringtone play ringtone.wav loop", "call-ringtone stop"}));
    EXPECT_FALSE(side->tones().ringtonePlaying());
    time.clock.advance(CallService::kTearingDownMs);

    // Without a sound output the call rings on the screen only, and the log says why.
    tones->failing = true;
    rows.remove("c2");
    rows["c3"] = row("c3");
    run(side->adoption().adoptFromDbSweep());
    settle();
    ASSERT_EQ(state(), "CallState.ringing");
    EXPECT_FALSE(side->tones().ringtonePlaying());
    EXPECT_TRUE(logs.contains("TONE: ringtone start failed (the call rings silently): no audio output device"));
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
        // Takes the place of the side the fixture made with the fake screen. The old one is
        // destroyed by this assignment, so the call below is handled by the desktop's screen
        // alone.
        side = std::make_unique<CallPlatformSide>(*engine, adoptionBackend(), &desktop);
        run(side->start());

        rows["c1"] = row("c1");
        run(side->adoption().adoptFromDbSweep());
        settle();
        ASSERT_EQ(state(), "CallState.ringing");
        EXPECT_EQ(attention, 1);
        // The notification crosses a real bus to the daemon, which takes wall time that the fake
        // clock cannot supply.
        ASSERT_TRUE(test::waitUntil([&] { return daemon.notified.size() == 1; }));
        EXPECT_EQ(daemon.notified[0].summary, "Pat");
        EXPECT_EQ(daemon.notified[0].hints.value("category").toString(), "call.incoming");
        daemon.click(daemon.notified[0].id, "accept");
        // The click comes back over the bus in real time, and the answer it starts then needs the
        // fake clock. So every round of the wait also advances that clock; waiting alone would
        // never see the state change.
        ASSERT_TRUE(test::waitUntil([&] {
            settle();
            return state() == "CallState.connecting";
        }));
        EXPECT_EQ(pcs.size(), 1) << "answered as the call screen's button answers";
        EXPECT_TRUE(test::waitUntil([&] { return daemon.closed.contains(daemon.notified[0].id); }))
            << "the ring goes once answered, before the call connects";
        connectCall();
        run(engine->hangup());
        time.clock.advance(300);

        rows.remove("c1");
        rows["c2"] = row("c2");
        run(side->adoption().adoptFromDbSweep());
        settle();
        ASSERT_EQ(state(), "CallState.ringing");
        // Two in all means the first call, which was answered and hung up, left no missed-call
        // notice.
        ASSERT_TRUE(test::waitUntil([&] { return daemon.notified.size() == 2; }));
        transport->deliver(CallCancelSignal("c2").toJson());
        settle();
        ASSERT_TRUE(test::waitUntil([&] { return daemon.notified.size() == 3; }));
        EXPECT_EQ(daemon.notified[2].body, "Missed voice call");
        EXPECT_EQ(daemon.notified[2].replacesId, daemon.notified[1].id) << "in the ring's place";
        // The side holds a pointer to the screen, which is destroyed at the end of this block, so
        // it has to go first and not wait for the fixture's destructor.
        side.reset();
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("call-side"));
}

TEST_F(CallPlatform, AnAcceptRecordedInTheBackgroundIsAnsweredOnResume) {
    rows["c1"] = row("c1");
    run(side->adoption().adoptFromDbSweep());
    settle();
    // A resume alone must not answer: without a recorded accept the call keeps ringing.
    run(side->onAppResumed());
    EXPECT_EQ(state(), "CallState.ringing");  // nothing was accepted
    prefs.async.setValue(CallAdoption::acceptKey("c1"), "c1");
    run(side->onAppResumed());
    settle();
    EXPECT_EQ(state(), "CallState.connecting");
    // The accept is used up, so a later resume does not find it again.
    EXPECT_FALSE(prefs.async.value(CallAdoption::acceptKey("c1")));
}

TEST_F(CallPlatform, AGhostRingEndsAtTheFirstPollThatFindsItOver) {
    run(side->start());  // subscribes to the native screen
    // The row names another callee, and ringingCallFor skips it for "me". The engine thus never
    // gets the call, and the ring is known to the native screen alone.
    rows["g1"] = row("g1", "ringing", "someone-else");  // a row the sweep does not adopt
    screen.raise(NativeCallScreenEvent::incoming, QVariantMap{{"id", "g1"}});
    settle();
    EXPECT_EQ(side->adoption().ghostRingCallId(), "g1");
    // Three polls find the row still ringing and leave the screen as it is.
    time.clock.advance(CallAdoption::kGhostPollMs * 3);
    EXPECT_TRUE(screen.ended.isEmpty());
    rows["g1"]["status"] = "cancelled";
    // One interval is enough: the next poll reads "cancelled" and ends the ring, after which no
    // ghost is tracked.
    time.clock.advance(CallAdoption::kGhostPollMs);
    EXPECT_EQ(screen.ended, QStringList{"g1"});
    EXPECT_FALSE(side->adoption().ghostRingCallId());

    // A ring whose row keeps ringing is polled 15 times and then left alone.
    rows["g2"] = row("g2", "ringing", "someone-else");
    statusReads = 0;
    screen.raise(NativeCallScreenEvent::incoming, QVariantMap{{"id", "g2"}});
    // Runs for 20 intervals, five more than the 15 polls allowed, so polling that did not stop
    // would show in the count.
    time.clock.advance(CallAdoption::kGhostPollMs * 20);
    // One read besides the 15 polls, so 16 in all.
    EXPECT_EQ(statusReads, 1 + CallAdoption::kGhostPolls);
    EXPECT_FALSE(side->adoption().ghostRingCallId());
    // Giving up the polling is not ending the ring: the row never said that the call was over.
    EXPECT_FALSE(screen.ended.contains("g2"));
}

TEST_F(CallPlatform, TheCallerHearsRingbackUntilConnectedAndAHangupBeepAtTheEnd) {
    const Call call = test::runTask(engine->startCall("conv", "peer", "Pat", {}), &time.clock);
    settle();
    EXPECT_EQ(tones->lines, QStringList{"call-ringback play ringback.wav loop"});
    // An outgoing call marks the microphone as taken from the ringing on, not just once it is
    // connected.
    EXPECT_TRUE(voiceRecordingActiveNotifier().call());
    ASSERT_EQ(screen.outgoing.size(), 1);
    EXPECT_EQ(screen.outgoing[0]["id"], call.id);
    side->tones().startRingback();  // a second start while it plays does nothing
    EXPECT_EQ(tones->lines.size(), 1);

    transport->deliver(CallAnswerSignal(call.id, "answer-sdp").toJson());
    settle();
    connectCall();
    // mid(1) skips the start already checked, leaving what was added since: a single stop and no
    // other tone.
    EXPECT_EQ(tones->lines.mid(1), QStringList{"call-ringback stop"});
    EXPECT_EQ(screen.connected, QStringList{call.id});

    run(engine->hangup());
    // The third line of the log. The hangup tone plays once, unlike the looped ringback, and this
    // call had been connected; one cancelled while ringing gives no such tone.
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
    // The ringback stops before the busy tone starts, so the caller never hears both at once.
    EXPECT_EQ(tones->lines, (QStringList{"call-ringback play ringback.wav loop", "call-ringback stop",
                                         "call-busy play busy.wav once"}));
    // A second busy tone while the first plays does nothing.
    core::start(side->tones().playBusyShort(), "busy");
    // The settle above has used up to 20 ms of the tone, so this stops 80 to 100 ms short of its
    // end and the next 200 ms go past it.
    time.clock.advance(CallTonePlayer::kBusyMs - 100);
    EXPECT_EQ(tones->lines.count("call-busy play busy.wav once"), 1);
    time.clock.advance(200);
    EXPECT_EQ(tones->lines.last(), "call-busy stop");
    // A call the user cancels while it rings ends without a tone.
    tones->lines.clear();
    // The declined call has to be torn down before the second one can be placed.
    time.clock.advance(CallService::kTearingDownMs);
    const Call second = test::runTask(engine->startCall("conv", "peer", "Pat", {}), &time.clock);
    Q_UNUSED(second);
    run(engine->hangup());
    // No hangup or busy tone follows the stop, because this call never connected and was ended by
    // its own caller.
    EXPECT_EQ(tones->lines, (QStringList{"call-ringback play ringback.wav loop", "call-ringback stop"}));
}

TEST_F(CallPlatform, WithoutASoundDeviceTonesFailQuietlyAndWarnOnce) {
    tones->failing = true;
    // Three failed starts in a row, each of which must leave ringbackPlaying false, so the next
    // try is a real start and not taken for a repeat.
    for (int i = 0; i < 3; ++i) {
        side->tones().startRingback();
        EXPECT_FALSE(side->tones().ringbackPlaying());
    }
    int warnings = 0;
    for (const auto& e : logs.entries()) {
        if (e.text.startsWith("TONE: ringback start failed: no audio output device") && e.level == "WARN") ++warnings;
    }
    EXPECT_LE(warnings, 1);  // an earlier case of this program may have warned already
    // The text must be logged in this test whatever its level, even if the one warning was spent
    // earlier.
    EXPECT_TRUE(logs.contains("TONE: ringback start failed: no audio output device"));
}

TEST_F(CallPlatform, TheAudioSessionRoutesToTheEarpieceAndOnTheDesktopStaysInactive) {
    // A session of the test's own over the same installed route, apart from the one inside the
    // fixture's side.
    CallAudioSession session;
    session.setSpeakerphone(true);  // before the call: only recorded
    EXPECT_TRUE(session.isSpeakerOn());
    EXPECT_TRUE(route.steps.isEmpty());
    session.activate();
    EXPECT_TRUE(session.isActive());
    // Activating starts from the earpiece: the speaker choice recorded before the call is dropped,
    // and the route is told "speaker off".
    EXPECT_FALSE(session.isSpeakerOn());
    EXPECT_EQ(route.steps, (QStringList{"call", "speaker off"}));
    session.setSpeakerphone(true);
    session.deactivate();
    // On the way out the speaker is turned off before the media configuration comes back, so
    // playback after the call does not inherit the call's route.
    EXPECT_EQ(route.steps, (QStringList{"call", "speaker off", "speaker on", "speaker off", "media"}));

    route.refusesSpeaker = true;
    CallAudioSession desktop;
    desktop.activate();
    // The refused speaker makes the whole activation fail. The error is logged and not passed on
    // to the caller.
    EXPECT_FALSE(desktop.isActive());
    EXPECT_TRUE(logs.contains("AUDIO: activate failed: no speaker routing on this desktop"));
    desktop.setSpeakerphone(true);
    EXPECT_TRUE(logs.contains("AUDIO: speakerphone=true queued (session not active yet)"));
    // Clears any step recorded before the refusal, so the check below sees just what an inactive
    // session does, which is nothing.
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
    // No device identifier is stored yet, so there is no device row to write to; the token is left
    // unsaved and the log says so.
    run(side->adoption().persistVoipToken("voip-secret"));
    EXPECT_TRUE(deviceUpdates.isEmpty());
    EXPECT_TRUE(logs.contains("push-token registration has not run yet"));
    // Put in the synchronous preferences, unlike the stash and accept keys, which the other tests
    // write to the asynchronous ones.
    prefs.sync.setValue("device_identifier", "dev-1");
    screen.raise(NativeCallScreenEvent::voipTokenUpdated, QVariantMap{{"deviceTokenVoIP", "voip-secret"}});
    settle();
    ASSERT_EQ(deviceUpdates.size(), 1);
    EXPECT_EQ(deviceUpdates[0]["device"], "dev-1");
    EXPECT_EQ(deviceUpdates[0]["values"].toObject()["voip_token"], "voip-secret");
    EXPECT_FALSE(logs.contains("voip-secret"));
    // "voip-secret" has 11 characters; the log gives this length in place of the token.
    EXPECT_TRUE(logs.contains("CALL: voip_token persisted (len=11) for device dev-1"));
}

// Two accounts' engines and platform sides in one process on the fake clock: each inbox
// receives what the other broadcast to it, the calls table is one map both read and write,
// and each account's call records are kept with the text its history shows.
class CallPair : public ::testing::Test {
protected:
    // One side of the call. The backend's lambdas hold references to it, so an Account has to stay
    // where it is; alice and bob are members and are never moved.
    struct Account {
        QString id;
        test::FakeCallTransport* transport = nullptr;
        std::unique_ptr<CallSignalingService> signaling;
        std::unique_ptr<CallService> engine;
        std::unique_ptr<CallPlatformSide> side;
        QList<QStringList> records;  // {call id, status, the history's text}
        std::optional<Call> ended;   // the call as it ended
        // Read each time the engine asks for the microphone, so a test may change it after the
        // set-up.
        bool audioOpens = true;
        // Index of the first broadcast not yet carried across. It only moves forward, so no signal
        // is delivered twice.
        int forwarded = 0;
        std::deque<bool> disposed;
    };

    // The engines are not made here, because the test first has to choose which screen bob's calls
    // ring on.
    CallPair() {
        platform::TonePlayer::install([this](const QString& id) { return std::make_unique<RecordingTonePlayer>(id, tones); });
        desktopOfAlice.failing = true;  // the desktop without a native call screen
    }
    // Both sides go before either engine, and the desktop screen after the side that points to it.
    // The connection object follows, and its name is closed last.
    ~CallPair() override {
        for (Account* a : {&alice, &bob}) a->side.reset();
        for (Account* a : {&alice, &bob}) {
            // A test skipped for want of a dbus-daemon never made its engines.
            if (a->engine) test::runTask(a->engine->dispose(), &time.clock);
        }
        desktop.reset();
        client.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("call-pair"));
        platform::TonePlayer::install({});
        voiceRecordingActiveNotifier().setCall(false);
    }

    // Bob's calls ring on the desktop's notifications; false without a dbus-daemon here.
    bool startOnTheDesktop() {
        // Returning before start() leaves both accounts without an engine, so the caller has to
        // skip the test and not go on.
        if (bus.address().isEmpty()) return false;
        daemon = std::make_unique<test::FakeNotificationDaemon>(bus.address());
        if (!daemon->started()) return false;
        client = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(bus.address(), QStringLiteral("call-pair")));
        desktop = std::make_unique<platform::DesktopCallScreen>(*client, QStringLiteral("velm chat"),
                                                                platform::DesktopCallScreen::Hooks{});
        start(desktop.get());
        return true;
    }
    void start(platform::NativeCallScreen* bobsScreen) {
        setUp(alice, "alice", &desktopOfAlice);
        setUp(bob, "bob", bobsScreen);
    }

    // Builds the account from the inside out: transport, signaling, engine, then the platform
    // side. The engine is initialized before the side starts, and the screen must outlive the
    // side, which keeps the pointer.
    void setUp(Account& a, const QString& id, platform::NativeCallScreen* screen) {
        a.id = id;
        auto t = std::make_unique<test::FakeCallTransport>();
        a.transport = t.get();
        a.signaling = std::make_unique<CallSignalingService>(std::move(t));
        CallBackend backend;
        backend.currentUserId = [id] { return std::optional<QString>(id); };
        backend.placeCall = [this, id](QString conversation, QString callee, QString) -> QCoro::Task<QString> {
            // One counter for both accounts, so an id names one call in the shared table whoever
            // placed it.
            const QString callId = QStringLiteral("call-%1").arg(++placedCalls);
            rows[callId] = QJsonObject{{"id", callId},        {"conversation_id", conversation},
                                       {"caller_id", id},     {"callee_id", callee},
                                       {"status", "ringing"}, {"expires_at", iso(core::clock().nowMs() + 60000)}};
            co_return callId;
        };
        backend.readCall = [this](QString callId) -> QCoro::Task<std::optional<QJsonObject>> {
            if (!rows.contains(callId)) co_return std::nullopt;
            co_return rows.value(callId);
        };
        backend.updateCall = [this](QString callId, QJsonObject columns) -> QCoro::Task<> {
            QJsonObject& row = rows[callId];
            // Merged into the shared row, unlike in CallPlatform: a status written by one side is
            // what the other side reads next. Columns not named keep their values.
            for (auto it = columns.begin(); it != columns.end(); ++it) row.insert(it.key(), it.value());
            co_return;
        };
        backend.microphoneAvailable = [&a]() -> QCoro::Task<bool> { co_return a.audioOpens; };
        backend.bindRecords = [&a]() -> CallBackend::RecordCall {
            return [&a](Call call, QString status) -> QCoro::Task<> {
                const bool outgoing = call.direction == CallDirection::outgoing;
                // The text is worked out from the call as it was passed, so one status can read
                // differently by direction: "missed" is "No answer" for the caller and "Missed
                // voice call" for the callee.
                a.records << QStringList{call.id, status,
                                         call_record_text::previewText(
                                             outgoing, call_record_text::durationSeconds(call.connectedAt, call.endedAt),
                                             status)};
                co_return;
            };
        };
        auto turn = std::make_shared<TurnCredentialsService>([]() -> QCoro::Task<QJsonArray> { co_return QJsonArray{}; },
                                                             std::nullopt);
        a.engine = std::make_unique<CallService>(a.signaling.get(), backend, turn, [&a] {
            auto pc = std::make_unique<test::FakePeerConnection>();
            pc->disposed = &a.disposed.emplace_back(false);
            return pc;
        });
        // Keeps a copy of the ended call, since the engine lets its own go after the teardown and
        // the tests ask for the end reason later than that.
        QObject::connect(a.engine.get(), &CallService::callTornDown, [&a](const Call& call, bool) { a.ended = call; });
        test::runTask(a.engine->initialize(), &time.clock);
        a.transport->join();
        CallAdoptionBackend adoption;
        adoption.callStatus = [this](QString callId) -> QCoro::Task<std::optional<QString>> {
            if (!rows.contains(callId)) co_return std::nullopt;
            co_return rows.value(callId).value("status").toString();
        };
        // The sweep finds nothing here, so a call can reach the callee through the inbox signal
        // alone.
        adoption.ringingCallFor = [](QString, QString) -> QCoro::Task<std::optional<QJsonObject>> { co_return std::nullopt; };
        adoption.profile = [](QString) -> QCoro::Task<std::optional<QJsonObject>> { co_return std::nullopt; };
        adoption.updateDevice = [](QString, QString, QJsonObject) -> QCoro::Task<> { co_return; };
        a.side = std::make_unique<CallPlatformSide>(*a.engine, adoption, screen);
        test::runTask(a.side->start(), &time.clock);
    }

    // Hands every new broadcast to the inbox it was sent to; a lost caller's never arrive.
    void pump() {
        for (Account* from : {&alice, &bob}) {
            // Jumps past the lost caller's broadcasts without delivering them. Bob's signals to
            // her still go through, and her engine keeps running.
            if (from == &alice && callerLost) from->forwarded = from->transport->broadcasts.size();
            // Goes by index and compares with the current size, because a delivery may make the
            // receiver broadcast in turn and lengthen a list while it is walked.
            while (from->forwarded < from->transport->broadcasts.size()) {
                // Takes a copy of the entry, which stays good if the list grows during the
                // delivery.
                const auto [topic, payload] = from->transport->broadcasts.at(from->forwarded++);
                Account& to = topic == CallSignalingService::inboxTopic(alice.id) ? alice : bob;
                to.transport->deliver(payload);
            }
        }
    }
    // Lets the clock run by ms, the signals going across as they are sent.
    void pass(qint64 ms) {
        // Small steps let a signal cross soon after it is sent, so neither side's timers run far
        // ahead of the other's messages. The last step is cut to fit: 50 ms go as 20, 20 and 10.
        for (qint64 done = 0; done < ms; done += 20) {
            time.clock.advance(std::min<qint64>(20, ms - done));
            pump();
        }
    }
    Call place() {
        const Call call = test::runTask(alice.engine->startCall("conv", "bob", "Bob", {}), &time.clock);
        // Time for the invite to cross and for bob's side to start ringing; the tests expect him
        // to ring right after this.
        pass(200);
        return call;
    }
    // The current call's state; "ended" once it ended, the engine having let it go or not.
    static QString state(const Account& a) {
        // The id is compared because ended keeps the last finished call: a newer call with another
        // id shows its own state.
        if (a.ended && (!a.engine->currentCall() || a.engine->currentCall()->id == a.ended->id)) return "ended";
        return a.engine->currentCall() ? debugText(a.engine->currentCall()->state) : "none";
    }
    static std::optional<CallEndReason> endReason(const Account& a) { return a.ended ? a.ended->endReason : std::nullopt; }

    test::TempDir dir;
    test::LogCapture logs;
    test::FakeClockScope time;
    test::PreferencesScope prefs;
    std::shared_ptr<ToneLog> tones = std::make_shared<ToneLog>();
    test::PrivateSessionBus bus;
    std::unique_ptr<test::FakeNotificationDaemon> daemon;
    std::unique_ptr<QDBusConnection> client;
    std::unique_ptr<platform::DesktopCallScreen> desktop;
    test::FakeNativeCallScreen desktopOfAlice;
    test::FakeNativeCallScreen phone;
    QMap<QString, QJsonObject> rows;
    int placedCalls = 0;
    bool callerLost = false;
    Account alice, bob;
};

// On the desktop an unanswered call rings for as long as its caller rings: past a phone
// screen's 30 s, until the caller's 45 s. Then it is a missed call on both sides: "No
// answer" at the caller's, "Missed voice call" and the missed-call notice at the callee's.
TEST_F(CallPair, AnUnansweredCallRingsUntilTheCallersLimitAndIsMissedOnBothSides) {
    if (!startOnTheDesktop()) GTEST_SKIP() << "no dbus-daemon on this machine";
    const Call call = place();
    ASSERT_EQ(state(bob), "CallState.ringing");
    ASSERT_TRUE(test::waitUntil([&] { return daemon->notified.size() == 1; }));
    EXPECT_EQ(daemon->notified[0].body, "Incoming voice call");
    EXPECT_TRUE(tones->lines.contains("call-ringtone play ringtone.wav loop")) << "bob's program rings aloud";

    // One second past the phone screen's limit, so a ring that used that limit on the desktop
    // would have ended by now.
    pass(CallKitService::kRingDurationMs + 1000);
    test::waitUntil([] { return false; }, 200);  // whatever the desktop would do meanwhile
    pass(100);
    EXPECT_EQ(state(bob), "CallState.ringing") << "no time limit of the callee's own";
    EXPECT_EQ(state(alice), "CallState.ringing");
    EXPECT_EQ(rows[call.id]["status"], "ringing");
    EXPECT_TRUE(alice.records.isEmpty());
    EXPECT_TRUE(bob.records.isEmpty());
    // Still the first notification: ringing on does not raise it again.
    EXPECT_EQ(daemon->notified.size(), 1);

    // With 30 s and 45 s this adds 15 s to the 31.3 s already gone since the call was placed,
    // which makes 46.3 s and so passes the caller's limit.
    pass(CallService::kRingingLimitMs - CallKitService::kRingDurationMs);
    EXPECT_EQ(state(alice), "ended");
    EXPECT_EQ(state(bob), "ended");
    EXPECT_EQ(endReason(alice), CallEndReason::timeout);
    // The status is "missed" while the reason stays "timeout": the row tells what became of the
    // call apart from why.
    EXPECT_EQ(rows[call.id]["status"], "missed");
    EXPECT_EQ(rows[call.id]["end_reason"], "timeout");
    EXPECT_EQ(alice.records, (QList<QStringList>{{call.id, "missed", "No answer"}}));
    EXPECT_EQ(bob.records, (QList<QStringList>{{call.id, "missed", "Missed voice call"}}));
    ASSERT_TRUE(test::waitUntil([&] { return daemon->notified.size() == 2; }));
    EXPECT_EQ(daemon->notified[1].body, "Missed voice call");
    EXPECT_EQ(daemon->notified[1].replacesId, daemon->notified[0].id) << "in the ring's place";
    EXPECT_TRUE(tones->lines.contains("call-ringtone stop"));
}

// A caller that is lost while it calls (a crash, its network gone) cancels nothing: the
// desktop's ring gives up once the call's row has expired, as a missed call.
TEST_F(CallPair, ARingWhoseCallerIsLostGivesUpWhenItsRowExpiresAsAMissedCall) {
    if (!startOnTheDesktop()) GTEST_SKIP() << "no dbus-daemon on this machine";
    const Call call = place();
    ASSERT_EQ(state(bob), "CallState.ringing");
    // Set after place(), so the invite has reached bob; from now on no cancel can.
    callerLost = true;
    // The call began 200 ms earlier in place(), so this ends 800 ms short of the limit and the
    // next second passes it.
    pass(platform::DesktopCallScreen::kCallerLostMs - 1000);
    EXPECT_EQ(state(bob), "CallState.ringing") << "rings on past the caller's 45 s, no cancel having come";
    pass(1000);
    // The clock has reached the limit; this gives events still on their way in real time a chance
    // to arrive, and the line after it makes the check.
    test::waitUntil([&] { return state(bob) == "ended"; });
    EXPECT_EQ(state(bob), "ended");
    EXPECT_EQ(endReason(bob), CallEndReason::missed);
    EXPECT_EQ(bob.records, (QList<QStringList>{{call.id, "missed", "Missed voice call"}}));
    EXPECT_EQ(rows[call.id]["status"], "missed");
    ASSERT_TRUE(test::waitUntil([&] { return daemon->notified.size() == 2; }));
    EXPECT_EQ(daemon->notified[1].body, "Missed voice call");
}

// A screen that gives up by itself (a phone's, after its 30 s) ends the ring as missed on
// both sides too, never as a refusal.
TEST_F(CallPair, ARingThatRanOutOnTheCalleesScreenIsMissedOnBothSides) {
    start(&phone);
    const Call call = place();
    ASSERT_EQ(state(bob), "CallState.ringing");
    phone.raise(NativeCallScreenEvent::timeout, QVariantMap{{"id", call.id}});
    // Bob's signal has to cross before alice's side can end.
    pass(200);
    EXPECT_EQ(state(alice), "ended");
    EXPECT_EQ(endReason(alice), CallEndReason::missed) << "the caller's screen says \"No answer\"";
    EXPECT_EQ(endReason(bob), CallEndReason::missed);
    EXPECT_EQ(rows[call.id]["status"], "missed");
    EXPECT_EQ(rows[call.id]["end_reason"], "missed");
    EXPECT_EQ(alice.records, (QList<QStringList>{{call.id, "missed", "No answer"}}));
    EXPECT_EQ(bob.records, (QList<QStringList>{{call.id, "missed", "Missed voice call"}}));
    EXPECT_EQ(phone.missed.size(), 1) << "the callee's missed-call notice";
}

// A callee whose microphone or speaker does not open cannot answer, and both screens say
// why: never a call that connects with nothing to hear.
TEST_F(CallPair, ACalleeWithoutMicrophoneOrSpeakerCannotAnswerAndBothSidesSaySo) {
    start(&phone);
    // The microphone is asked for when he answers, not when it rings, so the call below still
    // reaches ringing.
    bob.audioOpens = false;
    const Call call = place();
    ASSERT_EQ(state(bob), "CallState.ringing");
    try {
        // The failure inside answer() comes out of runTask as an exception; getting past this line
        // means that the call was answered.
        test::runTask(bob.engine->answer(), &time.clock);
        FAIL() << "answered without a microphone";
    } catch (const CallException& e) {
        EXPECT_EQ(e.message(), "Microphone permission denied.");
    }
    // Carries bob's refusal with its reason across, so that alice's end can be checked as well.
    pass(200);
    EXPECT_EQ(endReason(bob), CallEndReason::permissionDenied);
    EXPECT_EQ(endReason(alice), CallEndReason::permissionDenied) << "not a plain decline";
    EXPECT_EQ(rows[call.id]["status"], "declined");
    EXPECT_EQ(rows[call.id]["end_reason"], "permission_denied");
    // The history text goes by the status and reads as a decline; the microphone shows in the end
    // reason alone.
    EXPECT_EQ(alice.records, (QList<QStringList>{{call.id, "declined", "Voice call declined"}}));
}

}  // namespace
