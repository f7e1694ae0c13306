#include "velm_chat/providers/audio_playback_provider.h"

#include "core/async.h"
#include "core/clock.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/media/voice_message_manager.h"
#include "velm_chat/utils/logger.h"
#include "velm_chat/utils/provider_memory_manager.h"

namespace velm::chat {

namespace {
const QString kKey = QStringLiteral("audio_playback");
const QString kSpeedKey = QStringLiteral("playback_speed");
constexpr int kPlaybackWeight = 1024;
constexpr int kSpeedWeight = 128;

QString statusName(AudioPlaybackStatus s) {
    switch (s) {
    case AudioPlaybackStatus::idle: return QStringLiteral("idle");
    case AudioPlaybackStatus::playing: return QStringLiteral("playing");
    case AudioPlaybackStatus::paused: return QStringLiteral("paused");
    case AudioPlaybackStatus::error: return QStringLiteral("error");
    case AudioPlaybackStatus::autoPlayNext: return QStringLiteral("autoPlayNext");
    }
    return QString();
}

void logFailure(const QString& what) {
    Logger::debug(QStringLiteral("AUDIO PROVIDER: Error ") + what + QStringLiteral(": ") + core::currentExceptionText());
}
}  // namespace

AudioPlaybackState AudioPlaybackState::playing(QString id, qint64 positionMs, qint64 durationMs) {
    return {std::move(id), std::nullopt, AudioPlaybackStatus::playing, positionMs, durationMs, std::nullopt};
}
AudioPlaybackState AudioPlaybackState::paused(QString id, qint64 positionMs, qint64 durationMs) {
    return {std::move(id), std::nullopt, AudioPlaybackStatus::paused, positionMs, durationMs, std::nullopt};
}
AudioPlaybackState AudioPlaybackState::failed(QString id, QString error) {
    return {std::move(id), std::nullopt, AudioPlaybackStatus::error, 0, 0, std::move(error)};
}
AudioPlaybackState AudioPlaybackState::autoPlayNext(QString id, QString nextId) {
    return {std::move(id), std::move(nextId), AudioPlaybackStatus::autoPlayNext, 0, 0, std::nullopt};
}
AudioPlaybackState AudioPlaybackState::copyWith(qint64 position, qint64 duration) const {
    return {messageId, std::nullopt, status, position, duration, error};
}

QString AudioPlaybackState::toString() const {
    return QStringLiteral("AudioPlaybackState(messageId: ") + messageId.value_or(QStringLiteral("null")) +
           QStringLiteral(", status: ") + statusName(status) + QStringLiteral(", position: ") + QString::number(positionMs) +
           QStringLiteral("ms, duration: ") + QString::number(durationMs) + QStringLiteral("ms, progress: ") +
           QString::number(progress() * 100, 'f', 1) + QStringLiteral("%, error: ") + error.value_or(QStringLiteral("null")) +
           QLatin1Char(')');
}

AudioPlayback::AudioPlayback() : StateNotifier(AudioPlaybackState{}) {
    ProviderMemoryManager::instance().registerProvider(kKey, kPlaybackWeight);
    subscription_ = connect(&VoiceMessageManager::instance(), &VoiceMessageManager::stateChanged, this,
                            [this](const VoiceMessageState& event) {
                                queueStateUpdate(kKey, [this, event] { apply(event); });
                            });
}

AudioPlayback::~AudioPlayback() {
    disconnect(subscription_);
    ProviderMemoryManager::instance().unregisterProvider(kKey);
}

AudioPlayback& AudioPlayback::instance() {
    static AudioPlayback* playback = new AudioPlayback();
    return *playback;
}

void AudioPlayback::set(AudioPlaybackState next) {
    if (next == state() && next.nextMessageId == state().nextMessageId) return;
    setState(std::move(next));
}

void AudioPlayback::apply(const VoiceMessageState& e) {
    const AudioPlaybackState& s = state();
    const bool same = s.messageId == e.messageId;
    switch (e.type) {
    case VoiceMessageStateType::playing:
        if (s.status == AudioPlaybackStatus::paused && same)
            set(s.copyWith(e.positionMs.value_or(s.positionMs), e.durationMs.value_or(s.durationMs)));
        else
            set(AudioPlaybackState::playing(e.messageId, e.positionMs.value_or(0), e.durationMs.value_or(0)));
        return;
    case VoiceMessageStateType::paused:
        set(AudioPlaybackState::paused(e.messageId, e.positionMs.value_or(0), e.durationMs.value_or(0)));
        return;
    case VoiceMessageStateType::completed:
    case VoiceMessageStateType::stopped:
        if (!s.messageId || same) set(AudioPlaybackState{});
        return;
    case VoiceMessageStateType::seeking:
        if (s.status == AudioPlaybackStatus::playing || s.status == AudioPlaybackStatus::paused)
            set(s.copyWith(e.positionMs.value_or(s.positionMs), e.durationMs.value_or(s.durationMs)));
        return;
    case VoiceMessageStateType::error:
        set(AudioPlaybackState::failed(e.messageId, e.error.value_or(QStringLiteral("Unknown error"))));
        return;
    case VoiceMessageStateType::autoPlayNext:
        set(AudioPlaybackState::autoPlayNext(e.messageId, e.nextMessageId.value_or(QString())));
        resetTimer_ = core::clock().singleShot(kAutoPlayNextResetMs, [this] {
            queueStateUpdate(QStringLiteral("audio_playback_reset"), [this] { set(AudioPlaybackState{}); });
        });
        return;
    }
}

std::optional<qint64> AudioPlayback::startPositionFor(std::optional<qint64> listenedMs, std::optional<qint64> durationMs) {
    const qint64 p = listenedMs.value_or(0);
    const qint64 d = durationMs.value_or(0);
    if (p < kResumeMinMs) return std::nullopt;
    if (d >= 1 && p >= d - kResumeMinMs) return std::nullopt;
    return p;
}

QCoro::Task<> AudioPlayback::playMessage(QString path, QString messageId) {
    const AudioPlaybackState& s = state();
    const bool same = s.messageId == messageId;
    set(AudioPlaybackState::playing(messageId, same ? s.positionMs : 0, same ? s.durationMs : 0));
    Logger::info(QStringLiteral("AUDIO PROVIDER: Playing message ") + messageId);
    try {
        std::optional<qint64> start;
        if (const std::optional<Message> row = DatabaseService::instance().getMessageById(messageId);
            row && (row->type == QLatin1String("voice") || row->type == QLatin1String("audio")))
            start = startPositionFor(row->voiceLocalMaxPositionMs, row->mediaDuration);
        auto playing = VoiceMessageManager::instance().playMessage(messageId, path, start);
        co_await std::move(playing);
    } catch (...) {
        const QString error = core::currentExceptionText();
        logFailure(QStringLiteral("playing message"));
        set(AudioPlaybackState::failed(messageId, error));
    }
}

QCoro::Task<> AudioPlayback::togglePlayback(QString path, QString messageId) {
    const AudioPlaybackState s = state();
    if (s.messageId == messageId && s.status == AudioPlaybackStatus::playing) {
        auto pausing = pause();
        co_await std::move(pausing);
    } else if (s.messageId == messageId && s.status == AudioPlaybackStatus::paused) {
        auto resuming = resume();
        co_await std::move(resuming);
    } else {
        auto playing = playMessage(path, messageId);
        co_await std::move(playing);
    }
}

QCoro::Task<> AudioPlayback::pause() {
    const AudioPlaybackState s = state();
    if (!s.messageId) co_return;
    set(AudioPlaybackState::paused(*s.messageId, s.positionMs, s.durationMs));
    try {
        auto pausing = VoiceMessageManager::instance().pause();
        co_await std::move(pausing);
    } catch (...) {
        logFailure(QStringLiteral("pausing"));
    }
}

QCoro::Task<> AudioPlayback::resume() {
    const AudioPlaybackState s = state();
    if (!s.messageId) co_return;
    set(AudioPlaybackState::playing(*s.messageId, s.positionMs, s.durationMs));
    try {
        auto resuming = VoiceMessageManager::instance().resume();
        co_await std::move(resuming);
    } catch (...) {
        logFailure(QStringLiteral("resuming"));
    }
}

QCoro::Task<> AudioPlayback::seekTo(qint64 positionMs) {
    if (!state().messageId) co_return;
    Logger::info(QStringLiteral("AUDIO PROVIDER: Seeking to ") + QString::number(positionMs) + QStringLiteral("ms"));
    try {
        auto seeking = VoiceMessageManager::instance().seekTo(positionMs);
        co_await std::move(seeking);
    } catch (...) {
        logFailure(QStringLiteral("seeking"));
    }
}

QCoro::Task<> AudioPlayback::stop() {
    try {
        auto stopping = VoiceMessageManager::instance().stop();
        co_await std::move(stopping);
    } catch (...) {
        logFailure(QStringLiteral("stopping"));
    }
}

CurrentPlaybackSpeed::CurrentPlaybackSpeed() : StateNotifier(VoiceMessageManager::instance().speed()) {
    ProviderMemoryManager::instance().registerProvider(kSpeedKey, kSpeedWeight);
    Logger::info(QStringLiteral("AUDIO PROVIDER: Initial playback speed ") + QString::number(state()));
    subscription_ = connect(&VoiceMessageManager::instance(), &VoiceMessageManager::speedChanged, this, [this](double speed) {
        queueStateUpdate(kSpeedKey, [this, speed] { setState(speed); });
    });
}

CurrentPlaybackSpeed::~CurrentPlaybackSpeed() {
    disconnect(subscription_);
    ProviderMemoryManager::instance().unregisterProvider(kSpeedKey);
}

CurrentPlaybackSpeed& CurrentPlaybackSpeed::instance() {
    static CurrentPlaybackSpeed* speed = new CurrentPlaybackSpeed();
    return *speed;
}

void CurrentPlaybackSpeed::refreshSpeed() {
    queueStateUpdate(QStringLiteral("speed_refresh"), [this] { setState(VoiceMessageManager::instance().speed()); });
}

}  // namespace velm::chat
