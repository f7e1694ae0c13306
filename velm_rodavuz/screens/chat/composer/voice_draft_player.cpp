/*
 * Plays one recorded file through an audio engine that the player shares with its loading
 * coroutine. The constructor makes the engine and starts load(), which opens the file, settles the
 * length and then connects the engine's reports. Those reports set playing_, so toggle() only
 * gives orders and the button follows what the engine says. Until the file is open, toggle() and
 * seek() do nothing.
 */
#include "velm_rodavuz/screens/chat/composer/voice_draft_player.h"

#include "core/async.h"
#include "velm_chat/services/media/audio_engine.h"
#include "velm_rodavuz/screens/chat/bubbles/voice_bubble_rules.h"
#include "velm_rodavuz/screens/chat/composer/composer_voice.h"
#include "velm_rodavuz/utils/logger.h"
#include "velm_rodavuz/widgets/swipe_to_reply.h"

#include <algorithm>
#include <cmath>

namespace velm::app {

namespace {
// The engine goes after its own signal handlers and any open under way have returned.
std::shared_ptr<chat::AudioEngine> shareEngine(std::unique_ptr<chat::AudioEngine> engine) {
    return std::shared_ptr<chat::AudioEngine>(engine.release(), [](chat::AudioEngine* e) {
        // Deletion waits for the event loop, so the connections are cut now and the engine reports
        // to nobody in between.
        e->disconnect();
        e->deleteLater();
    });
}
}  // namespace

VoiceDraftPlayer::VoiceDraftPlayer(QString audioPath, qint64 durationMs, QObject* parent)
    : QObject(parent), durationMs_(std::max<qint64>(0, durationMs)) {
    try {
        engine_ = shareEngine(chat::AudioEngine::create());
    } catch (...) {
        // engine_ stays null and loaded_ false, so the player lives on and just shows the stored
        // length.
        Logger::error(QStringLiteral("VOICE DRAFT: no audio player: ") + core::currentExceptionText());
        return;
    }
    core::start(load(QPointer<VoiceDraftPlayer>(this), engine_, std::move(audioPath)), QStringLiteral("voice draft load"));
}

VoiceDraftPlayer::~VoiceDraftPlayer() {
    if (!engine_) return;
    // Cut before stop(), whose state report must not reach a player that is being destroyed.
    engine_->disconnect(this);
    if (loaded_) engine_->stop();
}

QCoro::Task<> VoiceDraftPlayer::load(QPointer<VoiceDraftPlayer> self, std::shared_ptr<chat::AudioEngine> engine,
                                     QString path) {
    std::optional<qint64> duration;
    bool opened = false;
    try {
        auto loading = engine->load(path);
        duration = co_await std::move(loading);
        opened = true;
    } catch (...) {
        Logger::error(QStringLiteral("VOICE DRAFT: could not open the recording: ") + core::currentExceptionText());
    }
    // The coroutine's own reference keeps the engine alive through the wait, but the player may be
    // gone by now.
    if (!self || self->engine_ != engine) co_return;
    if (opened) {
        self->loaded_ = true;
        // A stored length of 4200 gives way to an engine length of 4150; no length, or 0, keeps
        // 4200.
        if (duration && *duration > 0) self->durationMs_ = *duration;
    }
    self->subscribe();
    Q_EMIT self->changed();
}

void VoiceDraftPlayer::subscribe() {
    connect(engine_.get(), &chat::AudioEngine::stateReported, this, [this](bool playing, chat::AudioProcessing processing) {
        // Worked out first, since the engine may report "playing" together with "completed", and
        // an ended draft must not count as playing.
        completed_ = processing == chat::AudioProcessing::completed;
        playing_ = playing && !completed_;
        if (completed_) {
            // Back to the start, ready to play again.
            engine_->pause();
            engine_->seek(0);
            positionMs_ = 0;
        }
        Q_EMIT changed();
    });
    connect(engine_.get(), &chat::AudioEngine::positionReported, this, [this](qint64 ms) {
        // A late position from before the end would move the bar away from the start again.
        if (completed_) return;
        positionMs_ = std::max<qint64>(0, ms);
        Q_EMIT changed();
    });
}

double VoiceDraftPlayer::progress() const {
    // Keeps a zero length out of the division below. With 1500 of 6000 ms played the result is
    // 0.25.
    if (durationMs_ < 1) return 0;
    return std::clamp(double(positionMs_) / double(durationMs_), 0.0, 1.0);
}

QString VoiceDraftPlayer::timeText() const {
    // At 1500 of 6000 ms this formats the 4500 ms left; the clamp holds it at 0 when the position
    // passes the length.
    if (playing_ || positionMs_ > 0)
        return ComposerVoice::formatMs(std::clamp<qint64>(durationMs_ - positionMs_, 0, durationMs_));
    return ComposerVoice::formatMs(durationMs_);
}

void VoiceDraftPlayer::toggle() {
    if (!loaded_) return;
    if (playing_) {
        engine_->pause();
        return;
    }
    if (completed_) {
        engine_->seek(0);
        positionMs_ = 0;
        // Cleared here so that position reports count again at once, without waiting for the next
        // state report.
        completed_ = false;
    }
    engine_->play();
}

QVariantMap VoiceDraftPlayer::geometry(int bars, qreal width, qreal height) const {
    const auto g = voice_bubble_rules::waveformGeometry(bars, width, height);
    if (!g) return {};
    return {{QStringLiteral("barWidth"), g->barWidth}, {QStringLiteral("gap"), g->gap}};
}

void VoiceDraftPlayer::seek(double fraction) {
    if (!loaded_ || durationMs_ <= 0) return;
    // A fraction of 0.25 on 6000 ms gives 1500; values outside 0 to 1 go to the nearer end.
    const qint64 target = std::llround(std::clamp(fraction, 0.0, 1.0) * double(durationMs_));
    engine_->seek(target);
    // Set without waiting for the engine's report, so the waveform follows the finger. Whether it
    // plays or pauses is left as it was.
    positionMs_ = target;
    completed_ = false;
    Q_EMIT changed();
}

void VoiceDraftPlayer::setScrubbing(bool scrubbing) { SwipeToReply::setVoiceWaveformDragging(scrubbing); }

}  // namespace velm::app
