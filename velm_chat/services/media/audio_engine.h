#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

// Where an engine's loaded item stands.
enum class AudioProcessing { idle, loading, buffering, ready, completed };

// One audio player of the media-player library: loads a local file, plays, pauses, seeks,
// changes speed; reports position, duration and its playing flag with its processing state.
// Times are milliseconds. The program installs the factory (libmpv); tests install fakes.
class AudioEngine : public QObject {
    Q_OBJECT
public:
    using Factory = std::function<std::unique_ptr<AudioEngine>()>;

    // Answers the duration when the file tells it; throws std::runtime_error when it cannot load.
    virtual QCoro::Task<std::optional<qint64>> load(QString path) = 0;
    virtual void play() = 0;
    virtual void pause() = 0;
    virtual void seek(qint64 positionMs) = 0;
    virtual void setSpeed(double speed) = 0;
    virtual void stop() = 0;
    virtual bool playing() const = 0;
    virtual AudioProcessing processing() const = 0;

    // A new engine from the installed factory; throws std::runtime_error when none is installed.
    static std::unique_ptr<AudioEngine> create();
    static void setFactory(Factory factory);

Q_SIGNALS:
    void positionReported(qint64 positionMs);
    void durationReported(qint64 durationMs);
    void stateReported(bool playing, velm::chat::AudioProcessing processing);
    void errorReported(QString text);
};

}  // namespace velm::chat
