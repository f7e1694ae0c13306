#pragma once

#include <QByteArray>
#include <QFile>
#include <QObject>
#include <QString>

#include <limits>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::platform {

// How a voice note is captured: 16-bit PCM into a WAV file. The bit rate is the encoder's
// hint; the gain, echo and noise processing stay off.
struct RecordConfig {
    int sampleRate = 16000;
    int channels = 1;
    int bitRate = 32000;
    bool autoGain = false;
    bool echoCancel = false;
    bool noiseSuppress = false;
};

enum class RecorderState { recording, paused, stopped };

// Writes 16-bit PCM as a WAV file; the header's sizes are set when it closes. The level is
// that of the newest block, in dBFS (minus infinity for silence).
class WavWriter {
public:
    bool open(const QString& path, int sampleRate, int channels);
    void append(const QByteArray& pcm);
    // The file's path; none when nothing was opened.
    std::optional<QString> close();
    bool isOpen() const { return file_.isOpen(); }
    double levelDbfs() const { return levelDbfs_; }
    qint64 dataBytes() const { return dataBytes_; }

    // The playing time of a 16-bit PCM WAV file from its header; none for any other file.
    static std::optional<qint64> durationMs(const QString& path);

private:
    QFile file_;
    qint64 dataBytes_ = 0;
    double levelDbfs_ = -std::numeric_limits<double>::infinity();
};

// The capture of voice notes. start throws when it cannot record (its message says why);
// stop answers the written file.
class AudioRecorder : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~AudioRecorder() override = default;

    virtual bool hasInputDevice() const = 0;
    virtual QCoro::Task<> start(RecordConfig config, QString path) = 0;
    virtual QCoro::Task<std::optional<QString>> stop() = 0;
    // The level of the newest captured audio (not its peak); throws when nothing records.
    virtual double currentLevelDbfs() const = 0;

    // The recorder in force: the system's audio input, or a generated tone when the setting
    // VELM_AUDIO_INPUT=generated asks for one (machines without a microphone); tests install others.
    static AudioRecorder& instance();
    // Installs a recorder (not owned); nullptr restores the default.
    static void install(AudioRecorder* recorder);

Q_SIGNALS:
    void stateChanged(velm::platform::RecorderState state);
};

// A tone that swells and fades, written at the configured rate on the installed clock's
// timer: the audio input of machines without a microphone and of tests.
class GeneratedAudioRecorder final : public AudioRecorder {
    Q_OBJECT
public:
    explicit GeneratedAudioRecorder(QObject* parent = nullptr);
    ~GeneratedAudioRecorder() override;

    bool hasInputDevice() const override { return hasDevice_; }
    QCoro::Task<> start(RecordConfig config, QString path) override;
    QCoro::Task<std::optional<QString>> stop() override;
    double currentLevelDbfs() const override;

    // Tests: no input device; the system pausing the capture.
    void setHasInputDevice(bool has) { hasDevice_ = has; }
    void simulatePause();

private:
    struct Running;
    std::unique_ptr<Running> running_;
    bool hasDevice_ = true;
};

}  // namespace velm::platform
