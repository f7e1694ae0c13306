/*
 * Plays tones through QSoundEffect behind the TonePlayer interface, unless a maker installed on
 * the calling thread supplies another player. The effect is made by the first play() and kept, so
 * stop() and resume() act on the last source, loop count and volume.
 */
#include "platform/tone_player.h"

#include <QAudioDevice>
#include <QMediaDevices>
#include <QSoundEffect>
#include <QUrl>

namespace velm::platform {

namespace {

class SoundEffectTonePlayer final : public TonePlayer {
public:
    void play(const QString& wavPath, bool loop, double volume) override {
        // Checked at each play() and resume(), because the output device can disappear between
        // them.
        requireOutput();
        if (!effect_) effect_ = std::make_unique<QSoundEffect>();
        effect_->setSource(QUrl::fromLocalFile(wavPath));
        effect_->setLoopCount(loop ? QSoundEffect::Infinite : 1);
        effect_->setVolume(float(volume));
        if (effect_->status() == QSoundEffect::Error) throw TonePlayerError("cannot read " + wavPath.toStdString());
        effect_->play();
    }
    void stop() override {
        // The effect is kept for a later resume(); before the first play() there is nothing to
        // stop.
        if (effect_) effect_->stop();
    }
    void resume() override {
        requireOutput();
        if (!effect_) throw TonePlayerError("nothing to resume");
        // A tone that is still sounding is left alone.
        if (!effect_->isPlaying()) effect_->play();
    }

private:
    static void requireOutput() {
        if (QMediaDevices::defaultAudioOutput().isNull()) throw TonePlayerError("no audio output device");
    }
    std::unique_ptr<QSoundEffect> effect_;
};

thread_local TonePlayer::Maker installedMaker;

}  // namespace

std::unique_ptr<TonePlayer> TonePlayer::create(const QString& playerId) {
    // The maker is thread-local, so one installed on another thread has no effect here.
    if (installedMaker) return installedMaker(playerId);
    return std::make_unique<SoundEffectTonePlayer>();
}

void TonePlayer::install(Maker maker) { installedMaker = std::move(maker); }

}  // namespace velm::platform
