// From the caller's offer to both sides connected, on loopback: two of the program's call
// connections (GstCallPeerConnection, candidates handed over through the event loop as the
// signalling does), beside two raw webrtcbin pipelines of the same elements that hand
// descriptions and candidates straight across on GStreamer's threads.
// Then, in a network namespace of its own (unshare -rn), a connected call of two engines
// whose addresses change under it: the time from the change to both sides connected again.
//   bench_call_connect_bench [runs]

#include "velm_chat/services/call/gst_call_peer_connection.h"

#include "tests/support/event_wait.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_chat/services/call/call_engine_pair.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

using namespace velm;
using namespace velm::chat;

namespace {

// A generated signal stands in for the input and a sink that discards everything for the output,
// so no sound hardware is needed.
const CallAudioDevices kTestAudio{"audiotestsrc", "fakesink"};
// Bounds each awaited step and each wait for the connection separately, so a whole run may take
// longer than this.
constexpr int kTimeoutMs = 15000;

// Turns a coroutine into a blocking step, so the handshake below reads top to bottom. A step that
// outlasts kTimeoutMs throws, and nothing in this program catches it, so the run ends there.
template <typename T>
T await(QCoro::Task<T> task) {
    test::PendingTask<T> pending(std::move(task));
    if (!pending.wait(kTimeoutMs)) throw std::runtime_error("a step did not finish");
    return pending.value();
}

// One end of the project's call. The entries of gathered below index handed have already gone to
// the other end; the rest are waiting.
struct Side {
    std::unique_ptr<GstCallPeerConnection> pc = std::make_unique<GstCallPeerConnection>(kTestAudio);
    QList<IceCandidate> gathered;
    int handed = 0;
    bool connected = false;
};

// The project's connections; the connections are made before the clock starts, as the
// engine makes its own before it places the call.
double projectMs() {
    Side a, b;
    // The handlers are attached before initialize, so no candidate or state change can slip by
    // unseen. They capture both sides by reference and therefore must not outlive this function.
    QObject::connect(a.pc.get(), &CallPeerConnection::localCandidate, [&](const IceCandidate& c) { a.gathered << c; });
    QObject::connect(b.pc.get(), &CallPeerConnection::localCandidate, [&](const IceCandidate& c) { b.gathered << c; });
    // Follows the state rather than latching it: a side that connects and then drops counts as not
    // connected again.
    QObject::connect(a.pc.get(), &CallPeerConnection::connectionStateChanged,
                     [&](PeerConnectionState s) { a.connected = s == PeerConnectionState::connected; });
    QObject::connect(b.pc.get(), &CallPeerConnection::connectionStateChanged,
                     [&](PeerConnectionState s) { b.connected = s == PeerConnectionState::connected; });
    await(a.pc->initialize({}));
    await(b.pc->initialize({}));
    QElapsedTimer t;
    t.start();
    // Each step needs the result of the one before: the answer can only be made once b holds the
    // offer. Candidates that turn up meanwhile just collect in gathered.
    const SessionDescription offer = await(a.pc->createOffer());
    await(b.pc->setRemoteDescription(offer));
    const SessionDescription answer = await(b.pc->createAnswer());
    await(a.pc->setRemoteDescription(answer));
    // Candidates are first handed over here, when both sides already have their remote
    // description. The size is read again on every turn because an await may let more arrive: with
    // three gathered and handed at 1, entries 1 and 2 go across and the loop stops at 3.
    const bool ok = test::waitUntil(
        [&] {
            while (a.handed < a.gathered.size()) await(b.pc->addRemoteCandidate(a.gathered.at(a.handed++)));
            while (b.handed < b.gathered.size()) await(a.pc->addRemoteCandidate(b.gathered.at(b.handed++)));
            return a.connected && b.connected;
        },
        kTimeoutMs);
    const double ms = t.nsecsElapsed() / 1e6;
    if (!ok) throw std::runtime_error("the project's connections did not connect");
    return ms;
}

// The raw pair: one pipeline each, everything on GStreamer's threads.
struct Raw {
    // The pipeline and webrtc references are owned and released at the end of rawMs; peer, mutex
    // and changed point at locals of rawMs. The connected flag is written on GStreamer's threads,
    // so it is read and written under the mutex.
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    Raw* peer = nullptr;
    std::mutex* mutex = nullptr;
    std::condition_variable* changed = nullptr;
    bool connected = false;
};

// Gives an incoming stream somewhere to go. The signal also fires for the sink pads that carry
// outgoing audio, hence the direction check. TRUE makes the parser expose the queue's open input
// as a pad of the bin, which is the "sink" fetched below.
void rawPadAdded(GstElement*, GstPad* pad, gpointer data) {
    auto* raw = static_cast<Raw*>(data);
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstElement* play = gst_parse_bin_from_description(
        "queue ! rtpopusdepay ! opusdec ! audioconvert ! audioresample ! fakesink sync=false async=false", TRUE, nullptr);
    gst_bin_add(GST_BIN(raw->pipeline), play);
    // The pipeline is already playing when the bin is added; without this the bin would stay
    // stopped and take no data.
    gst_element_sync_state_with_parent(play);
    GstPad* sink = gst_element_get_static_pad(play, "sink");
    gst_pad_link(pad, sink);
    gst_object_unref(sink);
}

// Reads peer without a lock. That holds because rawMs sets both peers before it applies the first
// local description, which is what starts the gathering of candidates.
void rawCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    auto* raw = static_cast<Raw*>(data);
    g_signal_emit_by_name(raw->peer->webrtc, "add-ice-candidate", mline, candidate);
}

