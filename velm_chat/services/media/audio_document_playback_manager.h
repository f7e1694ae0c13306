#pragma once

#include "core/clock.h"
#include "velm_chat/services/media/audio_engine.h"

#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

enum class AudioDocStatus { idle, loading, playing, paused };

struct AudioDocState {
    std::optional<QString> messageId;
    std::optional<QString> title;
    AudioDocStatus status = AudioDocStatus::idle;
    qint64 positionMs = 0;
    qint64 durationMs = 0;
    double rate = 1.0;
    bool operator==(const AudioDocState&) const = default;
};

// Plays one audio document at a time for the inline players and the document bar; lets
// the player go when the document ends, is stopped, or has been paused for 5 minutes.
class AudioDocumentPlaybackManager final : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kIdleTeardownMs = 300000;
    static AudioDocumentPlaybackManager& instance();

    QCoro::Task<> play(QString messageId, QString title, QString path);
    QCoro::Task<> toggle(QString messageId, QString title, QString path);
    QCoro::Task<> pause();
    QCoro::Task<> resume();
    QCoro::Task<> seek(qint64 positionMs);
    QCoro::Task<> seekFraction(double fraction);
    QCoro::Task<> cycleSpeed();
    QCoro::Task<> stop();
    AudioDocState state() const;

    void resetForTests();

Q_SIGNALS:
    void stateChanged(const velm::chat::AudioDocState& state);

private:
    AudioDocumentPlaybackManager() = default;
    void publish() { Q_EMIT stateChanged(state()); }
    void releasePlayer();

    std::unique_ptr<AudioEngine> engine_;
    QList<QMetaObject::Connection> subscriptions_;
    std::optional<QString> messageId_;
    std::optional<QString> title_;
    qint64 positionMs_ = 0;
    qint64 durationMs_ = 0;
    AudioDocStatus status_ = AudioDocStatus::idle;
    double rate_ = 1.0;
    core::TimerHandle idleTimer_;
};

}  // namespace velm::chat

Q_DECLARE_METATYPE(velm::chat::AudioDocState)
