/*
 * Carries a call's audio through a GStreamer pipeline: microphone, voice processing, Opus and
 * webrtcbin on the way out, and a playback chain built when the peer's stream arrives.
 * initialize() comes first; descriptions, candidates and restarts follow, and dispose() ends the
 * connection for good. GStreamer calls back on its own threads, so the handlers reach the
 * connection only through the locked Shared object, which queues their results onto the
 * connection's thread. Offers and answers run through a chain of promises that settles the
 * operation a coroutine awaits. A lost path is noticed from the agent's reports, silent audio
 * samples or a vanished local address.
 */
#include "velm_chat/services/call/gst_call_peer_connection.h"

#include "core/completer.h"
#include "velm_chat/services/call/gst_api.h"
#include "velm_chat/utils/logger.h"

#include <QHostAddress>
#include <QJsonObject>
#include <QMetaObject>
#include <QNetworkInterface>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUrl>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace velm::chat {

namespace {

// What the echo canceller and its probe take: 16-bit mono at 48 kHz.
constexpr const char* kProcessedFormat = "audio/x-raw,format=S16LE,rate=48000,channels=1";

constexpr auto kAlreadyInitialized = "WebRTCPeerConnection already initialized";
constexpr auto kAlreadyDisposed = "WebRTCPeerConnection already disposed";
constexpr auto kNotInitialized = "WebRTCPeerConnection not initialized";

// Both choose() and initialize() call this, since either may come first; the flag lets gst_init
// run a single time even when several threads arrive together.
void ensureGstInitialized() {
    static std::once_flag once;
    std::call_once(once, [] { gst::api().gst_init(nullptr, nullptr); });
}

// Takes a plain integer because the state is read through g_object_get into a gint. CLOSED and any
// value outside the listed ones both come out as "closed".
QString connectionStateName(int state) {
    switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return QStringLiteral("new");
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return QStringLiteral("connecting");
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return QStringLiteral("connected");
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return QStringLiteral("disconnected");
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return QStringLiteral("failed");
    default: return QStringLiteral("closed");
    }
}

QString iceStateName(int state) {
    switch (state) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW: return QStringLiteral("new");
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING: return QStringLiteral("checking");
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED: return QStringLiteral("connected");
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED: return QStringLiteral("completed");
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED: return QStringLiteral("failed");
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED: return QStringLiteral("disconnected");
    default: return QStringLiteral("closed");
    }
}

// Takes the word after " typ " for the log: "... 40000 typ host generation 0" gives "host". The
// marker is five characters long, hence the 5; when no space follows, the rest of the line is the
// type.
QString candidateType(const QString& line) {
    const int at = line.indexOf(QLatin1String(" typ "));
    if (at < 0) return QStringLiteral("?");
    const int start = at + 5;
    const int end = line.indexOf(QLatin1Char(' '), start);
    return line.mid(start, end < 0 ? -1 : end - start);
}

// A result that a GStreamer thread hands back; failed at dispose so that no awaiter hangs.
struct PendingOp {
    // Hides the result type, so that one list can hold description steps and remote-description
    // steps side by side and dispose() can fail them all alike.
    virtual ~PendingOp() = default;
    virtual void fail(std::exception_ptr error) = 0;
};
template <typename T>
struct Op final : PendingOp {
    core::Completer<T> done;
    void fail(std::exception_ptr error) override { done.fail(std::move(error)); }
};

// An empty string means success, so each failure must yield some text, even when GStreamer's own
// message is empty. The wait returns at once in the change callbacks, where the promise is already
// settled; a result other than REPLIED means that webrtcbin gave the request up.
QString promiseError(GstPromise* promise) {
    if (gst::api().gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
        return QStringLiteral("the connection was closed");
    }
    const GstStructure* reply = gst::api().gst_promise_get_reply(promise);
    if (!reply || !gst::api().gst_structure_has_field(reply, "error")) return {};
    GError* error = nullptr;
    gst::api().gst_structure_get(reply, "error", gst::api().g_error_get_type(), &error, nullptr);
    const QString text = error ? QString::fromUtf8(error->message) : QStringLiteral("unknown error");
    if (error) gst::api().g_error_free(error);
    return text.isEmpty() ? QStringLiteral("unknown error") : text;
}

}  // namespace

// What the GStreamer threads may reach: the connection while it is live, under a lock that
// dispose() takes to let go of it.
struct GstCallPeerConnection::Shared {
    // Guards every field here except pending. Hold it for as long as target or pipeline is in use,
    // not just while reading the pointer.
    std::mutex mutex;
    // Set by initialize() before any handler is connected, and null again from dispose() on.
    GstCallPeerConnection* target = nullptr;
    GstElement* pipeline = nullptr;  // not owned; valid while target is set
    QString sink;  // where each received stream plays
    QStringList mids;  // of the local description's m-lines, in order
    // The echo canceller's view of what the speaker plays; joins the first received stream.
    GstElement* probe = nullptr;  // not owned; valid while target is set
    // An element can sit in only one place of a pipeline, so once this is true any further
    // received stream plays straight to its own sink.
    bool probeJoined = false;
    std::vector<std::shared_ptr<PendingOp>> pending;  // the connection's thread only

    // Runs f on the connection's thread, unless it is disposed by then.
    void post(std::function<void(GstCallPeerConnection&)> f) {
        // The lock is held until the call is queued, so dispose() cannot let go of the target
        // between the test and the queueing. The target is also the context object, so Qt drops
        // the call if it is destroyed first. A call queued before dispose() can still run on an
        // object that outlives it, which is why onIceCandidate() and noteStateChange() test
        // disposed_ again.
        std::lock_guard lock(mutex);
        if (!target) return;
        GstCallPeerConnection* t = target;
        QMetaObject::invokeMethod(t, [t, f = std::move(f)] { f(*t); }, Qt::QueuedConnection);
    }

    void setMids(QStringList list) {
        std::lock_guard lock(mutex);
        mids = std::move(list);
    }
    // The mid is looked up here, on the GStreamer thread, against the description that is current
    // now. With mids ["0"], index 0 gives "0", while index 1, or an m-line that has no mid, gives
    // none.
    void iceCandidate(int index, QString line) {
        std::optional<QString> mid;
        {
            std::lock_guard lock(mutex);
            if (index >= 0 && index < mids.size() && !mids.at(index).isEmpty()) mid = mids.at(index);
        }
        // The lock above is released by now, and has to be: post() takes the same mutex, which is
        // not recursive.
        post([index, line, mid](GstCallPeerConnection& pc) { pc.onIceCandidate(index, line, mid); });
    }
    void stateChanged(bool ice, int state) {
        post([ice, state](GstCallPeerConnection& pc) {
            if (ice) {
                pc.onIceState(state);
            } else {
                pc.onConnectionState(state);
            }
        });
    }
    void statsSampled(bool ok, qint64 inbound, qint64 outbound) {
        post([ok, inbound, outbound](GstCallPeerConnection& pc) {
            // Cleared before ok is looked at: after a failed request sampleStats() would otherwise
            // wait forever for an answer and never ask again.
            pc.statsInFlight_ = false;
            if (!ok) return;
            Q_EMIT pc.audioBytesSampled(inbound, outbound);
            pc.onInboundSample(inbound);
        });
    }

    // Completes or fails op on the connection's thread, taking it off the pending list first so
    // that a later dispose() does not find it there. If the target is already gone, post() drops
    // the call, and the awaiter is failed by dispose(), which has taken the list.
    template <typename T>
    void settle(const std::shared_ptr<Op<T>>& op, std::function<void(Op<T>&)> f) {
        post([op, f = std::move(f)](GstCallPeerConnection& pc) {
            auto& list = pc.shared_->pending;
            std::erase(list, std::static_pointer_cast<PendingOp>(op));
            f(*op);
        });
    }
};

