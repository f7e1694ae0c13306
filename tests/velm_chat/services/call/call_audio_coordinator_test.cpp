/*
 * Drives a CallAudioCoordinator through call states and playback changes and checks what it does
 * to the playing item. The fixture registers a fake source with the media bridge and emits
 * callChanged on a CallService by hand, so the states arrive without a call being placed. The
 * source counts pauses and resumes, and the captured log shows the decision taken. An item paused
 * for a call is resumed once at its end, provided it is still the same paused item.
 */
#include "velm_chat/services/call/call_audio_coordinator.h"

#include "velm_chat/services/call/call_service.h"
#include "velm_chat/services/call/call_signaling_service.h"
#include "velm_chat/services/call/turn_credentials_service.h"
#include "velm_chat/services/media/media_session_bridge.h"

#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_chat/services/call/fake_call_transport.h"

#include <gtest/gtest.h>

namespace velm::chat {
namespace {

// A player the test starts and stops; pause and resume act at once.
class FakeSource final : public MediaPlaybackSource {
public:
    MediaPlaybackSnapshot snapshot() const override { return snap; }
    QCoro::Task<> pause() override {
        // The id is kept, so the item stays active but not playing; that is the state in which it
        // can be resumed after the call.
        ++pauses;
        set(snap.id, false);
        co_return;
    }
    QCoro::Task<> resume() override {
        ++resumes;
        set(snap.id, true);
        co_return;
    }
    QCoro::Task<> stop() override {
        set(std::nullopt, false);
        co_return;
    }
    MediaSourceKind kind() const override { return MediaSourceKind::voice; }
    void set(std::optional<QString> id, bool playing) {
        snap.id = id;
        snap.active = id.has_value();
        snap.playing = playing;
        Q_EMIT snapshotChanged(snap);
    }
    MediaPlaybackSnapshot snap;
    int pauses = 0, resumes = 0;
};

struct Coordinated : ::testing::Test {
    Coordinated() {
        bridge.registerSources({&source});
        coordinator.start(&engine);
    }
    // Every given state uses the id c1, so successive states read as one call, and no state means
    // no current call. The flush runs what the signal queued on the fake clock before the test
    // looks.
    void call(std::optional<CallState> state) {
        std::optional<Call> c;
        if (state) {
            c.emplace();
            c->id = "c1";
            c->state = *state;
        }
        Q_EMIT engine.callChanged(c);
        time.clock.flush();
    }

    test::TempDir dir;
    test::LogCapture logs;
    test::FakeClockScope time;
    CallSignalingService signaling{std::make_unique<test::FakeCallTransport>()};
    CallService engine{&signaling, CallBackend{},
                             std::make_shared<TurnCredentialsService>(
                                 []() -> QCoro::Task<QJsonArray> { co_return QJsonArray{}; }, std::nullopt),
                             [] { return std::unique_ptr<CallPeerConnection>(); }};
    FakeSource source;
    MediaSessionBridge bridge;
    // Declared last, so it is destroyed before the bridge and the engine it holds on to.
    CallAudioCoordinator coordinator{&bridge};
};

TEST_F(Coordinated, AVoiceNotePausesWhenACallRingsAndResumesOnceAfterIt) {
    source.set(QString("m1"), true);
    call(CallState::ringing);
    EXPECT_EQ(source.pauses, 1);
    EXPECT_TRUE(logs.contains("CALL_AUDIO_COORD: call live — pausing voice m1"));
    call(CallState::connecting);
    call(CallState::connected);
    // Connecting and connected belong to the call that already paused the note, so the count stays
    // at one.
    EXPECT_EQ(source.pauses, 1);
    call(CallState::ended);
    call(std::nullopt);
    EXPECT_EQ(source.resumes, 1);
    EXPECT_TRUE(source.snap.playing);
    EXPECT_TRUE(logs.contains("CALL_AUDIO_COORD: call ended — resuming m1"));
}

TEST_F(Coordinated, AnItemTheUserChangedOrResumedDuringTheCallIsLeftAlone) {
    struct Case {
        std::optional<QString> duringCall;
        bool playing;
    };
    // In turn: the user resumed m1, the user moved to m2, and nothing is loaded any more.
    for (const Case& c : {Case{QString("m1"), true}, Case{QString("m2"), false}, Case{std::nullopt, false}}) {
        source.resumes = 0;
        source.set(QString("m1"), true);
        call(CallState::ringing);
        source.set(c.duringCall, c.playing);
        call(CallState::ended);
        EXPECT_EQ(source.resumes, 0);
        EXPECT_TRUE(logs.contains("CALL_AUDIO_COORD: call ended — not resuming (item changed / already resumed / ended)"));
        call(std::nullopt);
    }
    // Nothing playing when the call came: nothing to resume.
    source.set(QString("m3"), false);
    call(CallState::ringing);
    call(std::nullopt);
    // The loop resets resumes but not pauses, so this is one pause for each of the three cases and
    // none for m3.
    EXPECT_EQ(source.pauses, 3);
    EXPECT_EQ(source.resumes, 0);
}

TEST(CallAudioCoordinator, WithoutAnEngineItStaysUnstarted) {
    test::TempDir dir;
    test::LogCapture logs;
    CallAudioCoordinator coordinator;
    coordinator.start(nullptr);
    EXPECT_FALSE(coordinator.started());
    EXPECT_TRUE(logs.contains("CALL_AUDIO_COORD: no call service yet — skipped start"));
}

}  // namespace
}  // namespace velm::chat
