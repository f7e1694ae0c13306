#include "velm_chat/services/media/voice_message_manager.h"

#include "core/async.h"
#include "core/clock.h"
#include "platform/preferences.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/utils/logger.h"

#include <QFileInfo>
#include <QJsonValue>
#include <QPointer>

#include <array>

namespace velm::chat {

namespace {
constexpr std::array<double, 4> kSpeeds{0.5, 1.0, 1.5, 2.0};

bool isRemote(const QString& path) {
    return path.startsWith(QLatin1String("http://")) || path.startsWith(QLatin1String("https://"));
}

// Lets a player go after the engine's own signal handlers have returned.
void releaseEngine(std::unique_ptr<AudioEngine>& engine) {
    if (!engine) return;
    AudioEngine* e = engine.release();
    e->disconnect();
    e->deleteLater();
}
}  // namespace

QString voiceMessageStateTypeName(VoiceMessageStateType type) {
    switch (type) {
    case VoiceMessageStateType::playing: return QStringLiteral("playing");
    case VoiceMessageStateType::paused: return QStringLiteral("paused");
    case VoiceMessageStateType::completed: return QStringLiteral("completed");
    case VoiceMessageStateType::stopped: return QStringLiteral("stopped");
    case VoiceMessageStateType::seeking: return QStringLiteral("seeking");
    case VoiceMessageStateType::error: return QStringLiteral("error");
    case VoiceMessageStateType::autoPlayNext: return QStringLiteral("autoPlayNext");
    }
    return QString();
}

QString VoiceMessageState::toString() const {
    return QStringLiteral("VoiceMessageState(messageId: ") + messageId + QStringLiteral(", type: ") +
           voiceMessageStateTypeName(type) + QLatin1Char(')');
}

VoiceMessageManager& VoiceMessageManager::instance() {
    static VoiceMessageManager* manager = new VoiceMessageManager();
    return *manager;
}

void VoiceMessageManager::resetForTests() {
    unsubscribe();
    releaseEngine(engine_);
    currentId_.reset();
    positionMs_ = durationMs_ = 0;
    intent_ = Intent::none;
    speed_ = 1.0;
    nextVoice_ = nullptr;
    lastListenWriteMs_.reset();
    lastListenWriteId_.reset();
    autoPlayPending_ = false;
    ending_ = false;
}

void VoiceMessageManager::publish(VoiceMessageState state) { Q_EMIT stateChanged(state); }

VoiceMessageState VoiceMessageManager::withPosition(VoiceMessageStateType type, const QString& id) const {
    VoiceMessageState s;
    s.messageId = id;
    s.type = type;
    s.positionMs = positionMs_;
    s.durationMs = durationMs_;
    return s;
}

void VoiceMessageManager::setGetNextVoiceMessageCallback(NextVoiceCallback callback) {
    nextVoice_ = std::move(callback);
    Logger::info(QStringLiteral("VOICE MANAGER: Auto-play callback ") +
                 (nextVoice_ ? QStringLiteral("set") : QStringLiteral("cleared")));
}

QCoro::Task<> VoiceMessageManager::playMessage(QString id, QString path, std::optional<qint64> startPositionMs) {
    Logger::info(QStringLiteral("VOICE MANAGER: Play requested for ") + id);
    auto stopping = stop();
    co_await std::move(stopping);
    const quint64 request = ++requests_;
    if (path.endsWith(QLatin1String(".enc"))) {
        std::optional<QString> decrypted;
        std::optional<QString> failure;
        try {
            if (!decryptor_) throw std::runtime_error("no decryptor for encrypted voice files is installed");
            auto opening = decryptor_(id, path);
            decrypted = co_await std::move(opening);
        } catch (...) {
            failure = core::currentExceptionText();
        }
        // Another play or a stop came while the note was decrypted: that one owns the player.
        if (request != requests_ || currentId_ || engine_) co_return;
        if (failure) {
            Logger::error(QStringLiteral("VOICE MANAGER: Decryption error for ") + id + QStringLiteral(": ") + *failure);
            publish({id, VoiceMessageStateType::error, {}, {}, QStringLiteral("Decryption error: ") + *failure, {}});
            co_return;
        }
        if (!decrypted) {
            publish({id, VoiceMessageStateType::error, {}, {}, QStringLiteral("Decryption failed"), {}});
            co_return;
        }
        path = *decrypted;
    }
    if (isRemote(path)) {
        Logger::error(QStringLiteral("VOICE MANAGER: Voice file is remote, not downloaded: ") + id);
        publish({id, VoiceMessageStateType::error, {}, {}, QStringLiteral("Voice download failed - please check connection"), {}});
        co_return;
    }
    if (!QFileInfo(path).isFile()) {
        selfHealMissingFile(id);
        publish({id, VoiceMessageStateType::error, {}, {}, QStringLiteral("Voice file not found - download may have failed"), {}});
        co_return;
    }
    try {
        engine_ = AudioEngine::create();
        QPointer<AudioEngine> engine(engine_.get());
        currentId_ = id;
        intent_ = Intent::playing;
        subscribe(engine, id);
        auto loading = engine->load(path);
        const std::optional<qint64> duration = co_await std::move(loading);
        // Another play or a stop came while the file loaded: that one owns the player now.
        if (!engine || engine_.get() != engine.data() || currentId_ != id) co_return;
        if (duration && *duration > 0) durationMs_ = *duration;
        engine->setSpeed(speed_);
        if (startPositionMs && *startPositionMs > 0) {
            engine->seek(*startPositionMs);
            positionMs_ = *startPositionMs;
        }
        engine->play();
        Logger::info(QStringLiteral("VOICE MANAGER: Started playing ") + id + QStringLiteral(" at ") +
                     QString::number(speed_) + QStringLiteral("x speed"));
        autoPlayPending_ = false;
    } catch (...) {
        Logger::error(QStringLiteral("VOICE MANAGER: Error playing ") + id + QStringLiteral(": ") + core::currentExceptionText());
        unsubscribe();
        releaseEngine(engine_);
        currentId_.reset();
        intent_ = Intent::none;
        publish({id, VoiceMessageStateType::error, {}, {}, QStringLiteral("Failed to play voice message"), {}});
    }
}

void VoiceMessageManager::subscribe(AudioEngine* engine, const QString& id) {
    unsubscribe();
    subscriptions_ << connect(engine, &AudioEngine::positionReported, this, [this, id](qint64 ms) { onPosition(id, ms); })
                   << connect(engine, &AudioEngine::durationReported, this, [this, id](qint64 ms) { onDuration(id, ms); })
                   << connect(engine, &AudioEngine::stateReported, this,
                              [this, id](bool playing, AudioProcessing p) { onState(id, playing, p); });
}

void VoiceMessageManager::unsubscribe() {
    for (const auto& c : subscriptions_) disconnect(c);
    subscriptions_.clear();
}

void VoiceMessageManager::onPosition(const QString& id, qint64 ms) {
    if (intent_ == Intent::paused) return;
    positionMs_ = ms;
    publish(withPosition(VoiceMessageStateType::playing, id));
    writeListenThrottled(id, ms);
}

void VoiceMessageManager::onDuration(const QString& id, qint64 ms) {
    if (ms <= 0) return;
    durationMs_ = ms;
    if (intent_ != Intent::paused) publish(withPosition(VoiceMessageStateType::playing, id));
}

void VoiceMessageManager::onState(const QString& id, bool playing, AudioProcessing processing) {
    if (playing && intent_ == Intent::paused) {
        Logger::info(QStringLiteral("VOICE MANAGER: Suppressing engine-initiated resume (user intent=paused) for ") + id);
        if (engine_) engine_->pause();
        publish(withPosition(VoiceMessageStateType::paused, id));
        return;
    }
    switch (processing) {
    case AudioProcessing::idle:
    case AudioProcessing::loading:
    case AudioProcessing::buffering: return;
    case AudioProcessing::completed: core::start(endOfPlayback(), QStringLiteral("voice.endOfPlayback")); return;
    case AudioProcessing::ready:
        if (playing) publish(withPosition(VoiceMessageStateType::playing, id));
        else if (intent_ == Intent::paused) publish(withPosition(VoiceMessageStateType::paused, id));
        return;
    }
}

QCoro::Task<> VoiceMessageManager::endOfPlayback() {
    if (!currentId_ || ending_) co_return;
    ending_ = true;
    const QString id = *currentId_;
    Logger::info(QStringLiteral("VOICE MANAGER: Completed playback for ") + id);
    writeListen(id, durationMs_ >= 1 ? durationMs_ : positionMs_, true);
    std::optional<QString> next;
    if (nextVoice_) {
        Logger::info(QStringLiteral("VOICE MANAGER: Checking for next voice message to auto-play..."));
        try {
            auto asking = nextVoice_(id);
            next = co_await std::move(asking);
        } catch (...) {
            next.reset();
        }
    }
    if (next) {
        Logger::info(QStringLiteral("VOICE MANAGER: Next voice message found: ") + *next);
        autoPlayPending_ = true;
    }
    auto stopping = stop();
    co_await std::move(stopping);
    ending_ = false;
    if (!next) {
        autoPlayPending_ = false;
        publish({id, VoiceMessageStateType::completed, {}, {}, {}, {}});
    } else {
        publish({id, VoiceMessageStateType::autoPlayNext, {}, {}, {}, next});
    }
}

QCoro::Task<> VoiceMessageManager::stop() {
    ++requests_;
    if (!engine_) co_return;
    const std::optional<QString> id = currentId_;
    const qint64 position = positionMs_;
    const qint64 duration = durationMs_;
    unsubscribe();
    if (autoPlayPending_) Logger::info(QStringLiteral("VOICE MANAGER: stop skipping router detach (auto-play pending)"));
    try {
        engine_->stop();
    } catch (...) {
        Logger::info(QStringLiteral("VOICE MANAGER: Cleanup error (safe to ignore): ") + core::currentExceptionText());
    }
    releaseEngine(engine_);
    currentId_.reset();
    positionMs_ = durationMs_ = 0;
    intent_ = Intent::none;
    if (id) {
        writeListen(*id, position, false);
        publish({*id, VoiceMessageStateType::stopped, position, duration, {}, {}});
        Logger::info(QStringLiteral("VOICE MANAGER: Stopped ") + *id);
    }
}

// A player that refused a pause, resume or seek is in no known state: it is let go.
QCoro::Task<> VoiceMessageManager::pause() {
    if (!engine_ || !currentId_) co_return;
    bool failed = false;
    try {
        intent_ = Intent::paused;
        engine_->pause();
        Logger::info(QStringLiteral("VOICE MANAGER: Paused ") + *currentId_);
        writeListen(*currentId_, positionMs_, false);
    } catch (...) {
        Logger::error(QStringLiteral("VOICE MANAGER: Error pausing: ") + core::currentExceptionText());
        failed = true;
    }
    if (failed) {
        auto stopping = stop();
        co_await std::move(stopping);
    }
}

QCoro::Task<> VoiceMessageManager::resume() {
    if (!engine_ || !currentId_) co_return;
    bool failed = false;
    try {
        intent_ = Intent::playing;
        engine_->play();
        Logger::info(QStringLiteral("VOICE MANAGER: Resumed ") + *currentId_);
    } catch (...) {
        Logger::error(QStringLiteral("VOICE MANAGER: Error resuming: ") + core::currentExceptionText());
        failed = true;
    }
    if (failed) {
        auto stopping = stop();
        co_await std::move(stopping);
    }
}

QCoro::Task<> VoiceMessageManager::seekTo(qint64 positionMs) {
    if (!engine_ || !currentId_) co_return;
    bool failed = false;
    try {
        engine_->seek(positionMs);
        positionMs_ = positionMs;
        publish(withPosition(VoiceMessageStateType::seeking, *currentId_));
    } catch (...) {
        Logger::error(QStringLiteral("VOICE MANAGER: Error seeking: ") + core::currentExceptionText());
        failed = true;
    }
    if (failed) {
        auto stopping = stop();
        co_await std::move(stopping);
    }
}

QCoro::Task<> VoiceMessageManager::setPlaybackSpeed(double x) {
    if (std::find(kSpeeds.begin(), kSpeeds.end(), x) == kSpeeds.end()) {
        Logger::info(QStringLiteral("VOICE MANAGER: Invalid speed ") + QString::number(x) + QStringLiteral(", using 1.0"));
        x = 1.0;
    }
    speed_ = x;
    Q_EMIT speedChanged(x);
    try {
        platform::Preferences::instance().update(QStringLiteral("voice_playback_speed"),
                                                 [x](const std::optional<QJsonValue>&) { return QJsonValue(x); });
    } catch (...) {
        Logger::warning(QStringLiteral("VOICE MANAGER: Could not save the speed: ") + core::currentExceptionText());
    }
    if (engine_ && engine_->playing()) engine_->setSpeed(x);
    if (currentId_) {
        if (isPlaying()) publish(withPosition(VoiceMessageStateType::playing, *currentId_));
        else if (isMessagePaused(*currentId_)) publish(withPosition(VoiceMessageStateType::paused, *currentId_));
    }
    co_return;
}

QCoro::Task<> VoiceMessageManager::cyclePlaybackSpeed() {
    const auto it = std::find(kSpeeds.begin(), kSpeeds.end(), speed_);
    const int at = it == kSpeeds.end() ? -1 : int(it - kSpeeds.begin());
    auto setting = setPlaybackSpeed(kSpeeds[size_t((at + 1) % int(kSpeeds.size()))]);
    co_await std::move(setting);
}

bool VoiceMessageManager::isMessagePaused(const QString& id) const {
    if (!engine_ || currentId_ != id || engine_->playing()) return false;
    const AudioProcessing p = engine_->processing();
    return p == AudioProcessing::ready || p == AudioProcessing::buffering;
}

bool VoiceMessageManager::isPlaying() const { return engine_ && engine_->playing(); }

void VoiceMessageManager::writeListenThrottled(const QString& id, qint64 ms) {
    if (durationMs_ <= 0) return;
    const qint64 now = core::clock().monotonicMs();
    if (lastListenWriteId_ == id && lastListenWriteMs_ && now - *lastListenWriteMs_ < kListenWriteThrottleMs) return;
    lastListenWriteId_ = id;
    lastListenWriteMs_ = now;
    writeListen(id, ms, false);
}

void VoiceMessageManager::writeListen(const QString& id, qint64 ms, bool fullyPlayed) {
    DatabaseService::instance().updateVoiceLocalListenState(id, ms, {.forceSet = false, .markFullyPlayed = fullyPlayed});
}

void VoiceMessageManager::selfHealMissingFile(const QString& id) {
    try {
        const std::shared_ptr<ChatSession> session = ChatSession::current();
        if (!session) return;
        const std::optional<Message> row = DatabaseService::instance().getMessageById(id);
        if (!row || row->senderId == session->account().owner()) return;
        DatabaseService::instance().updateMessageDownloadStatus(
            id, DownloadStatus::failed, {.error = QStringLiteral("Cached voice file missing")});
    } catch (...) {
        Logger::warning(QStringLiteral("VOICE MANAGER: Could not mark the missing voice file: ") + core::currentExceptionText());
    }
}

}  // namespace velm::chat