namespace {

using SharedPtr = std::shared_ptr<GstCallPeerConnection::Shared>;

// The same release in two signatures, one for a signal's closure and one for the bus handler. Each
// registration owns a heap copy of the shared pointer, so Shared lives for as long as GStreamer
// can still call that handler, even after the connection is deleted.
void releaseShared(gpointer data, GClosure*) { delete static_cast<SharedPtr*>(data); }
void releaseSharedNotify(gpointer data) { delete static_cast<SharedPtr*>(data); }
gpointer holdShared(const SharedPtr& shared) { return new SharedPtr(shared); }

// Travels through two promises: the one that creates the description and the one that sets it.
// Until the second promise exists, onDescriptionCreated() must delete the step on each early
// return; from then on the second promise's destroy function does it.
struct DescriptionStep {
    SharedPtr shared;
    std::shared_ptr<Op<SessionDescription>> op;
    GstElement* webrtc;  // a reference of its own
    bool offer;
    std::optional<GstCallPeerConnection::IceCredentials> credentials;  // put in place of webrtcbin's
    QString sdp;
    ~DescriptionStep() { gst::api().gst_object_unref(webrtc); }
};

// Does not free the step. The queued lambda holds only the error and its own share of op, so the
// caller may delete the step right after this returns.
void failDescription(DescriptionStep* step, QString error) {
    step->shared->settle<SessionDescription>(step->op, [error](Op<SessionDescription>& op) {
        op.done.fail(std::make_exception_ptr(std::runtime_error(error.toStdString())));
    });
}

void onLocalDescriptionSet(GstPromise* promise, gpointer data) {
    auto* step = static_cast<DescriptionStep*>(data);
    const QString error = promiseError(promise);
    gst::api().gst_mini_object_unref(GST_MINI_OBJECT_CAST(promise));
    if (!error.isEmpty()) {
        failDescription(step, QStringLiteral("setLocalDescription failed: ") + error);
        return;
    }
    // The text handed on is the one that was set, with any new ICE credentials written in. The
    // caller therefore receives a description that is already in force locally and has only to be
    // sent.
    const SessionDescription result{step->sdp, step->offer ? QStringLiteral("offer") : QStringLiteral("answer")};
    step->shared->settle<SessionDescription>(step->op, [result](Op<SessionDescription>& op) { op.done.complete(result); });
}

// Runs on a GStreamer thread when webrtcbin has made the offer or answer. It reads the text, swaps
// in new credentials for a restart, records the mids and then asks webrtcbin to set the result as
// the local description; onLocalDescriptionSet() finishes the operation.
void onDescriptionCreated(GstPromise* promise, gpointer data) {
    auto* step = static_cast<DescriptionStep*>(data);
    const QString error = promiseError(promise);
    if (!error.isEmpty()) {
        gst::api().gst_mini_object_unref(GST_MINI_OBJECT_CAST(promise));
        failDescription(step, (step->offer ? QStringLiteral("createOffer failed: ") : QStringLiteral("createAnswer failed: ")) +
                                  error);
        delete step;
        return;
    }
    GstWebRTCSessionDescription* description = nullptr;
    // For a boxed type the structure gives out a copy that belongs to the caller, so the promise
    // and its reply can be let go before the description is used.
    gst::api().gst_structure_get(gst::api().gst_promise_get_reply(promise), step->offer ? "offer" : "answer",
                                 gst::api().gst_webrtc_session_description_get_type(), &description, nullptr);
    gst::api().gst_mini_object_unref(GST_MINI_OBJECT_CAST(promise));
    if (!description) {
        failDescription(step, QStringLiteral("the connection made no description"));
        delete step;
        return;
    }
    gchar* text = gst::api().gst_sdp_message_as_text(description->sdp);
    step->sdp = QString::fromUtf8(text);
    gst::api().g_free(text);
    if (step->credentials) {
        // webrtcbin keeps the credentials of its first description: an ICE restart's new ones
        // are written in, and setting the description hands them to the ICE agent.
        step->sdp = GstCallPeerConnection::withIceCredentials(step->sdp, *step->credentials);
        // The byte array is a named variable because the parser gets a bare pointer and length
        // into it.
        const QByteArray rewritten = step->sdp.toUtf8();
        GstSDPMessage* sdp = nullptr;
        gst::api().gst_sdp_message_new(&sdp);
        if (gst::api().gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(rewritten.constData()),
                                                    guint(rewritten.size()), sdp) != GST_SDP_OK) {
            // No description has taken over the parsed message yet, so it is freed separately from
            // the one webrtcbin made.
            gst::api().gst_sdp_message_free(sdp);
            gst::api().gst_webrtc_session_description_free(description);
            failDescription(step, QStringLiteral("the description with new ICE credentials does not parse"));
            delete step;
            return;
        }
        gst::api().gst_webrtc_session_description_free(description);
        // The new description takes ownership of sdp; freeing the description later frees the
        // message as well.
        description = gst::api().gst_webrtc_session_description_new(
            step->offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
    }
    // Candidates gathered for this description name its m-lines.
    step->shared->setMids(GstCallPeerConnection::midsOf(step->sdp));
    // Copied out of the step now, because the step may be freed as soon as the signal below has
    // been emitted.
    GstElement* webrtc = step->webrtc;
    // The step now belongs to the second promise, which frees it.
    GstPromise* set = gst::api().gst_promise_new_with_change_func(
        onLocalDescriptionSet, step, [](gpointer d) { delete static_cast<DescriptionStep*>(d); });
    gst::api().g_signal_emit_by_name(webrtc, "set-local-description", description, set);
    gst::api().gst_webrtc_session_description_free(description);
}

// Freed by the destroy function that setRemoteDescription() gives the promise, so the handler
// below does not delete it.
struct RemoteStep {
    SharedPtr shared;
    std::shared_ptr<Op<void>> op;
};

void onRemoteDescriptionSet(GstPromise* promise, gpointer data) {
    auto* step = static_cast<RemoteStep*>(data);
    const QString error = promiseError(promise);
    gst::api().gst_mini_object_unref(GST_MINI_OBJECT_CAST(promise));
    step->shared->settle<void>(step->op, [error](Op<void>& op) {
        if (error.isEmpty()) {
            op.done.complete();
        } else {
            op.done.fail(std::make_exception_ptr(std::runtime_error(("setRemoteDescription failed: " + error).toStdString())));
        }
    });
}

struct StatsStep {
    SharedPtr shared;
};

// Called for each field of the stats reply, in which every report is a nested structure; other
// fields are skipped. It returns TRUE on each path because FALSE would end the walk early. Several
// streams add up: inbound reports of 1000 and 500 bytes leave 1500 in first, and sent bytes go to
// second.
gboolean sumStats(GQuark, const GValue* value, gpointer data) {
    auto* totals = static_cast<std::pair<quint64, quint64>*>(data);
    if (G_VALUE_TYPE(value) != gst::api().gst_structure_get_type()) return TRUE;
    const GstStructure* s = gst::api().gst_value_get_structure(value);
    GstWebRTCStatsType type;
    if (!gst::api().gst_structure_get(s, "type", gst::api().gst_webrtc_stats_type_get_type(), &type, nullptr)) return TRUE;
    guint64 bytes = 0;
    if (type == GST_WEBRTC_STATS_INBOUND_RTP && gst::api().gst_structure_get_uint64(s, "bytes-received", &bytes)) {
        totals->first += bytes;
    }
    if (type == GST_WEBRTC_STATS_OUTBOUND_RTP && gst::api().gst_structure_get_uint64(s, "bytes-sent", &bytes)) {
        totals->second += bytes;
    }
    return TRUE;
}

void onStats(GstPromise* promise, gpointer data) {
    auto* step = static_cast<StatsStep*>(data);
    std::pair<quint64, quint64> totals{0, 0};
    // A failed request is still passed on, with ok false, so that the connection learns that its
    // request is no longer in flight.
    bool ok =
        gst::api().gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED && gst::api().gst_promise_get_reply(promise);
    if (ok) gst::api().gst_structure_foreach(gst::api().gst_promise_get_reply(promise), sumStats, &totals);
    gst::api().gst_mini_object_unref(GST_MINI_OBJECT_CAST(promise));
    step->shared->statsSampled(ok, qint64(totals.first), qint64(totals.second));
}

void onIceCandidateSignal(GstElement*, guint mline, gchar* candidate, gpointer data) {
    // Copied at once: the character data belongs to the signal and must not be kept for the queued
    // call.
    const QString line = QString::fromUtf8(candidate);
    const int index = int(mline);
    (*static_cast<SharedPtr*>(data))->iceCandidate(index, line);
}

// Serves both state properties; the name of the property that changed tells them apart. The value
// is read now and may be newer than the change that raised the notification, so the same state can
// arrive twice; noteStateChange() filters repeats.
void onStateNotify(GObject* object, GParamSpec* property, gpointer data) {
    gint state = 0;
    gst::api().g_object_get(object, property->name, &state, nullptr);
    const bool ice = gst::api().g_strcmp0(property->name, "ice-connection-state") == 0;
    (*static_cast<SharedPtr*>(data))->stateChanged(ice, state);
}

// Builds the playback for a stream from the peer. Only webrtcbin's source pads carry received
// audio, and the microphone's sink pad is passed over. The lock is kept for the whole build, so
// dispose() cannot take the pipeline apart halfway through.
void onPadAdded(GstElement*, GstPad* pad, gpointer data) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    auto& shared = *static_cast<SharedPtr*>(data);
    std::lock_guard lock(shared->mutex);
    if (!shared->target || !shared->pipeline) return;
    const QByteArray sink =
        shared->sink == QLatin1String("fakesink") ? QByteArray("fakesink sync=false async=false") : QByteArray("autoaudiosink");
    // The speaker's audio passes the echo canceller's probe on its way out.
    const bool probed = shared->probe && !shared->probeJoined;
    // With the probe still free, the chain stops at a filter for the format the probe takes, and
    // the speaker becomes a second bin behind it: playback, probe, speaker. Otherwise the chain
    // ends in the sink itself.
    const QByteArray description = "queue ! rtpopusdepay ! opusdec ! audioconvert ! audioresample ! " +
        (probed ? "capsfilter caps=\"" + QByteArray(kProcessedFormat) + '"' : sink);
    GError* error = nullptr;
    // TRUE gives the bin outer pads for its unlinked ends. The "sink" pad fetched further down and
    // the links to the probe depend on that.
    GstElement* playback = gst::api().gst_parse_bin_from_description(description.constData(), TRUE, &error);
    if (!playback) {
        if (error) gst::api().g_error_free(error);
        return;
    }
    auto* pipeline = reinterpret_cast<GstBin*>(shared->pipeline);
    gst::api().gst_bin_add(pipeline, playback);
    if (probed) {
        const QByteArray tail = "audioconvert ! audioresample ! " + sink;
        GstElement* speaker = gst::api().gst_parse_bin_from_description(tail.constData(), TRUE, &error);
        if (!speaker) {
            if (error) gst::api().g_error_free(error);
            return;
        }
        // Set only once the speaker bin exists, since from here on the probe is in use.
        shared->probeJoined = true;
        // The pipeline takes a reference of its own here: initialize() has already sunk the
        // floating one, so probe_ stays valid until dispose().
        gst::api().gst_bin_add(pipeline, shared->probe);
        gst::api().gst_bin_add(pipeline, speaker);
        gst::api().gst_element_link(playback, shared->probe);
        gst::api().gst_element_link(shared->probe, speaker);
        // Elements added to a running pipeline do not follow its state by themselves. They are
        // started from the speaker backwards, so that each one is ready before the element in
        // front of it can push audio.
        gst::api().gst_element_sync_state_with_parent(speaker);
        gst::api().gst_element_sync_state_with_parent(shared->probe);
    }
    gst::api().gst_element_sync_state_with_parent(playback);
    GstPad* sinkPad = gst::api().gst_element_get_static_pad(playback, "sink");
    // Linked last: from this moment the peer's audio flows into the bin, which has been started by
    // now.
    gst::api().gst_pad_link(pad, sinkPad);
    gst::api().gst_object_unref(sinkPad);
    GstCallPeerConnection* t = shared->target;
    // Queued directly and not through post(), which would wait for the mutex that this function
    // already holds.
    QMetaObject::invokeMethod(t, [] { Logger::info(QStringLiteral("WEBRTC: remote track received (audio)")); },
                              Qt::QueuedConnection);
}

