/*
 * Turns the state changes of a voice player and an audio document player into one stream of
 * playback snapshots. Each source wraps a player, rebuilds a full snapshot on stateChanged and
 * emits it; the bridge then decides which source is active, stops the one it replaces, and
 * publishes only what a listener could not work out from the last snapshot. Control runs the other
 * way, from the bridge's pause, resume and stop to the active source. registerSources() has to
 * come first, since the bridge hears nothing until it is connected.
 */
#include "velm_chat/services/media/media_session_bridge.h"

#include "core/async.h"
#include "core/clock.h"
#include "velm_chat/services/media/audio_document_playback_manager.h"
#include "velm_chat/services/media/voice_message_manager.h"
#include "velm_chat/utils/logger.h"

#include <cmath>

namespace velm::chat {

QString mediaSourceKindName(MediaSourceKind kind) {
    return kind == MediaSourceKind::voice ? QStringLiteral("voice") : QStringLiteral("audioDocument");
}

QString MediaPlaybackSnapshot::toString() const {
    auto b = [](bool v) { return v ? QStringLiteral("true") : QStringLiteral("false"); };
    return QStringLiteral("MediaPlaybackSnapshot(kind: ") + mediaSourceKindName(kind) + QStringLiteral(", id: ") +
           id.value_or(QStringLiteral("null")) + QStringLiteral(", active: ") + b(active) + QStringLiteral(", playing: ") +
           b(playing) + QStringLiteral(", pos: ") + QString::number(positionMs) + QStringLiteral(", dur: ") +
           QString::number(durationMs) + QStringLiteral(", speed: ") + QString::number(speed) + QLatin1Char(')');
}

VoiceMediaSource::VoiceMediaSource(VoiceMessageManager& player, Control pause, Control resume)
    : player_(player), pause_(std::move(pause)), resume_(std::move(resume)) {
    connect(&player_, &VoiceMessageManager::stateChanged, this, [this] { Q_EMIT snapshotChanged(snapshot()); });
}

MediaPlaybackSnapshot VoiceMediaSource::snapshot() const {
    MediaPlaybackSnapshot s;
    s.kind = MediaSourceKind::voice;
    const std::optional<QString> id = player_.currentMessageId();
    // Without a current message the snapshot keeps its defaults; active stays false, which the
    // bridge takes as this source having gone idle.
    if (!id) return s;
    s.id = id;
    s.active = true;
    s.playing = player_.isPlaying();
    s.positionMs = player_.positionMs();
    s.durationMs = player_.durationMs();
    s.speed = player_.speed();
    s.title = QStringLiteral("Voice message");
    return s;
}

QCoro::Task<> VoiceMediaSource::pause() { return pause_ ? pause_() : player_.pause(); }
QCoro::Task<> VoiceMediaSource::resume() { return resume_ ? resume_() : player_.resume(); }
QCoro::Task<> VoiceMediaSource::stop() { return player_.stop(); }

AudioDocMediaSource::AudioDocMediaSource(AudioDocumentPlaybackManager& player) : player_(player) {
    connect(&player_, &AudioDocumentPlaybackManager::stateChanged, this, [this] { Q_EMIT snapshotChanged(snapshot()); });
}

MediaPlaybackSnapshot AudioDocMediaSource::snapshot() const {
    const AudioDocState st = player_.state();
    MediaPlaybackSnapshot s;
    s.kind = MediaSourceKind::audioDocument;
    // A missing id or an idle status means inactive. Any other status keeps the item active, so a
    // paused document still holds the session with playing false.
    if (!st.messageId || st.status == AudioDocStatus::idle) return s;
    s.id = st.messageId;
    s.active = true;
    s.playing = st.status == AudioDocStatus::playing;
    s.positionMs = st.positionMs;
    s.durationMs = st.durationMs;
    s.speed = st.rate;
    s.title = st.title.value_or(QStringLiteral("Audio"));
    return s;
}

QCoro::Task<> AudioDocMediaSource::pause() { return player_.pause(); }
QCoro::Task<> AudioDocMediaSource::resume() { return player_.resume(); }
QCoro::Task<> AudioDocMediaSource::stop() { return player_.stop(); }

MediaSessionBridge& MediaSessionBridge::instance() {
    // Created on first use and never deleted, so no destructor runs at process exit while players
    // or listeners are being torn down.
    static MediaSessionBridge* bridge = new MediaSessionBridge();
    return *bridge;
}

void MediaSessionBridge::registerSources(std::vector<MediaPlaybackSource*> sources) {
    if (registered_) return;
    registered_ = true;
    // The bridge holds plain pointers and does not own the sources. They must outlive it, because
    // active_ is dereferenced later without a check that the object still exists.
    sources_ = std::move(sources);
    for (MediaPlaybackSource* source : sources_)
        connect(source, &MediaPlaybackSource::snapshotChanged, this,
                [this, source](const MediaPlaybackSnapshot& s) { onSnapshot(source, s); });
    Logger::info(QStringLiteral("MEDIA_SESSION: bridge registered ") + QString::number(sources_.size()) +
                 QStringLiteral(" sources"));
}

std::optional<MediaPlaybackSnapshot> MediaSessionBridge::activeSnapshot() const {
    if (!active_) return std::nullopt;
    return active_->snapshot();
}

QCoro::Task<> MediaSessionBridge::pause() {
    if (!active_) co_return;
    auto pausing = active_->pause();
    co_await std::move(pausing);
}

QCoro::Task<> MediaSessionBridge::resume() {
    if (!active_) co_return;
    auto resuming = active_->resume();
    co_await std::move(resuming);
}

QCoro::Task<> MediaSessionBridge::stop() {
    if (!active_) co_return;
    // active_ is not cleared here. That happens in onSnapshot, once the stopped source reports an
    // inactive snapshot.
    auto stopping = active_->stop();
    co_await std::move(stopping);
}

void MediaSessionBridge::onSnapshot(MediaPlaybackSource* source, const MediaPlaybackSnapshot& s) {
    if (!s.active) {
        // An idle report from a source that is not active is dropped. A source stopped by a
        // takeover sends such a report, and publishing it would blank the session of its
        // successor.
        if (source != active_) return;
        Logger::info(QStringLiteral("MEDIA_SESSION: ") + mediaSourceKindName(source->kind()) + QStringLiteral(" went idle"));
        active_ = nullptr;
        publish(std::nullopt);
        return;
    }
    if (source != active_) {
        MediaPlaybackSource* previous = active_;
        // Must come before previous->stop(): if stopping emits an idle snapshot at once, the
        // previous source is already no longer active_ and its report is ignored.
        active_ = source;
        if (!previous) {
            Logger::info(QStringLiteral("MEDIA_SESSION: ") + mediaSourceKindName(source->kind()) + QStringLiteral(" became active"));
        } else {
            Logger::info(QStringLiteral("MEDIA_SESSION: ") + mediaSourceKindName(source->kind()) + QStringLiteral(" took over from ") +
                         mediaSourceKindName(previous->kind()) + QStringLiteral(" — stopping previous"));
            // Started but not awaited, so the new source's snapshot is published below without
            // waiting for the old player to stop.
            core::start(previous->stop(), QStringLiteral("media_session.stopPrevious"));
        }
        // With nothing remembered, shouldPublish answers true, so the first snapshot after a
        // change of source goes out.
        lastPublished_.reset();
    }
    if (shouldPublish(s)) publish(s);
}

bool MediaSessionBridge::shouldPublish(const MediaPlaybackSnapshot& n) const {
    if (!lastPublished_) return true;
    const MediaPlaybackSnapshot& l = *lastPublished_;
    if (n.id != l.id || n.playing != l.playing || n.speed != l.speed || n.durationMs != l.durationMs) return true;
    // Ordinary progress is not published, only a jump away from the expected position. Published
    // at 10000 ms while playing at speed 1.5, a snapshot 2000 ms later is expected at 13000: 13200
    // is 200 off and held back, 14000 is 1000 off and published. While paused the expected advance
    // is 0. A difference of exactly kJumpMs is still held back.
    const qint64 elapsed = core::clock().monotonicMs() - publishedAtMs_;
    const qint64 expected = l.playing ? qint64(std::llround(double(elapsed) * l.speed)) : 0;
    return std::llabs(n.positionMs - l.positionMs - expected) > kJumpMs;
}

void MediaSessionBridge::publish(std::optional<MediaPlaybackSnapshot> s) {
    // Stored before the signal, so a slot that calls lastPublished() sees the new value. The time
    // is the base for the next expected position.
    lastPublished_ = s;
    publishedAtMs_ = core::clock().monotonicMs();
    Q_EMIT published(s);
}

}  // namespace velm::chat
