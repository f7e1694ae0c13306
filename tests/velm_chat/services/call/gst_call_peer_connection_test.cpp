#include "velm_chat/services/call/gst_call_peer_connection.h"
#include "velm_chat/services/call/default_peer_connection.h"
#include "velm_chat/services/call/inbound_audio_watch.h"

#include "tests/support/event_wait.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <QJsonObject>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <memory>
#include <stdexcept>
#include <vector>

using namespace velm;
using namespace velm::chat;
using velm::test::PendingTask;
using velm::test::waitUntil;

namespace {

const CallAudioDevices kTestAudio{"audiotestsrc", "fakesink"};

template <typename T>
T await(QCoro::Task<T> task, int maxMs = 10000) {
    PendingTask<T> pending(std::move(task));
    if (!pending.wait(maxMs)) throw std::runtime_error("the step did not finish");
    return pending.value();
}

std::string errorOf(QCoro::Task<> task) {
    try {
        await(std::move(task));
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

// One side of a call: its connection, the candidates it gathered and what it measured.
struct Side {
    Side() : pc(std::make_unique<GstCallPeerConnection>(kTestAudio)) {
        QObject::connect(pc.get(), &CallPeerConnection::localCandidate, [this](const IceCandidate& c) { gathered << c; });
        QObject::connect(pc.get(), &CallPeerConnection::connectionStateChanged,
                         [this](PeerConnectionState s) { state = s; });
        QObject::connect(pc.get(), &CallPeerConnection::iceConnectionStateChanged,
                         [this](IceConnectionState s) { iceStates << s; });
        QObject::connect(pc.get(), &CallPeerConnection::audioBytesSampled, [this](qint64 in, qint64 out) {
            inbound << in;
            outbound << out;
        });
    }
    std::unique_ptr<GstCallPeerConnection> pc;
    QList<IceCandidate> gathered;
    int handedOver = 0;
    PeerConnectionState state = PeerConnectionState::newState;
    QList<IceConnectionState> iceStates;
    QList<qint64> inbound, outbound;
};

// Hands each side's new candidates to the other once its remote description is set.
void exchangeCandidates(Side& from, Side& to) {
    while (from.handedOver < from.gathered.size()) await(to.pc->addRemoteCandidate(from.gathered.at(from.handedOver++)));
}

}  // namespace

// The program starts without GStreamer: a connection opens it when it first initializes
// (the first call placed or answered), not when it is made or the program starts. First in
// the file, so that a run of the suite alone meets GStreamer unopened.
TEST(GstCallPeerConnection, GStreamerIsOpenedByTheFirstInitializedConnection) {
    // Already open: by an earlier connection of this process, which initialized it too, or
    // by the loader at the start, which did not.
    if (void* open = dlopen("libgstreamer-1.0.so.0", RTLD_NOW | RTLD_NOLOAD)) {
        auto* initialized = reinterpret_cast<int (*)()>(dlsym(open, "gst_is_initialized"));
        const bool byAConnection = initialized && initialized();
        dlclose(open);
        ASSERT_TRUE(byAConnection) << "GStreamer was loaded with the program";
        GTEST_SKIP() << "an earlier connection of this process opened GStreamer";
    }
    const auto mapped = [] {
        void* open = dlopen("libgstreamer-1.0.so.0", RTLD_NOW | RTLD_NOLOAD);
        if (open) dlclose(open);
        return open != nullptr;
    };
    auto pc = std::make_unique<GstCallPeerConnection>(kTestAudio);
    EXPECT_FALSE(mapped());
    await(pc->initialize({}));
    EXPECT_TRUE(mapped());
    EXPECT_EQ(pc->signalingState(), QStringLiteral("stable"));
}

// Media needs wall time: ICE checks, the DTLS handshake and RTP run on GStreamer's threads
// against the real clock. Only the 2 s statistics timer is on the fake clock, advanced by
// hand once media flows, so the test waits for connection and not for sampling.
// Then a restart renews the ICE credentials of both sides: the caller's offer and the
// callee's answer carry new ones, each agent checks the path again with them (a wrong pair
// of credentials fails every check), both sides send their candidates again, and the audio
// goes on over the same connections.
TEST(GstCallPeerConnection, TwoConnectionsOnLoopbackConnectCarryAudioBothWaysAndRestartIce) {
    test::FakeClockScope time;
    test::LogCapture logs;
    Side caller, callee;
    await(caller.pc->initialize({}));
    await(callee.pc->initialize({}));

    const SessionDescription offer = await(caller.pc->createOffer());
    EXPECT_EQ(offer.type, "offer");
    EXPECT_TRUE(offer.sdp.contains("OPUS", Qt::CaseInsensitive)) << offer.sdp.toStdString();
    EXPECT_TRUE(offer.sdp.contains("a=fingerprint:")) << "DTLS-SRTP";
    EXPECT_EQ(caller.pc->signalingState(), "have-local-offer");
    await(callee.pc->setRemoteDescription(offer));
    const SessionDescription answer = await(callee.pc->createAnswer());
    EXPECT_EQ(answer.type, "answer");
    await(caller.pc->setRemoteDescription(answer));
    EXPECT_EQ(caller.pc->signalingState(), "stable");

    const auto iceDone = [](const Side& side) {
        return !side.iceStates.isEmpty() &&
            (side.iceStates.last() == IceConnectionState::connected || side.iceStates.last() == IceConnectionState::completed);
    };
    const auto bothConnected = [&] {
        exchangeCandidates(caller, callee);
        exchangeCandidates(callee, caller);
        return caller.state == PeerConnectionState::connected && callee.state == PeerConnectionState::connected &&
            iceDone(caller) && iceDone(callee);
    };
    ASSERT_TRUE(waitUntil(bothConnected, 10000)) << "caller " << int(caller.state) << ", callee " << int(callee.state);
    const QStringList offeredMids = GstCallPeerConnection::midsOf(offer.sdp);
    ASSERT_FALSE(offeredMids.isEmpty());
    for (const auto& c : caller.gathered + callee.gathered) {
        EXPECT_FALSE(GstCallPeerConnection::isUnreachableCandidate(c.candidate)) << c.candidate.toStdString();
        EXPECT_EQ(c.sdpMid, offeredMids.value(c.sdpMLineIndex.value_or(-1))) << "names its m-line";
    }

    // Two samples 2 s apart on the project's clock, with real time for RTP in between.
    auto sample = [&](int count) {
        time.clock.advance(GstCallPeerConnection::kStatsIntervalMs);
        return waitUntil([&] { return caller.inbound.size() >= count && callee.inbound.size() >= count; }, 5000);
    };
    waitUntil([] { return false; }, 400);
    ASSERT_TRUE(sample(1));
    waitUntil([] { return false; }, 400);
    ASSERT_TRUE(sample(2));
    for (Side* side : {&caller, &callee}) {
        EXPECT_TRUE(side->pc->cancelsEcho()) << "the microphone's echo canceller hears the speaker's audio";
        EXPECT_GT(side->inbound.at(1), side->inbound.at(0)) << "received audio grows";
        EXPECT_GT(side->outbound.at(1), side->outbound.at(0)) << "sent audio grows";
        EXPECT_GT(side->inbound.at(0), 0);
    }

    const int callerGathered = caller.gathered.size();
    const int calleeGathered = callee.gathered.size();
    caller.iceStates.clear();
    callee.iceStates.clear();
    const SessionDescription restart = await(caller.pc->restartIce());
    EXPECT_EQ(restart.type, "offer");
    EXPECT_NE(GstCallPeerConnection::ufragOf(restart.sdp), GstCallPeerConnection::ufragOf(offer.sdp));
    EXPECT_NE(GstCallPeerConnection::icePwdOf(restart.sdp), GstCallPeerConnection::icePwdOf(offer.sdp));
    EXPECT_EQ(GstCallPeerConnection::ufragOf(restart.sdp).size(), 32);
    await(callee.pc->setRemoteDescription(restart));
    const SessionDescription renewed = await(callee.pc->createAnswer());
    EXPECT_NE(GstCallPeerConnection::ufragOf(renewed.sdp), GstCallPeerConnection::ufragOf(answer.sdp));
    EXPECT_NE(GstCallPeerConnection::icePwdOf(renewed.sdp), GstCallPeerConnection::icePwdOf(answer.sdp));
    await(caller.pc->setRemoteDescription(renewed));
    EXPECT_EQ(caller.pc->signalingState(), "stable");
    ASSERT_TRUE(waitUntil(bothConnected, 10000)) << "caller " << int(caller.state) << ", callee " << int(callee.state);
    for (Side* side : {&caller, &callee}) {
        EXPECT_TRUE(side->iceStates.contains(IceConnectionState::checking)) << "the agent checked the path again";
    }
    EXPECT_EQ(caller.gathered.size(), 2 * callerGathered) << "the caller's candidates again, once the answer is in";
    EXPECT_EQ(callee.gathered.size(), 2 * calleeGathered) << "the callee's candidates again, after its answer";
    EXPECT_TRUE(logs.contains("WEBRTC: the peer restarted ICE (ufrag=" + GstCallPeerConnection::ufragOf(restart.sdp) + ")"));
    EXPECT_TRUE(logs.contains("WEBRTC: ICE restart offer created (ufrag=" + GstCallPeerConnection::ufragOf(restart.sdp) + ")"));
    EXPECT_FALSE(logs.contains("restartIce() API failed"));
    waitUntil([] { return false; }, 400);
    ASSERT_TRUE(sample(3));
    for (Side* side : {&caller, &callee}) EXPECT_GT(side->inbound.at(2), side->inbound.at(1)) << "received audio goes on";

    caller.pc->setMicMuted(true);
    caller.pc->dispose();
    caller.pc->dispose();
    EXPECT_FALSE(caller.pc->signalingState());
    callee.pc.reset();
    EXPECT_TRUE(logs.contains("WEBRTC: connectionState connecting → connected"));
}

TEST(GstCallPeerConnection, NewIceCredentialsReplaceEveryMediasOwnAndNothingElse) {
    const GstCallPeerConnection::IceCredentials fresh{"NewUfrag", "NewPassword"};
    struct Case {
        const char* name;
        QString sdp;
        QString expected;
    };
    const Case cases[] = {
        {"each m-line's, with CRLF kept",
         "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=ice-ufrag:old1\r\na=ice-pwd:oldpwd1\r\na=mid:audio0\r\n"
         "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=ice-ufrag:old2\r\na=ice-pwd:oldpwd2\r\n",
         "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=ice-ufrag:NewUfrag\r\na=ice-pwd:NewPassword\r\na=mid:audio0\r\n"
         "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=ice-ufrag:NewUfrag\r\na=ice-pwd:NewPassword\r\n"},
        {"bare line feeds", "a=ice-ufrag:x\na=ice-pwd:y\na=ice-options:trickle",
         "a=ice-ufrag:NewUfrag\na=ice-pwd:NewPassword\na=ice-options:trickle"},
        {"no credentials: unchanged", "v=0\r\na=ice-options:trickle\r\n", "v=0\r\na=ice-options:trickle\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GstCallPeerConnection::withIceCredentials(c.sdp, fresh), c.expected) << c.name;
    }
    const auto a = GstCallPeerConnection::freshIceCredentials();
    const auto b = GstCallPeerConnection::freshIceCredentials();
    EXPECT_NE(a.ufrag, b.ufrag);
    EXPECT_NE(a.pwd, a.ufrag);
    static const QRegularExpression iceChars(QStringLiteral("^[A-Za-z0-9+/]{32}$"));
    for (const QString& text : {a.ufrag, a.pwd, b.ufrag, b.pwd}) EXPECT_TRUE(iceChars.match(text).hasMatch()) << text.toStdString();
    EXPECT_EQ(GstCallPeerConnection::icePwdOf("a=ice-ufrag:u\r\na=ice-pwd: p1 \r\n"), "p1");
    EXPECT_EQ(GstCallPeerConnection::icePwdOf("v=0\r\n"), "?");
}

// What a connected path that stops carrying audio reports, sample by sample (2 s apart).
TEST(GstCallPeerConnection, AConnectedPathWithoutAudioReportsDisconnectedThenFailed) {
    using S = PeerConnectionState;
    struct Step {
        std::optional<S> agent;  // the ICE agent's own report before the sample
        qint64 inbound;
        std::optional<S> reported;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"audio stops: disconnected after 4 s, failed after 10 s",
         {{S::connected, 100, {}}, {{}, 200, {}}, {{}, 200, {}}, {{}, 200, S::disconnected}, {{}, 200, {}}, {{}, 200, {}},
          {{}, 200, S::failed}, {{}, 200, {}}}},
        {"audio comes back: connected again, and the count starts over",
         {{S::connected, 100, {}}, {{}, 100, {}}, {{}, 100, S::disconnected}, {{}, 180, S::connected}, {{}, 180, {}},
          {{}, 180, S::disconnected}}},
        {"one silent sample is no loss", {{S::connected, 100, {}}, {{}, 100, {}}, {{}, 150, {}}, {{}, 150, {}}}},
        {"nothing heard yet: no report", {{S::connected, 0, {}}, {{}, 0, {}}, {{}, 0, {}}, {{}, 0, {}}, {{}, 0, {}}, {{}, 0, {}}}},
        {"silence before the agent connects counts for nothing",
         {{S::connecting, 100, {}}, {{}, 100, {}}, {{}, 100, {}}, {S::connected, 150, {}}, {{}, 150, {}},
          {{}, 150, S::disconnected}}},
        {"the agent's own report overrides and restarts the count",
         {{S::connected, 100, {}}, {{}, 100, {}}, {{}, 100, S::disconnected}, {S::connected, 100, {}},
          {{}, 100, S::disconnected}, {S::failed, 100, {}}, {{}, 100, {}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InboundAudioWatch watch;
        int n = 0;
        for (const auto& step : c.steps) {
            if (step.agent) watch.agentReported(*step.agent);
            const std::optional<S> reported = watch.sampled(step.inbound);
            EXPECT_EQ(reported ? int(*reported) : -1, step.reported ? int(*step.reported) : -1) << "sample " << n;
            ++n;
        }
    }
}

TEST(GstCallPeerConnection, RefusesBadRemoteDescriptionsWithAClearError) {
    test::LogCapture logs;
    GstCallPeerConnection pc(kTestAudio);
    await(pc.initialize({}));
    const struct {
        const char* name;
        SessionDescription description;
        const char* error;
    } cases[] = {
        {"not SDP", {"hello", "offer"}, "setRemoteDescription: the remote offer is not a session description with media"},
        {"no media", {"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n", "offer"},
         "setRemoteDescription: the remote offer is not a session description with media"},
        {"unknown type", {"v=0\r\n", "pranswer"}, "setRemoteDescription: unknown description type"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf(pc.setRemoteDescription(c.description)), c.error) << c.name;
    }
    // Well-formed, but an answer to an offer nobody made: the connection itself refuses it.
    GstCallPeerConnection other(kTestAudio);
    await(other.initialize({}));
    const SessionDescription offer = await(other.createOffer());
    const std::string refused = errorOf(pc.setRemoteDescription({offer.sdp, "answer"}));
    EXPECT_EQ(refused.rfind("setRemoteDescription failed: ", 0), 0u) << refused;
    EXPECT_EQ(pc.signalingState(), "stable");
}

TEST(GstCallPeerConnection, MisuseAndDisposalMidNegotiation) {
    test::LogCapture logs;
    auto pc = std::make_unique<GstCallPeerConnection>(kTestAudio);
    try {
        await(pc->createOffer());
        ADD_FAILURE() << "an offer before initialize";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "WebRTCPeerConnection not initialized");
    }
    await(pc->initialize({}));
    EXPECT_EQ(errorOf(pc->initialize({})), "WebRTCPeerConnection already initialized");

    // The offer is under way on GStreamer's thread when the connection goes away; its
    // awaiter hears of it on a later turn, after the object is gone.
    PendingTask<SessionDescription> offer(pc->createOffer());
    pc->dispose();
    pc->dispose();
    EXPECT_EQ(errorOf(pc->addRemoteCandidate({"candidate:1 1 UDP 1 192.0.2.1 9 typ host", {}, 0})),
              "WebRTCPeerConnection already disposed");
    pc.reset();
    ASSERT_TRUE(offer.wait(5000));
    try {
        offer.value();
        ADD_FAILURE() << "an offer after dispose";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "WebRTCPeerConnection already disposed");
    }
}

TEST(GstCallPeerConnection, CandidatesThatCanNeverCarryMediaAreDropped) {
    const struct {
        const char* address;
        bool unreachable;
    } cases[] = {
        {"127.0.0.1", true},   {"0.0.0.0", true},     {"::1", true},         {"::", true},
        {"fec0::1", true},     {"FEFF::2", true},     {"fe80::1", false},    {"fec::1", false},
        {"192.168.1.2", false}, {"10.0.0.1", false}, {"host.example", false},
    };
    for (const auto& c : cases) {
        const QString line = QString("candidate:1 1 UDP 2122260223 %1 54321 typ host").arg(c.address);
        EXPECT_EQ(GstCallPeerConnection::isUnreachableCandidate(line), c.unreachable) << c.address;
    }
    EXPECT_FALSE(GstCallPeerConnection::isUnreachableCandidate("candidate:1 1 UDP 127.0.0.1"));
    EXPECT_EQ(GstCallPeerConnection::ufragOf("v=0\r\na=ice-ufrag: abcd \r\na=ice-pwd:x\r\n"), "abcd");
    EXPECT_EQ(GstCallPeerConnection::ufragOf("v=0\r\n"), "?");
}

TEST(GstCallPeerConnection, IceServersBecomeWebrtcbinServerTexts) {
    const QJsonArray servers{
        QJsonObject{{"urls", "stun:stun.example:80"}},
        QJsonObject{{"urls", "turn:turn.example:80"}, {"username", "u@1"}, {"credential", "p:w/d"}},
        QJsonObject{{"urls", "turns:turn.example:443?transport=tcp"}, {"username", "u"}, {"credential", "c"}},
        QJsonObject{{"urls", "turn:turn.example:80"}},  // no credentials
        QJsonObject{{"urls", "turn:evil.example:80 ! fakesink"}, {"username", "u"}, {"credential", "c"}},
    };
    const GstIceServers gst = GstIceServers::fromJson(servers);
    EXPECT_EQ(gst.stunServer, "stun://stun.example:80");
    EXPECT_EQ(gst.turnServers,
              (QStringList{"turn://u%401:p%3Aw%2Fd@turn.example:80", "turns://u:c@turn.example:443?transport=tcp"}));
}

// A call opens the sound server's microphone and speaker, or nothing: a tone never takes
// the microphone's place unless a run asks for it.
TEST(GstCallPeerConnection, ACallOpensTheSoundServersMicrophoneAndSpeakerOrNothing) {
    struct Case {
        bool microphone, speaker, devices;
    };
    for (const Case& c : {Case{true, true, true}, Case{false, true, false}, Case{true, false, false}, Case{false, false, false}}) {
        SCOPED_TRACE(::testing::Message() << "microphone " << c.microphone << ", speaker " << c.speaker);
        const std::optional<CallAudioDevices> picked = CallAudioDevices::pick(c.microphone, c.speaker);
        ASSERT_EQ(picked.has_value(), c.devices);
        if (picked) {
            EXPECT_EQ(picked->source, "pulsesrc");
            EXPECT_EQ(picked->sink, "autoaudiosink");
        }
    }

    test::TempDir dir;
    test::LogCapture logs;
    const QByteArray server = qgetenv("PULSE_SERVER");
    const QByteArray setting = qgetenv("VELM_CALL_AUDIO");
    const std::shared_ptr<void> restore(nullptr, [&](void*) {
        qputenv("PULSE_SERVER", server);
        if (server.isEmpty()) qunsetenv("PULSE_SERVER");
        qputenv("VELM_CALL_AUDIO", setting);
        if (setting.isEmpty()) qunsetenv("VELM_CALL_AUDIO");
    });
    // No sound server answers: no devices, the check before a call says so, and a
    // connection refuses to start.
    qputenv("PULSE_SERVER", ("unix:" + dir.path() + "/no-server").toUtf8());
    qunsetenv("VELM_CALL_AUDIO");
    EXPECT_FALSE(CallAudioDevices::choose());
    EXPECT_TRUE(logs.contains("WEBRTC: no call audio: the sound server's microphone does not open"));
    EXPECT_FALSE(await(defaultCallAudioOpens()));
    GstCallPeerConnection pc;
    EXPECT_EQ(errorOf(pc.initialize({})), "no microphone and speaker to open for the call");

    qputenv("VELM_CALL_AUDIO", "test");
    const std::optional<CallAudioDevices> asked = CallAudioDevices::choose();
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->source, "audiotestsrc");
    EXPECT_EQ(asked->sink, "fakesink");
}