// The notification carries no value, so the property is read back. Changing the flag under the
// mutex keeps the waiter in rawMs from missing it between its check and its sleep.
void rawState(GObject* object, GParamSpec*, gpointer data) {
    auto* raw = static_cast<Raw*>(data);
    GstWebRTCPeerConnectionState state;
    g_object_get(object, "connection-state", &state, nullptr);
    std::lock_guard lock(*raw->mutex);
    raw->connected = state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED;
    raw->changed->notify_all();
}

// Makes an offer or answer and applies it locally before returning, so the peer never gets one its
// maker has not set. The reply belongs to the promise, so the description is copied out before the
// promise is released; the caller frees that copy.
GstWebRTCSessionDescription* rawDescription(GstElement* webrtc, const char* action, const char* field) {
    GstPromise* made = gst_promise_new();
    g_signal_emit_by_name(webrtc, action, nullptr, made);
    gst_promise_wait(made);
    GstWebRTCSessionDescription* description = nullptr;
    gst_structure_get(gst_promise_get_reply(made), field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
    gst_promise_unref(made);
    GstPromise* set = gst_promise_new();
    g_signal_emit_by_name(webrtc, "set-local-description", description, set);
    gst_promise_wait(set);
    gst_promise_unref(set);
    return description;
}

// Blocks until the description is applied, since creating an answer depends on the remote offer
// being in place. The caller keeps ownership of the description.
void rawSetRemote(GstElement* webrtc, GstWebRTCSessionDescription* description) {
    GstPromise* set = gst_promise_new();
    g_signal_emit_by_name(webrtc, "set-remote-description", description, set);
    gst_promise_wait(set);
    gst_promise_unref(set);
}

double rawMs() {
    std::mutex mutex;
    std::condition_variable changed;
    Raw sides[2];
    for (Raw& r : sides) {
        // The caps after the payloader tell webrtcbin the codec, payload number and clock rate it
        // needs to describe the audio in its offer.
        r.pipeline = gst_parse_launch(
            "webrtcbin name=webrtc bundle-policy=max-bundle audiotestsrc is-live=true wave=sine ! volume ! audioconvert ! "
            "audioresample ! queue ! opusenc ! rtpopuspay pt=111 ! "
            "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000 ! webrtc.",
            nullptr);
        r.webrtc = gst_bin_get_by_name(GST_BIN(r.pipeline), "webrtc");
        r.mutex = &mutex;
        r.changed = &changed;
        g_signal_connect(r.webrtc, "on-ice-candidate", G_CALLBACK(rawCandidate), &r);
        g_signal_connect(r.webrtc, "notify::connection-state", G_CALLBACK(rawState), &r);
        g_signal_connect(r.webrtc, "pad-added", G_CALLBACK(rawPadAdded), &r);
        gst_element_set_state(r.pipeline, GST_STATE_PLAYING);
    }
    sides[0].peer = &sides[1];
    sides[1].peer = &sides[0];
    QElapsedTimer t;
    t.start();
    GstWebRTCSessionDescription* offer = rawDescription(sides[0].webrtc, "create-offer", "offer");
    rawSetRemote(sides[1].webrtc, offer);
    GstWebRTCSessionDescription* answer = rawDescription(sides[1].webrtc, "create-answer", "answer");
    rawSetRemote(sides[0].webrtc, answer);
    bool ok = false;
    {
        std::unique_lock lock(mutex);
        // The predicate is checked before sleeping, so a connection made before this point is not
        // lost. One deadline covers both sides.
        ok = changed.wait_for(lock, std::chrono::milliseconds(kTimeoutMs),
                              [&] { return sides[0].connected && sides[1].connected; });
    }
    const double ms = t.nsecsElapsed() / 1e6;
    gst_webrtc_session_description_free(offer);
    gst_webrtc_session_description_free(answer);
    // Stopping the pipelines ends their streaming threads before the mutex, condition variable and
    // sides those threads use go out of scope.
    for (Raw& r : sides) {
        gst_element_set_state(r.pipeline, GST_STATE_NULL);
        gst_object_unref(r.webrtc);
        gst_object_unref(r.pipeline);
    }
    // Thrown only after the teardown, so a failed run leaves no pipeline running.
    if (!ok) throw std::runtime_error("the raw pipelines did not connect");
    return ms;
}

// Set by printRecovery for the child process and tested in main; without it the child would repeat
// the loopback runs and start yet another child.
constexpr char kOwnNetworkEnv[] = "VELM_BENCH_OWN_NETWORK";

// One call of two engines, connected and carrying audio, whose two addresses are replaced:
// the milliseconds until both are connected again (not reconnecting) over new connections.
double recoveryMs(int run) {
    test::TempDir dir;  // the engines' folders, and the log's
    test::LogCapture logs;
    test::CallEnginePair pair;
    if (!pair.connectCall() || !pair.audioGrowsBothWays()) throw std::runtime_error("the call did not connect");
    QElapsedTimer t;
    t.start();
    // Run 0 moves to 10.92.1., run 1 to 10.92.2., so the prefix always differs from the 10.92.0.
    // that each run puts back at its end.
    if (const auto e = test::CallNetwork::useAddresses(QStringLiteral("10.92.%1.").arg(run + 1))) {
        throw std::runtime_error(e->toStdString());
    }
    // The old connections may still report connected just after the change. Requiring a second
    // connection on each side keeps that stale state from ending the measurement at once.
    const auto rebuilt = [&] {
        return pair.alice.pcs.size() > 1 && pair.bob.pcs.size() > 1 && test::CallEnginePair::connected(pair.alice) &&
            test::CallEnginePair::connected(pair.bob);
    };
    if (!pair.until(rebuilt, 40000)) throw std::runtime_error("the call did not come back");
    const double ms = t.nsecsElapsed() / 1e6;
    std::printf("  run %d: %.1f ms\n", run + 1, ms);
    if (qEnvironmentVariableIsSet("VELM_BENCH_RECOVERY_LOG")) {
        for (const QString& line : logs.lines()) {
            if (line.contains("CALL:") || line.contains("WEBRTC: connectionState") || line.contains("WEBRTC: the local") ||
                line.contains("WEBRTC: no ")) {
                std::printf("    %s\n", qPrintable(line));
            }
        }
    }
    // Checked after the time is taken, so it adds nothing to the result, yet a call that
    // reconnects silently still fails the run.
    if (!pair.audioGrowsBothWays()) throw std::runtime_error("no audio after the recovery");
    // Waits for both ends to drop the call, so that restoring the addresses does not set off
    // another recovery.
    test::PendingTask<void> hangingUp(pair.alice.engine->hangup());
    pair.until([&] { return hangingUp.done() && !pair.alice.engine->currentCall() && !pair.bob.engine->currentCall(); }, 5000);
    if (const auto e = test::CallNetwork::useAddresses(QStringLiteral("10.92.0."))) throw std::runtime_error(e->toStdString());
    return ms;
}

// Takes a copy, so the caller's order survives, and needs at least one value. Seven values give
// index 3; four give index 2, the higher of the middle two.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

// Inside the namespace: the network, then the recovery runs.
int recoveryMain(int runs) {
    if (const auto e = test::CallNetwork::make()) {
        std::fprintf(stderr, "%s\n", qPrintable(*e));
        return 1;
    }
    std::vector<double> recovery;
    for (int i = 0; i < runs; ++i) recovery.push_back(recoveryMs(i));
    std::printf("%-58s %10s\n", "network change → both connected again, loopback", "ms");
    std::printf("%-58s %10.1f\n", "median", median(recovery));
    std::printf("%-58s %10.1f\n", "fastest", *std::min_element(recovery.begin(), recovery.end()));
    std::printf("%-58s %10.1f\n", "slowest", *std::max_element(recovery.begin(), recovery.end()));
    std::printf("runs: %d\n", runs);
    return 0;
}

// The recovery runs in a user and network namespace of their own: this program again.
void printRecovery(int runs) {
    if (QStandardPaths::findExecutable("unshare").isEmpty()) {
        std::printf("network change: no unshare on this machine\n");
        return;
    }
    QProcess child;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(kOwnNetworkEnv, "1");
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    // The -r option maps the user to root inside the new namespace, which permits changing
    // addresses there, and -n keeps those changes off the machine's own network.
    child.start(QStringLiteral("unshare"), {"-rn", QCoreApplication::applicationFilePath(), QString::number(runs)});
    // Waits without a limit, as the default of 30 seconds could cut the runs short. A failure is
    // only printed; the loopback results stand.
    if (!child.waitForFinished(-1) || child.exitCode() != 0) std::printf("network change: the runs failed\n");
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Text that is not a number parses as 0 and is raised to 1, so median and the minimums always
    // have a value.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    if (qEnvironmentVariableIsSet(kOwnNetworkEnv)) return recoveryMain(runs);
    gst_init(nullptr, nullptr);
    (void)rawMs();  // warms the plugin registry and the first DTLS certificate for both
    (void)projectMs();
    std::vector<double> project, raw;
    for (int i = 0; i < runs; ++i) {  // interleaved, so load on the machine hits both alike
        project.push_back(projectMs());
        raw.push_back(rawMs());
    }
    std::printf("%-58s %10s %10s %9s\n", "offer → both connected, loopback", "project ms", "raw ms", "ratio");
    // A ratio above 1 means the project is slower: 120 ms against 100 ms prints 1.20x.
    std::printf("%-58s %10.1f %10.1f %8.2fx\n", "median", median(project), median(raw), median(project) / median(raw));
    std::printf("%-58s %10.1f %10.1f %8.2fx\n", "fastest", *std::min_element(project.begin(), project.end()),
                *std::min_element(raw.begin(), raw.end()),
                *std::min_element(project.begin(), project.end()) / *std::min_element(raw.begin(), raw.end()));
    std::printf("runs: %d\n", runs);
    // The child writes to the same output, so the table must leave this process's buffer first or
    // it could appear after the child's lines.
    std::fflush(stdout);
    printRecovery(runs);
    return 0;
}
