// The echo a call's microphone sends back: the far end's voice (pink noise) plays through
// the speaker (the echo canceller's probe) and comes back into the microphone at half its
// level; the bench measures the level of what the microphone sends on, through the call's
// own processing and, in the same run, through nothing, and prints the ratio.
//   bench_call_echo_bench [seconds]

#include "velm_chat/services/call/gst_call_peer_connection.h"

#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

using namespace velm::chat;

namespace {

// Sums the squares of the 16-bit samples the microphone sends after the first two seconds,
// which the canceller takes to learn the echo's path.
struct Level {
    std::mutex mutex;
    double squares = 0;
    qint64 samples = 0;
    qint64 seen = 0;
    static constexpr qint64 kSettleSamples = 2 * 48000;
};

void onHandoff(GstElement*, GstBuffer* buffer, GstPad*, gpointer data) {
    auto* level = static_cast<Level*>(data);
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
    const auto* pcm = reinterpret_cast<const gint16*>(map.data);
    const qint64 n = qint64(map.size / sizeof(gint16));
    std::lock_guard lock(level->mutex);
    for (qint64 i = 0; i < n; ++i) {
        if (level->seen++ < Level::kSettleSamples) continue;
        const double v = pcm[i] / 32768.0;
        level->squares += v * v;
        ++level->samples;
    }
    gst_buffer_unmap(buffer, &map);
}

// The RMS level in dBFS of what leaves the microphone, with the call's processing or without.
double sentLevelDb(bool processed, int seconds) {
    const QByteArray probe = processed ? "benchprobe" : "";
    const QByteArray near = processed ? GstCallPeerConnection::voiceProcessing(probe) : QByteArray("identity");
    const QByteArray description =
        "audiotestsrc is-live=true wave=pink-noise volume=0.4 samplesperbuffer=480 num-buffers=" +
        QByteArray::number(seconds * 100) +
        " ! audio/x-raw,format=S16LE,rate=48000,channels=1 ! tee name=far "
        "far. ! queue ! " + (processed ? "webrtcechoprobe name=" + probe + " ! " : QByteArray()) +
        "fakesink sync=true "
        "far. ! queue ! volume volume=0.5 ! audioconvert ! audioresample ! " + near +
        " ! audioconvert ! audio/x-raw,format=S16LE,rate=48000,channels=1 ! fakesink name=sent signal-handoffs=true sync=true";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.constData(), &error);
    if (error) {
        std::fprintf(stderr, "cannot build the pipeline: %s\n", error->message);
        std::exit(1);
    }
    Level level;
    GstElement* sent = gst_bin_get_by_name(GST_BIN(pipeline), "sent");
    g_signal_connect(sent, "handoff", G_CALLBACK(onHandoff), &level);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* end = gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (end && GST_MESSAGE_TYPE(end) == GST_MESSAGE_ERROR) {
        GError* e = nullptr;
        gst_message_parse_error(end, &e, nullptr);
        std::fprintf(stderr, "pipeline error: %s\n", e ? e->message : "?");
        std::exit(1);
    }
    if (end) gst_message_unref(end);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sent);
    gst_object_unref(pipeline);
    std::lock_guard lock(level.mutex);
    const double rms = level.samples ? std::sqrt(level.squares / double(level.samples)) : 0;
    return rms > 0 ? 20 * std::log10(rms) : -120;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(4, std::atoi(argv[1])) : 10;
    gst_init(nullptr, nullptr);
    if (!gst_element_factory_find("webrtcdsp")) {
        std::fprintf(stderr, "no webrtcdsp on this machine (gstreamer1.0-plugins-bad)\n");
        return 1;
    }
    const double raw = sentLevelDb(false, seconds);
    const double processed = sentLevelDb(true, seconds);
    std::printf("%-58s %10s %10s %9s\n", "echo sent back, speaker into microphone", "call dBFS", "raw dBFS", "ratio");
    std::printf("%-58s %10.1f %10.1f %8.1f dB\n", "after 2 s of learning", processed, raw, processed - raw);
    std::printf("seconds: %d\n", seconds);
    return 0;
}
