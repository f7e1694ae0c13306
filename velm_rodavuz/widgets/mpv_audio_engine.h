#pragma once

#include "velm_chat/services/media/audio_engine.h"

#include <memory>

namespace velm::app {

class MpvPlayer;

// The voice and audio-document players' engine: an audio-only libmpv player.
class MpvAudioEngine final : public chat::AudioEngine {
    Q_OBJECT
public:
    MpvAudioEngine();
    ~MpvAudioEngine() override;

    QCoro::Task<std::optional<qint64>> load(QString path) override;
    void play() override;
    void pause() override;
    void seek(qint64 positionMs) override;
    void setSpeed(double speed) override;
    void stop() override;
    bool playing() const override;
    chat::AudioProcessing processing() const override;

    // Makes every later chat::AudioEngine::create() answer an engine of this kind.
    static void install();

private:
    std::unique_ptr<MpvPlayer> player_;
    bool ended_ = false;
};

}  // namespace velm::app