// A synchronous handler, called on whichever thread posts the message, so the logging is queued to
// the connection's thread. Errors and warnings are logged and change no state here. Dropping each
// message keeps it out of the bus's queue, which no code here reads.
GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer data) {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
        GError* error = nullptr;
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
            gst::api().gst_message_parse_error(message, &error, nullptr);
        } else {
            gst::api().gst_message_parse_warning(message, &error, nullptr);
        }
        const QString text = QString::fromUtf8(GST_OBJECT_NAME(GST_MESSAGE_SRC(message))) + QStringLiteral(": ") +
            (error ? QString::fromUtf8(error->message) : QString());
        if (error) gst::api().g_error_free(error);
        const bool fatal = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
        (*static_cast<SharedPtr*>(data))->post([text, fatal](GstCallPeerConnection&) {
            if (fatal) {
                Logger::warning(QStringLiteral("WEBRTC: pipeline error: ") + text);
            } else {
                Logger::debug(QStringLiteral("WEBRTC: pipeline warning: ") + text);
            }
        });
    }
    return GST_BUS_DROP;
}

// The element opens the sound server's device when it can go to READY.
bool opens(const char* element) {
    GstElement* probe = gst::api().gst_element_factory_make(element, nullptr);
    if (!probe) return false;
    // READY is enough to open a sound device without playing or recording anything. Any result
    // other than SUCCESS counts as a device that does not open.
    const bool ok = gst::api().gst_element_set_state(probe, GST_STATE_READY) == GST_STATE_CHANGE_SUCCESS;
    // An element must be back in NULL before its last reference goes; this also closes the device
    // again for the call itself.
    gst::api().gst_element_set_state(probe, GST_STATE_NULL);
    gst::api().gst_object_unref(probe);
    return ok;
}

}  // namespace

// A call needs both directions, so one missing device means none at all. The decision takes plain
// flags and touches no device.
std::optional<CallAudioDevices> CallAudioDevices::pick(bool microphoneOpens, bool speakerOpens) {
    if (!microphoneOpens || !speakerOpens) return std::nullopt;
    return CallAudioDevices{QStringLiteral("pulsesrc"), QStringLiteral("autoaudiosink")};
}

// Opens and closes the real devices on each call, so the answer holds for this moment only.
// VELM_CALL_AUDIO=test skips that and gives a generated tone and a silent sink, for machines
// without sound.
std::optional<CallAudioDevices> CallAudioDevices::choose() {
    ensureGstInitialized();
    if (qEnvironmentVariable("VELM_CALL_AUDIO") == QLatin1String("test")) {
        Logger::info(QStringLiteral("WEBRTC: call audio from audiotestsrc to fakesink (VELM_CALL_AUDIO=test)"));
        return CallAudioDevices{QStringLiteral("audiotestsrc"), QStringLiteral("fakesink")};
    }
    const bool microphone = opens("pulsesrc");
    // The speaker is tried through pulsesink, though the call plays through autoaudiosink, which
    // picks a concrete sink on its own.
    const bool speaker = opens("pulsesink");
    const std::optional<CallAudioDevices> chosen = pick(microphone, speaker);
    if (chosen) {
        Logger::info(QStringLiteral("WEBRTC: call audio from ") + chosen->source + QStringLiteral(" to ") + chosen->sink);
    } else {
        // Names one device only: the speaker when the microphone did open, otherwise the
        // microphone, even if both failed.
        Logger::warning(QStringLiteral("WEBRTC: no call audio: the sound server's ") +
                        (microphone ? QStringLiteral("speaker") : QStringLiteral("microphone")) +
                        QStringLiteral(" does not open"));
    }
    return chosen;
}

