#pragma once

#include "velm_chat/services/media/audio_engine.h"

#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

enum class VoiceMessageStateType { playing, paused, completed, stopped, seeking, error, autoPlayNext };
QString voiceMessageStateTypeName(VoiceMessageStateType type);

// One change of the voice-note player.
struct VoiceMessageState {
    QString messageId;
    VoiceMessageStateType type = VoiceMessageStateType::stopped;
    std::optional<qint64> positionMs;
    std::optional<qint64> durationMs;
    std::optional<QString> error;
    std::optional<QString> nextMessageId;
    QString toString() const;
};

// Plays voice notes, one at a time, for the whole process: the current note, its position
// and duration, what the user last asked for, one global speed; records how far each note
// was heard; after a note ends, asks the open chat for the next one to auto-play.
class VoiceMessageManager final : public QObject {
    Q_OBJECT
public:
    using NextVoiceCallback = std::function<QCoro::Task<std::optional<QString>>(QString finishedId)>;
    static constexpr qint64 kListenWriteThrottleMs = 2000;

    static VoiceMessageManager& instance();

    // Stops whatever plays, then plays this file. Never fails: errors are published.
    QCoro::Task<> playMessage(QString messageId, QString path, std::optional<qint64> startPositionMs = std::nullopt);
    QCoro::Task<> stop();
    QCoro::Task<> pause();
    QCoro::Task<> resume();
    QCoro::Task<> seekTo(qint64 positionMs);
    QCoro::Task<> setPlaybackSpeed(double speed);
    QCoro::Task<> cyclePlaybackSpeed();

    bool isMessagePaused(const QString& messageId) const;
    bool isPlaying() const;
    double speed() const { return speed_; }
    std::optional<QString> currentMessageId() const { return currentId_; }
    qint64 positionMs() const { return positionMs_; }
    qint64 durationMs() const { return durationMs_; }
    void setGetNextVoiceMessageCallback(NextVoiceCallback callback);
    // Opens a voice note whose file is still encrypted (".enc"): the decrypted file's path,
    // or none. The chat library installs it with its received-media services.
    using OnDemandDecryptor = std::function<QCoro::Task<std::optional<QString>>(QString messageId, QString path)>;
    void setOnDemandDecryptor(OnDemandDecryptor decryptor) { decryptor_ = std::move(decryptor); }

    // Test hook: forgets the player and all state (the process-wide instance outlives tests).
    void resetForTests();

Q_SIGNALS:
    void stateChanged(const velm::chat::VoiceMessageState& state);
    void speedChanged(double speed);

private:
    enum class Intent { none, playing, paused };
    VoiceMessageManager() = default;

    void publish(VoiceMessageState state);
    VoiceMessageState withPosition(VoiceMessageStateType type, const QString& id) const;
    void subscribe(AudioEngine* engine, const QString& id);
    void unsubscribe();
    void onPosition(const QString& id, qint64 ms);
    void onDuration(const QString& id, qint64 ms);
    void onState(const QString& id, bool playing, AudioProcessing processing);
    QCoro::Task<> endOfPlayback();
    void writeListenThrottled(const QString& id, qint64 ms);
    static void writeListen(const QString& id, qint64 ms, bool fullyPlayed);
    static void selfHealMissingFile(const QString& id);

    std::unique_ptr<AudioEngine> engine_;
    std::optional<QString> currentId_;
    // Counts plays and stops: a play whose note is still being decrypted when another play
    // or a stop comes (a sign-out stops too) gives way to it.
    quint64 requests_ = 0;
    qint64 positionMs_ = 0;
    qint64 durationMs_ = 0;
    Intent intent_ = Intent::none;
    QList<QMetaObject::Connection> subscriptions_;
    double speed_ = 1.0;
    NextVoiceCallback nextVoice_;
    OnDemandDecryptor decryptor_;
    std::optional<qint64> lastListenWriteMs_;
    std::optional<QString> lastListenWriteId_;
    bool autoPlayPending_ = false;
    bool ending_ = false;
};

}  // namespace velm::chat

Q_DECLARE_METATYPE(velm::chat::VoiceMessageState)
