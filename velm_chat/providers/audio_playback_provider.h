#pragma once

#include "core/clock.h"
#include "core/state_notifier.h"
#include "velm_chat/utils/state_synchronization_utils.h"

#include <QMetaObject>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

struct VoiceMessageState;

enum class AudioPlaybackStatus { idle, playing, paused, error, autoPlayNext };

// The voice player's state as the bubbles and the voice bar see it.
struct AudioPlaybackState {
    std::optional<QString> messageId;
    std::optional<QString> nextMessageId;
    AudioPlaybackStatus status = AudioPlaybackStatus::idle;
    qint64 positionMs = 0;
    qint64 durationMs = 0;
    std::optional<QString> error;

    static AudioPlaybackState playing(QString id, qint64 positionMs, qint64 durationMs);
    static AudioPlaybackState paused(QString id, qint64 positionMs, qint64 durationMs);
    static AudioPlaybackState failed(QString id, QString error);
    static AudioPlaybackState autoPlayNext(QString id, QString nextId);
    AudioPlaybackState copyWith(qint64 positionMs, qint64 durationMs) const;

    double progress() const { return durationMs < 1 ? 0.0 : double(positionMs) / double(durationMs); }
    bool hasActiveMessage() const { return messageId && status != AudioPlaybackStatus::idle; }
    // The next message id takes no part.
    bool operator==(const AudioPlaybackState& o) const {
        return messageId == o.messageId && status == o.status && positionMs == o.positionMs &&
               durationMs == o.durationMs && error == o.error;
    }
    QString toString() const;
};

// Turns the voice player's published changes into one state every bubble selects from;
// the player's reports reach it through the 16 ms keyed queue, its own operations set their
// state at once. One per process, living as long as the shell.
class AudioPlayback final : public core::StateNotifier<AudioPlaybackState>, private StateSynchronizationMixin {
    Q_OBJECT
public:
    static constexpr qint64 kAutoPlayNextResetMs = 100;
    static constexpr qint64 kResumeMinMs = 500;

    AudioPlayback();
    ~AudioPlayback() override;
    static AudioPlayback& instance();

    QCoro::Task<> playMessage(QString path, QString messageId);
    QCoro::Task<> togglePlayback(QString path, QString messageId);
    QCoro::Task<> pause();
    QCoro::Task<> resume();
    QCoro::Task<> seekTo(qint64 positionMs);
    QCoro::Task<> stop();

    // Where a note starts from its stored listen state: none below 500 ms or within the
    // last 500 ms of a known length.
    static std::optional<qint64> startPositionFor(std::optional<qint64> listenedMs, std::optional<qint64> durationMs);

private:
    void apply(const VoiceMessageState& event);
    void set(AudioPlaybackState next);

    QMetaObject::Connection subscription_;
    core::TimerHandle resetTimer_;
};

// The voice player's global speed, mirrored for the speed chips.
class CurrentPlaybackSpeed final : public core::StateNotifier<double>, private StateSynchronizationMixin {
    Q_OBJECT
public:
    CurrentPlaybackSpeed();
    ~CurrentPlaybackSpeed() override;
    static CurrentPlaybackSpeed& instance();
    void refreshSpeed();

private:
    QMetaObject::Connection subscription_;
};

}  // namespace velm::chat