// Turns a WebRTC-style list of servers into the URI forms webrtcbin takes. "urls" may be one
// string or an array; a missing one reads as an empty string, which the pattern rejects. Entries
// that do not fit are skipped, so one bad entry does not spoil the rest.
GstIceServers GstIceServers::fromJson(const QJsonArray& servers) {
    GstIceServers out;
    // Captures the scheme, host with port, and the optional transport. "stuns:" does not match,
    // nor does a query other than transport=udp or transport=tcp.
    static const QRegularExpression form(QStringLiteral("^(stun|turns?):([^?\\s/@]+)(\\?transport=(udp|tcp))?$"));
    for (const auto& entry : servers) {
        const QJsonObject server = entry.toObject();
        QStringList urls;
        if (server.value(QStringLiteral("urls")).isArray()) {
            for (const auto& u : server.value(QStringLiteral("urls")).toArray()) urls << u.toString();
        } else {
            urls << server.value(QStringLiteral("urls")).toString();
        }
        for (const QString& url : urls) {
            const auto m = form.match(url.trimmed());
            if (!m.hasMatch()) continue;
            const QString scheme = m.captured(1);
            const QString hostPort = m.captured(2);
            if (scheme == QLatin1String("stun")) {
                // webrtcbin has a single stun-server property, so the first STUN entry wins and
                // later ones are passed over.
                if (!out.stunServer) out.stunServer = QStringLiteral("stun://") + hostPort;
                continue;
            }
            const QString user = server.value(QStringLiteral("username")).toString();
            const QString credential = server.value(QStringLiteral("credential")).toString();
            if (user.isEmpty()) continue;
            // Percent-encoding keeps user names and credentials from breaking the URI: a user
            // "a:b" becomes "a%3Ab", so the first plain colon still separates it from the
            // credential. The transport query, if there was one, is appended unchanged.
            out.turnServers << scheme + QStringLiteral("://") + QString::fromLatin1(QUrl::toPercentEncoding(user)) +
                    QLatin1Char(':') + QString::fromLatin1(QUrl::toPercentEncoding(credential)) + QLatin1Char('@') + hostPort +
                    m.captured(3);
        }
    }
    return out;
}

// Used on candidates of both sides. The address is the fifth field of a candidate line, after
// foundation, component, transport and priority. Loopback and unspecified addresses count as
// unreachable; a line with fewer than five fields is not judged and passes.
bool GstCallPeerConnection::isUnreachableCandidate(const QString& line) {
    static const QRegularExpression space(QStringLiteral("\\s+"));
    const QStringList fields = line.trimmed().split(space, Qt::SkipEmptyParts);
    if (fields.size() < 5) return false;
    const QString address = fields.at(4).toLower();
    if (address.isEmpty()) return false;
    if (address.startsWith(QLatin1String("127.")) || address == QLatin1String("::1") ||
        address == QLatin1String("0:0:0:0:0:0:0:1") || address == QLatin1String("0.0.0.0") || address == QLatin1String("::") ||
        address == QLatin1String("0:0:0:0:0:0:0:0")) {
        return true;
    }
    const int colon = address.indexOf(QLatin1Char(':'));
    if (colon < 0) return false;
    const QString group = address.left(colon);
    // What is left to find is the old IPv6 site-local range, whose first group runs from fec0 to
    // feff. "fec0" is caught, while "fe80", a link-local address, is below the range and passes.
    // Host names and IPv4 addresses have no colon and have returned already.
    if (group.size() != 4 || !group.startsWith(QLatin1String("fe"))) return false;
    bool ok = false;
    const uint value = group.toUInt(&ok, 16);
    return ok && value >= 0xFEC0 && value <= 0xFEFF;
}

// webrtcdsp finds its probe by name, so probeName must be the name given to the webrtcechoprobe
// element. The fixed format comes first because the processing accepts it; the converters behind
// it let the Opus encoder settle on its own. cancelsEcho() looks for the name "dsp".
QByteArray GstCallPeerConnection::voiceProcessing(const QByteArray& probeName) {
    return QByteArray(kProcessedFormat) + " ! webrtcdsp name=dsp probe=" + probeName +
        " echo-cancel=true noise-suppression=true gain-control=true delay-agnostic=true ! audioconvert ! audioresample";
}

// True only once the first received stream has drawn the probe into the pipeline; before that
// there is no speaker audio to cancel, although the processing element is already there.
bool GstCallPeerConnection::cancelsEcho() const {
    if (!pipeline_ || !probe_) return false;
    GstElement* dsp = gst::api().gst_bin_get_by_name(reinterpret_cast<GstBin*>(pipeline_), "dsp");
    if (!dsp) return false;
    // Only the element's presence matters, so the reference from the lookup is dropped right away;
    // the pointer is not used again.
    gst::api().gst_object_unref(dsp);
    std::lock_guard lock(shared_->mutex);
    return shared_->probeJoined && GST_OBJECT_PARENT(probe_) == reinterpret_cast<GstObject*>(pipeline_);
}

// Gives one entry for each m-line, in order, so that a position in the list is the m-line index a
// candidate reports. "m=audio", "a=mid:0", "m=video" gives ["0", ""]: a section without a mid
// keeps an empty place. A mid before the first m-line is ignored.
QStringList GstCallPeerConnection::midsOf(const QString& sdp) {
    QStringList mids;
    for (QString line : sdp.split(QLatin1Char('\n'))) {
        if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
        if (line.startsWith(QLatin1String("m="))) mids << QString();
        if (line.startsWith(QLatin1String("a=mid:")) && !mids.isEmpty()) mids.last() = line.mid(6).trimmed();
    }
    return mids;
}

namespace {
// Returns the first match in the text, whether it stands at session level or in a media section. A
// missing attribute gives "?", which also takes part in the ufrag comparison of
// setRemoteDescription().
QString attributeOf(const QString& sdp, QLatin1String prefix) {
    for (QString line : sdp.split(QLatin1Char('\n'))) {
        if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
        if (line.startsWith(prefix)) return line.mid(prefix.size()).trimmed();
    }
    return QStringLiteral("?");
}
}  // namespace

QString GstCallPeerConnection::ufragOf(const QString& sdp) { return attributeOf(sdp, QLatin1String("a=ice-ufrag:")); }

QString GstCallPeerConnection::icePwdOf(const QString& sdp) { return attributeOf(sdp, QLatin1String("a=ice-pwd:")); }

// The alphabet is the 64 characters ICE allows, so 32 of them carry 192 bits, within the
// protocol's length limits for both values. The system generator is used because the password
// authenticates the connectivity checks.
GstCallPeerConnection::IceCredentials GstCallPeerConnection::freshIceCredentials() {
    static const QLatin1String iceChars("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    const auto make = [] {
        QString text;
        for (int i = 0; i < 32; ++i) text += iceChars[int(QRandomGenerator::system()->bounded(quint32(iceChars.size())))];
        return text;
    };
    IceCredentials fresh;
    fresh.ufrag = make();
    fresh.pwd = make();
    return fresh;
}

// Replaces each ufrag and password line, since a description may repeat them for every media
// section, and leaves all other lines as they are.
QString GstCallPeerConnection::withIceCredentials(const QString& sdp, const IceCredentials& credentials) {
    QStringList lines = sdp.split(QLatin1Char('\n'));
    for (QString& line : lines) {
        // Noted before the line is overwritten, so that a CRLF description keeps its CRLF endings.
        const bool cr = line.endsWith(QLatin1Char('\r'));
        if (line.startsWith(QLatin1String("a=ice-ufrag:"))) {
            line = QStringLiteral("a=ice-ufrag:") + credentials.ufrag;
        } else if (line.startsWith(QLatin1String("a=ice-pwd:"))) {
            line = QStringLiteral("a=ice-pwd:") + credentials.pwd;
        } else {
            continue;
        }
        if (cr) line += QLatin1Char('\r');
    }
    return lines.join(QLatin1Char('\n'));
}

