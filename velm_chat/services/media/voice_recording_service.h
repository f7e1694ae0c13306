#pragma once

#include "core/clock.h"

#include <QList>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::platform {
class AudioRecorder;
enum class RecorderState;
}  // namespace velm::platform

namespace velm::chat {

// The one recorder of voice notes: a WAV file per recording in the voice-note folder, a
// level window (at most 200 samples, one per 100 ms), the elapsed time once a second, a check
// of the file when it stops, and an event when the system pauses the capture. Nothing it does
// throws to the caller.
class VoiceRecordingService final : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxSamples = 200;

    static VoiceRecordingService& instance();
    // Tests: over their own audio input (not owned).
    explicit VoiceRecordingService(platform::AudioRecorder* recorder = nullptr, QObject* parent = nullptr);
    ~VoiceRecordingService() override;

    QCoro::Task<bool> hasMicrophonePermission();
    QCoro::Task<> warmUp();
    QCoro::Task<> coolDown();
    // None when the recording runs; else "Already recording", "No microphone detected" or
    // "Could not start recording".
    QCoro::Task<std::optional<QString>> startRecording();
    // The path of a usable recording, or none.
    QCoro::Task<std::optional<QString>> stopRecording();
    // Stops and deletes the file.
    QCoro::Task<> cancelRecording();
    QCoro::Task<std::optional<std::chrono::milliseconds>> getFileDuration(QString path);

    bool isRecording() const { return recording_; }
    bool warmedUp() const { return warmedUp_; }
    std::optional<QString> currentFilePath() const { return currentPath_; }
    const QList<double>& levelSamples() const { return levels_; }
    // Run when a recording attempt begins (the composer stops a playing voice note).
    std::function<void()> onBeforeStart;

    // The level in dBFS mapped to 0.05..1.0 (before jitter).
    static double levelFromDbfs(double dbfs);
    // The smallest size a file of this many seconds may have; the rest is corrupt.
    static qint64 corruptFloorBytes(double seconds);

Q_SIGNALS:
    void recordingStateChanged(bool recording);
    void durationChanged(std::chrono::milliseconds elapsed);
    void amplitudeChanged(const QList<double>& samples);
    void interrupted();

private:
    platform::AudioRecorder& recorder() const;
    // "voice_messages" in the signed-in account's media folder; NoChatSession without one.
    static QString voiceFolder();
    void startLevelSampling();
    void stopLevelSampling();
    void sampleLevel();
    void failToIdle();
    void onRecorderState(platform::RecorderState state);

    platform::AudioRecorder* recorder_;
    bool recording_ = false;
    bool warmedUp_ = false;
    std::optional<QString> currentPath_;
    std::optional<qint64> startMs_;
    QList<double> levels_;
    core::TimerHandle levelTimer_;
    int ticks_ = 0;
    QMetaObject::Connection stateSubscription_;
};

}  // namespace velm::chat
