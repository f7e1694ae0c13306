#include "velm_rodavuz/widgets/mpv_audio_engine.h"

#include "velm_rodavuz/widgets/mpv_player.h"

namespace velm::app {

MpvAudioEngine::MpvAudioEngine() : player_(std::make_unique<MpvPlayer>(nullptr, true)) {
    connect(player_.get(), &MpvPlayer::positionChanged, this, [this] { Q_EMIT positionReported(player_->position()); });
    connect(player_.get(), &MpvPlayer::durationChanged, this, [this] {
        if (player_->duration() > 0) Q_EMIT durationReported(player_->duration());
    });
    connect(player_.get(), &MpvPlayer::pausedChanged, this, [this] {
        if (!player_->paused()) ended_ = false;
        if (player_->loaded()) Q_EMIT stateReported(playing(), processing());
    });
    connect(player_.get(), &MpvPlayer::errorReported, this, &MpvAudioEngine::errorReported);
    connect(player_.get(), &MpvPlayer::endReached, this, [this] {
        ended_ = true;
        Q_EMIT stateReported(false, chat::AudioProcessing::completed);
    });
}

MpvAudioEngine::~MpvAudioEngine() = default;

QCoro::Task<std::optional<qint64>> MpvAudioEngine::load(QString path) {
    ended_ = false;
    auto opening = player_->open(path);
    co_await std::move(opening);
    if (player_->duration() > 0) co_return player_->duration();
    co_return std::nullopt;
}

void MpvAudioEngine::play() { player_->play(); }
void MpvAudioEngine::pause() { player_->pause(); }
void MpvAudioEngine::seek(qint64 positionMs) { player_->seek(positionMs); }
void MpvAudioEngine::setSpeed(double speed) { player_->setRate(speed); }
void MpvAudioEngine::stop() { player_->stop(); }
bool MpvAudioEngine::playing() const { return player_->loaded() && !player_->paused() && !ended_; }

chat::AudioProcessing MpvAudioEngine::processing() const {
    if (ended_) return chat::AudioProcessing::completed;
    return player_->loaded() ? chat::AudioProcessing::ready : chat::AudioProcessing::loading;
}

void MpvAudioEngine::install() {
    chat::AudioEngine::setFactory([] { return std::make_unique<MpvAudioEngine>(); });
}

}  // namespace velm::app