// Builds no pipeline yet. Without given devices, initialize() chooses them at the time of the
// call.
GstCallPeerConnection::GstCallPeerConnection(std::optional<CallAudioDevices> devices, QObject* parent)
    : devices_(std::move(devices)), shared_(std::make_shared<Shared>()) {
    setParent(parent);
}

GstCallPeerConnection::~GstCallPeerConnection() { dispose(); }

// Tests disposed_ first, so a connection that was disposed before it was ever initialized reports
// the disposal.
void GstCallPeerConnection::requireLive() const {
    if (disposed_) throw std::runtime_error(kAlreadyDisposed);
    if (!initialized_) throw std::runtime_error(kNotInitialized);
}

// Works in a fixed order: find the devices, build the pipeline, set the ICE servers, open Shared
// to the callbacks, connect the handlers, and only then start playing, so that no early signal is
// missed. It awaits nothing; the errors it throws reach whoever awaits the task.
QCoro::Task<> GstCallPeerConnection::initialize(QJsonArray iceServers) {
    if (disposed_) throw std::runtime_error(kAlreadyDisposed);
    if (initialized_) throw std::runtime_error(kAlreadyInitialized);
    // Set before anything can fail: an object gets one attempt, and a second call is refused even
    // after a failed first one.
    initialized_ = true;
    ensureGstInitialized();
    const std::optional<CallAudioDevices> found = devices_ ? devices_ : CallAudioDevices::choose();
    if (!found) throw std::runtime_error("no microphone and speaker to open for the call");
    const CallAudioDevices devices = *found;
    // Only fixed element names reach the parser; the ICE servers are set as properties.
    const QByteArray source =
        devices.source == QLatin1String("pulsesrc") ? QByteArray("pulsesrc") : QByteArray("audiotestsrc is-live=true wave=sine");
    // Echo cancellation, noise suppression and gain control on the microphone, against what
    // the speaker plays (the probe, made now so the processing finds it when it starts).
    static std::atomic<int> probes{0};
    // Probes are looked up by name across the whole process, so each connection needs a name of
    // its own: velmechoprobe1, velmechoprobe2 and so on.
    const QByteArray probeName = "velmechoprobe" + QByteArray::number(++probes);
    probe_ = gst::api().gst_element_factory_make("webrtcechoprobe", probeName.constData());
    // Turns the floating reference into one that this object owns. Otherwise the pipeline would
    // take it over in onPadAdded(), and the release in dispose() would be one too many.
    if (probe_) gst::api().gst_object_ref_sink(probe_);
    if (!probe_) Logger::warning(QStringLiteral("WEBRTC: no echo cancellation on this machine (webrtcdsp missing)"));
    // Without a probe the whole processing stage is left out, noise suppression and gain control
    // included, and the microphone goes to the encoder as it is.
    const QByteArray processing = probe_ ? voiceProcessing(probeName) + " ! " : QByteArray();
    // The element names matter: "webrtc" and "mic" are looked up below, and "webrtc." at the end
    // links the microphone to webrtcbin's first sink pad, sink_0. Payload type 111 must be the
    // same here, in the caps and in the transceiver's codec preferences.
    const QByteArray description = "webrtcbin name=webrtc bundle-policy=max-bundle " + source +
        " ! volume name=mic ! audioconvert ! audioresample ! " + processing + "queue ! opusenc ! rtpopuspay pt=111 ! "
        "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000 ! webrtc.";
    GError* error = nullptr;
    pipeline_ = gst::api().gst_parse_launch(description.constData(), &error);
    // gst_parse_launch can return a partly built pipeline together with an error. Any error counts
    // as failure, so that pipeline is released as well.
    if (error) {
        const QString text = QString::fromUtf8(error->message);
        gst::api().g_error_free(error);
        if (pipeline_) gst::api().gst_object_unref(pipeline_);
        pipeline_ = nullptr;
        throw std::runtime_error(("WebRTCPeerConnection: cannot build the media pipeline: " + text).toStdString());
    }
    // Both lookups return references of their own, which dispose() gives back before it releases
    // the pipeline.
    webrtc_ = gst::api().gst_bin_get_by_name(reinterpret_cast<GstBin*>(pipeline_), "webrtc");
    volume_ = gst::api().gst_bin_get_by_name(reinterpret_cast<GstBin*>(pipeline_), "mic");

    const GstIceServers servers = GstIceServers::fromJson(iceServers);
    if (servers.stunServer) {
        gst::api().g_object_set(webrtc_, "stun-server", servers.stunServer->toUtf8().constData(), nullptr);
    }
    for (const QString& turn : servers.turnServers) {
        gboolean added = FALSE;
        gst::api().g_signal_emit_by_name(webrtc_, "add-turn-server", turn.toUtf8().constData(), &added);
    }

    {
        // From here on the callbacks may reach this object, so everything they read from Shared is
        // filled in under one lock before the first handler is connected.
        std::lock_guard lock(shared_->mutex);
        shared_->target = this;
        shared_->pipeline = pipeline_;
        shared_->sink = devices.sink;
        shared_->probe = probe_;
    }
    // Each connected signal gets its own copy of the shared pointer, which releaseShared() deletes
    // when the handler is disconnected.
    const auto follow = [this](const char* signal, GCallback handler) {
        gst::api().g_signal_connect_data(webrtc_, signal, handler, holdShared(shared_), releaseShared, GConnectFlags(0));
    };
    follow("on-ice-candidate", G_CALLBACK(onIceCandidateSignal));
    follow("notify::connection-state", G_CALLBACK(onStateNotify));
    follow("notify::ice-connection-state", G_CALLBACK(onStateNotify));
    follow("pad-added", G_CALLBACK(onPadAdded));
    GstBus* bus = gst::api().gst_element_get_bus(pipeline_);
    gst::api().gst_bus_set_sync_handler(bus, onBusMessage, holdShared(shared_), releaseSharedNotify);
    gst::api().gst_object_unref(bus);

    // The microphone's transceiver offers Opus from the first offer on, before any caps flow.
    GstPad* micPad = gst::api().gst_element_get_static_pad(webrtc_, "sink_0");
    if (micPad) {
        GstWebRTCRTPTransceiver* transceiver = nullptr;
        // Reading the property hands over a reference, hence the release below.
        gst::api().g_object_get(micPad, "transceiver", &transceiver, nullptr);
        if (transceiver) {
            GstCaps* caps = gst::api().gst_caps_from_string(
                "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000,encoding-params=(string)2");
            // The transceiver keeps its own hold on the caps, so the local reference is dropped
            // next.
            gst::api().g_object_set(transceiver, "codec-preferences", caps, "direction",
                         GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV, nullptr);
            gst::api().gst_mini_object_unref(GST_MINI_OBJECT_CAST(caps));
            gst::api().gst_object_unref(transceiver);
        }
        gst::api().gst_object_unref(micPad);
    }

    // Only an outright failure is an error; a live pipeline may still be on its way to PLAYING
    // when this returns. After the throw the pipeline stays in place until dispose() takes it
    // down.
    if (gst::api().gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        throw std::runtime_error(("WebRTCPeerConnection: the audio source " + devices.source + " did not start").toStdString());
    }
    // The timers come last, so an initialization that failed leaves nothing sampling.
    statsTimer_ = core::clock().repeating(kStatsIntervalMs, [this] { sampleStats(); });
    pathTimer_ = core::clock().repeating(kPathCheckIntervalMs, [this] { checkPath(); });
    Logger::info(QStringLiteral("WEBRTC: peer connection initialized with mic track"));
    co_return;
}

// The common path of offers, answers and restarts. It starts the promise chain and sleeps until
// onLocalDescriptionSet() or a failure settles op. Credentials, when given, replace the ones
// webrtcbin wrote.
QCoro::Task<SessionDescription> GstCallPeerConnection::describe(bool offer, std::optional<IceCredentials> credentials) {
    requireLive();
    auto op = std::make_shared<Op<SessionDescription>>();
    // Listed before the request goes out, so that a dispose() during the wait finds the operation
    // and wakes its awaiter with an error.
    shared_->pending.push_back(op);
    // An extra reference for the step: onDescriptionCreated() still needs webrtcbin on its own
    // thread, even if dispose() has dropped this object's reference meanwhile.
    auto* webrtc = reinterpret_cast<GstElement*>(gst::api().gst_object_ref(webrtc_));
    auto* step = new DescriptionStep{shared_, op, webrtc, offer, std::move(credentials), {}};
    // No destroy function here: the step has to outlive this promise and move on to the next.
    GstPromise* promise = gst::api().gst_promise_new_with_change_func(onDescriptionCreated, step, nullptr);
    gst::api().g_signal_emit_by_name(webrtc_, offer ? "create-offer" : "create-answer", nullptr, promise);
    SessionDescription description = co_await op->done.wait();
    co_return description;
}

QCoro::Task<SessionDescription> GstCallPeerConnection::createOffer() {
    requireLive();
    SessionDescription offer = co_await describe(true, std::nullopt);
    Logger::info(QStringLiteral("WEBRTC: createOffer + setLocalDescription done (ufrag=") + ufragOf(offer.sdp) +
                 QLatin1Char(')'));
    co_return offer;
}

QCoro::Task<SessionDescription> GstCallPeerConnection::createAnswer() {
    requireLive();
    // The answer to a restart offer restarts this side too, with credentials of its own.
    const bool restarts = std::exchange(answerRestarts_, false);
    std::optional<IceCredentials> credentials;
    if (restarts) credentials = freshIceCredentials();
    SessionDescription answer = co_await describe(false, credentials);
    Logger::info(QStringLiteral("WEBRTC: createAnswer + setLocalDescription done"));
    // Sent from a queued call, so the candidates gathered before the restart go out again without
    // a signal being raised inside this coroutine.
    if (restarts) republishCandidates();
    co_return answer;
}

// Makes an offer with new ICE credentials while the connection and its media stay up. From the
// offer until its answer, restartOffered_ makes addRemoteCandidate() hold back what the peer
// sends; setRemoteDescription() then finishes the restart.
QCoro::Task<SessionDescription> GstCallPeerConnection::restartIce() {
    requireLive();
    // A restart asked before the next look at the path (the peer lost its own) must not
    // start checks over an address that is gone: reported below, once the offer is out.
    notePathLoss();
    // A refusal by the agent is logged and not fatal: the offer with fresh credentials is still
    // made.
    if (const auto failure = restartAgent()) {
        Logger::warning(QStringLiteral("WEBRTC: restartIce() API failed, relying on constraint: ") + *failure);
    }
    std::optional<IceCredentials> credentials = freshIceCredentials();
    SessionDescription offer = co_await describe(true, credentials);
    // Set only after the offer exists. If describe() throws, the connection does not wait for an
    // answer to an offer that was never made.
    restartOffered_ = true;
    Logger::info(QStringLiteral("WEBRTC: ICE restart offer created (ufrag=") + ufragOf(offer.sdp) + QLatin1Char(')'));
    // No candidate of this connection can reach the peer again: the restart fails as soon
    // as its answer is in, so the connection is rebuilt over the machine's new addresses
    // with no offer of this one left unanswered (its answer would meet the new one).
    failOnAnswer_ = pathLost_;
    co_return offer;
}

// Emits without asking noteStateChange(), because notePathLoss() may have recorded "failed"
// already and the listeners would then hear nothing. Queued, so that no listener runs inside the
// coroutine that found the failure.
void GstCallPeerConnection::reportFailedLater(QString why) {
    QMetaObject::invokeMethod(
        this,
        [this, why] {
            if (disposed_) return;
            Logger::warning(QStringLiteral("WEBRTC: ") + why);
            Q_EMIT connectionStateChanged(PeerConnectionState::failed);
        },
        Qt::QueuedConnection);
}

namespace {
// The ICE agent and the ICE stream of the call's one transport (all media share it).
struct IceParts {
    // Both pointers are references owned by this struct. Copying is disabled because two copies
    // would release them twice.
    GstWebRTCICE* ice = nullptr;
    GstWebRTCICEStream* stream = nullptr;
    IceParts() = default;
    IceParts(const IceParts&) = delete;
    IceParts& operator=(const IceParts&) = delete;
    ~IceParts() {
        if (stream) gst::api().gst_object_unref(stream);
        if (ice) gst::api().gst_object_unref(ice);
    }
};

// A null object has no properties. Asking first lets the callers work with ICE agents that lack a
// property, where g_object_get would only print a warning.
bool hasProperty(gpointer object, const char* name) {
    return object && gst::api().g_object_class_find_property(G_OBJECT_GET_CLASS(object), name);
}

// Each step's object as its own reference, or none; the previous one is let go.
gpointer followProperty(gpointer object, const char* name) {
    // The reference to object is consumed even when the property is missing. That makes calls
    // nestable: a null at any step passes through the remaining ones, and nothing in between has
    // to be released by the caller.
    gpointer next = nullptr;
    if (hasProperty(object, name)) gst::api().g_object_get(object, name, &next, nullptr);
    if (object) gst::api().gst_object_unref(object);
    return next;
}

// Walks from the first transceiver to its sender, the sender's DTLS transport, that one's ICE
// transport and finally the stream. Until the transport has been set up the walk ends in null, so
// callers must test both parts.
void iceParts(GstElement* webrtc, IceParts& parts) {
    gpointer transceiver = nullptr;
    gst::api().g_signal_emit_by_name(webrtc, "get-transceiver", 0, &transceiver);
    gpointer transport = followProperty(followProperty(followProperty(transceiver, "sender"), "transport"), "transport");
    parts.stream = static_cast<GstWebRTCICEStream*>(followProperty(transport, "stream"));
    gst::api().g_object_get(webrtc, "ice-agent", &parts.ice, nullptr);
}
}  // namespace

// An empty result means success; otherwise the text is the reason, for the log. A lost path is
// refused at once, because a restart would only run checks from an address that the machine no
// longer has.
std::optional<QString> GstCallPeerConnection::restartAgent() {
    if (pathLost_) return QStringLiteral("the local address of the call's path is gone");
    IceParts parts;
    iceParts(webrtc_, parts);
    if (!parts.ice || !parts.stream) return QStringLiteral("the connection has no ICE transport yet");
    // The "agent" property is where the libnice agent is reached; an ICE implementation without it
    // has nothing to restart here.
    if (!hasProperty(parts.ice, "agent")) return QStringLiteral("this ICE agent cannot restart");
    NiceAgent* agent = nullptr;
    gst::api().g_object_get(parts.ice, "agent", &agent, nullptr);
    guint streamId = 0;
    gst::api().g_object_get(parts.stream, "stream-id", &streamId, nullptr);
    const bool restarted = agent && gst::api().nice_agent_restart_stream(agent, streamId);
    // NiceAgent is a plain GObject and not a GstObject, hence g_object_unref where its neighbours
    // use gst_object_unref.
    if (agent) gst::api().g_object_unref(agent);
    if (!restarted) return QStringLiteral("the ICE agent refused the restart");
    return std::nullopt;
}

// The local address of the candidate pair in use, but only for a "host" candidate. Reflexive and
// relayed addresses belong to a router or a relay and would not be found among this machine's
// interfaces, so for them, or with no pair yet, there is no answer.
std::optional<QString> GstCallPeerConnection::selectedHostAddress() const {
    IceParts parts;
    iceParts(webrtc_, parts);
    if (!parts.ice || !parts.stream) return std::nullopt;
    GstWebRTCICECandidateStats* local = nullptr;
    GstWebRTCICECandidateStats* remote = nullptr;
    std::optional<QString> address;
    if (gst::api().gst_webrtc_ice_get_selected_pair(parts.ice, parts.stream, &local, &remote) && local && local->ipaddr &&
        gst::api().g_strcmp0(local->type, "host") == 0) {
        address = QString::fromUtf8(local->ipaddr);
    }
    if (local) gst::api().gst_webrtc_ice_candidate_stats_free(local);
    if (remote) gst::api().gst_webrtc_ice_candidate_stats_free(remote);
    return address;
}

// Returns true only when the loss is new and "failed" was not already the last recorded state, so
// the caller knows whether to report it. pathLost_ is not reset: a connection that lost its
// address has to be replaced.
bool GstCallPeerConnection::notePathLoss() {
    if (pathLost_) return false;
    const std::optional<QString> address = selectedHostAddress();
    if (!address) return false;
    QHostAddress selected(*address);
    // The scope is removed on both sides, because an interface address may carry one, as in
    // "%eth0", that the candidate's address does not have, and the two would then never compare
    // equal.
    selected.setScopeId(QString());
    for (QHostAddress own : QNetworkInterface::allAddresses()) {
        own.setScopeId(QString());
        if (own == selected) return false;
    }
    pathLost_ = true;
    Logger::warning(QStringLiteral("WEBRTC: the local address of the call's path is gone (a network change)"));
    return noteStateChange("connectionState", connectionStateName(GST_WEBRTC_PEER_CONNECTION_STATE_FAILED),
                           lastConnectionState_, lastConnectionChangeMs_);
}

void GstCallPeerConnection::checkPath() {
    if (disposed_) return;
    if (notePathLoss()) Q_EMIT connectionStateChanged(PeerConnectionState::failed);
}

// The list is copied at the time of the call. A candidate found between now and the queued run is
// emitted by onIceCandidate() itself and is not sent twice.
void GstCallPeerConnection::republishCandidates() {
    QMetaObject::invokeMethod(
        this,
        [this, candidates = published_] {
            if (disposed_) return;
            Logger::info(QStringLiteral("WEBRTC: re-sending ") + QString::number(candidates.size()) +
                         QStringLiteral(" local candidates after the ICE restart"));
            for (const auto& c : candidates) Q_EMIT localCandidate(c);
        },
        Qt::QueuedConnection);
}

// Checks the text first, then looks for an ICE restart by the peer, then has webrtcbin apply the
// description and waits for the outcome. The last part runs only on success and completes a
// restart that this side offered.
QCoro::Task<> GstCallPeerConnection::setRemoteDescription(SessionDescription description) {
    requireLive();
    GstWebRTCSDPType type;
    if (description.type == QLatin1String("offer")) {
        type = GST_WEBRTC_SDP_TYPE_OFFER;
    } else if (description.type == QLatin1String("answer")) {
        type = GST_WEBRTC_SDP_TYPE_ANSWER;
    } else {
        throw std::runtime_error("setRemoteDescription: unknown description type");
    }
    GstSDPMessage* sdp = nullptr;
    gst::api().gst_sdp_message_new(&sdp);
    const QByteArray text = description.sdp.toUtf8();
    const bool parsed = gst::api().gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.constData()),
                                                                guint(text.size()), sdp) == GST_SDP_OK;
    // Parsing alone does not settle it: the text must also begin with "v=0" and have at least one
    // m-line. Until the description is built below, the parsed message belongs to this function
    // and is freed on failure.
    if (!parsed || !description.sdp.startsWith(QLatin1String("v=0")) || gst::api().gst_sdp_message_medias_len(sdp) == 0) {
        gst::api().gst_sdp_message_free(sdp);
        throw std::runtime_error("setRemoteDescription: the remote " + description.type.toStdString() +
                                 " is not a session description with media");
    }
    const QString ufrag = ufragOf(description.sdp);
    // An offer whose ufrag differs from the last applied one means that the peer restarted ICE.
    // The first offer has nothing to compare with, and one with the same ufrag is an ordinary
    // renegotiation.
    if (type == GST_WEBRTC_SDP_TYPE_OFFER && remoteUfrag_ && *remoteUfrag_ != ufrag) {
        Logger::info(QStringLiteral("WEBRTC: the peer restarted ICE (ufrag=") + ufrag + QLatin1Char(')'));
        if (notePathLoss()) reportFailedLater(QStringLiteral("no local address left to answer the ICE restart over"));
        // The agent restarts before the new description is set, so the peer's new credentials meet
        // a stream that is already restarted. A failure is only logged, and the offer is applied
        // all the same.
        if (const auto failure = restartAgent()) {
            Logger::warning(QStringLiteral("WEBRTC: ICE restart for the peer's offer failed: ") + *failure);
        }
        answerRestarts_ = true;
    }
    // Takes ownership of sdp, which is released together with the description.
    GstWebRTCSessionDescription* remote = gst::api().gst_webrtc_session_description_new(type, sdp);
    auto op = std::make_shared<Op<void>>();
    shared_->pending.push_back(op);
    GstPromise* promise = gst::api().gst_promise_new_with_change_func(
        onRemoteDescriptionSet, new RemoteStep{shared_, op}, [](gpointer d) { delete static_cast<RemoteStep*>(d); });
    gst::api().g_signal_emit_by_name(webrtc_, "set-remote-description", remote, promise);
    gst::api().gst_webrtc_session_description_free(remote);
    co_await op->done.wait();
    Logger::info(QStringLiteral("WEBRTC: setRemoteDescription(") + description.type + QStringLiteral(") done"));
    // Recorded only after success, since a failure leaves through the exception of the wait above.
    remoteUfrag_ = ufrag;
    // The flag is consumed only by an answer; an offer that comes in between leaves the restart
    // pending.
    if (type == GST_WEBRTC_SDP_TYPE_ANSWER && std::exchange(restartOffered_, false)) {
        if (std::exchange(failOnAnswer_, false)) {
            reportFailedLater(QStringLiteral("no local address left to restart ICE over — the connection stays failed"));
            co_return;
        }
        // The candidates held since the restart offer can go in now that the answer's credentials
        // are in place, in the order in which they came.
        for (const auto& c : std::exchange(heldRemote_, {})) addToAgent(c);
        republishCandidates();
    }
}

// Drops unreachable candidates and the empty end marker. The others go straight to the agent,
// unless a restart offer is still unanswered: then they wait, because the peer's new credentials
// arrive only with its answer.
QCoro::Task<> GstCallPeerConnection::addRemoteCandidate(IceCandidate candidate) {
    requireLive();
    if (!candidate.candidate.isEmpty() && isUnreachableCandidate(candidate.candidate)) {
        Logger::debug(QStringLiteral("WEBRTC: dropping unreachable remote candidate: ") + candidate.candidate);
        co_return;
    }
    if (candidate.candidate.isEmpty()) {
        // The end of the peer's candidates: this ICE agent needs no word of it.
        co_return;
    }
    Logger::debug(QStringLiteral("WEBRTC: remote ICE candidate type=") + candidateType(candidate.candidate));
    if (restartOffered_) {
        heldRemote_ << candidate;
        co_return;
    }
    addToAgent(candidate);
    co_return;
}

void GstCallPeerConnection::addToAgent(const IceCandidate& candidate) {
    // A missing or negative index becomes 0: none gives 0, -1 gives 0, and 2 stays 2.
    const guint mline = guint(qMax(0, candidate.sdpMLineIndex.value_or(0)));
    gst::api().g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, candidate.candidate.toUtf8().constData());
}

// Asks webrtcbin each time and keeps no copy. There is no state before initialize() has built the
// pipeline, nor after dispose().
std::optional<QString> GstCallPeerConnection::signalingState() const {
    if (!webrtc_ || disposed_) return std::nullopt;
    GstWebRTCSignalingState state = GST_WEBRTC_SIGNALING_STATE_STABLE;
    gst::api().g_object_get(webrtc_, "signaling-state", &state, nullptr);
    switch (state) {
    case GST_WEBRTC_SIGNALING_STATE_STABLE: return QStringLiteral("stable");
    case GST_WEBRTC_SIGNALING_STATE_CLOSED: return QStringLiteral("closed");
    case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_OFFER: return QStringLiteral("have-local-offer");
    case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_OFFER: return QStringLiteral("have-remote-offer");
    case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_PRANSWER: return QStringLiteral("have-local-pranswer");
    case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_PRANSWER: return QStringLiteral("have-remote-pranswer");
    }
    return std::nullopt;
}

// The volume element sends silence while muted, so the stream goes on and nothing is renegotiated.
// A call before the pipeline exists has no effect and is not remembered.
void GstCallPeerConnection::setMicMuted(bool muted) {
    if (!volume_ || disposed_) return;
    gst::api().g_object_set(volume_, "mute", gboolean(muted), nullptr);
    Logger::info(QStringLiteral("WEBRTC: mic ") + (muted ? QStringLiteral("muted") : QStringLiteral("unmuted")));
}

void GstCallPeerConnection::sampleStats() {
    // At most one request is out at a time; a tick that finds the last one unanswered is skipped.
    // statsSampled() clears the flag.
    if (disposed_ || !webrtc_ || statsInFlight_) return;
    statsInFlight_ = true;
    GstPromise* promise = gst::api().gst_promise_new_with_change_func(
        onStats, new StatsStep{shared_}, [](gpointer d) { delete static_cast<StatsStep*>(d); });
    gst::api().g_signal_emit_by_name(webrtc_, "get-stats", nullptr, promise);
}

void GstCallPeerConnection::onIceCandidate(int mlineIndex, QString candidate, std::optional<QString> mid) {
    if (disposed_ || candidate.isEmpty()) return;
    if (isUnreachableCandidate(candidate)) {
        Logger::debug(QStringLiteral("WEBRTC: dropping unreachable local candidate: ") + candidate);
        return;
    }
    Logger::debug(QStringLiteral("WEBRTC: local ICE candidate type=") + candidateType(candidate));
    // Kept for the life of the connection, because republishCandidates() sends the whole list
    // again after a restart.
    published_ << IceCandidate{candidate, mid, mlineIndex};
    Q_EMIT localCandidate(published_.last());
}

// The single gate for state reports: agent, audio watch and path check pass the same last value
// for the connection state, so a state already reported by one is not repeated by another. The log
// shows the time spent in the previous state: the first report reads "null → new (+0ms)", and one
// 120 ms later "+120ms".
bool GstCallPeerConnection::noteStateChange(const char* kind, const QString& name, std::optional<QString>& last,
                                            qint64& lastChangeMs) {
    if (disposed_ || last == name) return false;
    const qint64 nowMs = core::clock().monotonicMs();
    Logger::info(QStringLiteral("WEBRTC: ") + QLatin1String(kind) + QLatin1Char(' ') + last.value_or(QStringLiteral("null")) +
                 QStringLiteral(" → ") + name + QStringLiteral(" (+") + QString::number(last ? nowMs - lastChangeMs : 0) +
                 QStringLiteral("ms)"));
    last = name;
    lastChangeMs = nowMs;
    return true;
}

void GstCallPeerConnection::onConnectionState(int state) {
    // Once its address is gone the path stays failed, whatever the agent still believes.
    if (disposed_ || pathLost_) return;
    // The watch hears of each report, including a repeated one that noteStateChange() would filter
    // out.
    inboundWatch_.agentReported(static_cast<PeerConnectionState>(state));
    if (noteStateChange("connectionState", connectionStateName(state), lastConnectionState_, lastConnectionChangeMs_)) {
        // The cast relies on PeerConnectionState numbering its values as GStreamer's enum does;
        // reordering either would report wrong states.
        Q_EMIT connectionStateChanged(static_cast<PeerConnectionState>(state));
    }
}

// Covers the case where the agent still reports a connected path but no audio comes in. The watch
// gives a state only when it has one to report, and that state passes through the same gate as the
// agent's.
void GstCallPeerConnection::onInboundSample(qint64 inbound) {
    if (disposed_ || pathLost_) return;
    const std::optional<PeerConnectionState> state = inboundWatch_.sampled(inbound);
    if (!state) return;
    if (*state != PeerConnectionState::connected) {
        const int silentSamples = *state == PeerConnectionState::failed ? InboundAudioWatch::kSilentSamplesToFail
                                                                        : InboundAudioWatch::kSilentSamplesToDisconnect;
        // Samples times the interval, in whole seconds: 5 samples taken 2000 ms apart would read
        // as 10 s.
        Logger::warning(QStringLiteral("WEBRTC: no audio received for ") +
                        QString::number(silentSamples * kStatsIntervalMs / 1000) + QStringLiteral(" s on a connected path"));
    }
    if (noteStateChange("connectionState", connectionStateName(int(*state)), lastConnectionState_, lastConnectionChangeMs_)) {
        Q_EMIT connectionStateChanged(*state);
    }
}

// Unlike the connection state, the ICE state is still passed on after the path is lost.
void GstCallPeerConnection::onIceState(int state) {
    if (noteStateChange("iceConnectionState", iceStateName(state), lastIceState_, lastIceChangeMs_)) {
        Q_EMIT iceConnectionStateChanged(static_cast<IceConnectionState>(state));
    }
}

// Runs once; later calls, including the destructor's, return at once. Callbacks are cut off first,
// then the pipeline is stopped and released, and finally the waiting coroutines are told.
void GstCallPeerConnection::dispose() {
    if (disposed_) return;
    disposed_ = true;
    statsTimer_ = {};
    pathTimer_ = {};
    {
        // Taking the lock waits out a handler that is still using the pipeline. It must be free
        // again before the pipeline goes to NULL, because that waits for streaming threads, which
        // may themselves be waiting for this lock.
        std::lock_guard lock(shared_->mutex);
        shared_->target = nullptr;
        shared_->pipeline = nullptr;
        shared_->probe = nullptr;
    }
    if (pipeline_) {
        // Matched by function alone, so the single call for onStateNotify below removes both of
        // its connections. Disconnecting also releases each handler's copy of the shared pointer.
        gst::api().g_signal_handlers_disconnect_matched(webrtc_, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                             reinterpret_cast<gpointer>(onIceCandidateSignal), nullptr);
        gst::api().g_signal_handlers_disconnect_matched(webrtc_, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                             reinterpret_cast<gpointer>(onStateNotify), nullptr);
        gst::api().g_signal_handlers_disconnect_matched(webrtc_, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                             reinterpret_cast<gpointer>(onPadAdded), nullptr);
        gst::api().gst_element_set_state(pipeline_, GST_STATE_NULL);
        GstBus* bus = gst::api().gst_element_get_bus(pipeline_);
        // Removing the handler runs its destroy function, which frees the bus's copy of the shared
        // pointer.
        gst::api().gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
        gst::api().gst_object_unref(bus);
        gst::api().gst_object_unref(volume_);
        gst::api().gst_object_unref(webrtc_);
        gst::api().gst_object_unref(pipeline_);
        volume_ = webrtc_ = pipeline_ = nullptr;
    }
    // Outside the block above because the probe is made before the pipeline and exists even when
    // building the pipeline failed.
    if (probe_) gst::api().gst_object_unref(probe_);
    probe_ = nullptr;
    // Whoever still awaits a step hears of the end on a later turn, never inside this call:
    // the caller may be about to delete this object.
    auto pending = std::exchange(shared_->pending, {});
    if (!pending.empty()) {
        // A separate object carries the queued call: one queued on this connection would be
        // discarded if the caller deleted it now, and the awaiters would hang. It deletes itself
        // when done, and the captured list keeps the operations alive until then.
        auto* relay = new QObject;
        QMetaObject::invokeMethod(
            relay,
            [relay, pending] {
                for (const auto& op : pending) op->fail(std::make_exception_ptr(std::runtime_error(kAlreadyDisposed)));
                relay->deleteLater();
            },
            Qt::QueuedConnection);
    }
    Logger::info(QStringLiteral("WEBRTC: disposed"));
}

}  // namespace velm::chat
