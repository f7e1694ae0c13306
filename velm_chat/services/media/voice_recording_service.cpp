#include "velm_chat/services/media/voice_recording_service.h"

#include "core/async.h"
#include "platform/audio_recorder.h"
#include "platform/private_files.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/media/microphone_busy.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_chat/utils/logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QRandomGenerator>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace velm::chat {

namespace {
double jitter() { return QRandomGenerator::global()->generateDouble(); }
}  // namespace

VoiceRecordingService& VoiceRecordingService::instance() {
    static VoiceRecordingService service;
    return service;
}

VoiceRecordingService::VoiceRecordingService(platform::AudioRecorder* recorder, QObject* parent)
    : QObject(parent), recorder_(recorder) {}

VoiceRecordingService::~VoiceRecordingService() { disconnect(stateSubscription_); }

platform::AudioRecorder& VoiceRecordingService::recorder() const {
    return recorder_ ? *recorder_ : platform::AudioRecorder::instance();
}

// The desktop asks no permission: a microphone is there when an input can be opened.
QCoro::Task<bool> VoiceRecordingService::hasMicrophonePermission() { co_return recorder().hasInputDevice(); }

// The desktop has no audio session to prepare.
QCoro::Task<> VoiceRecordingService::warmUp() {
    warmedUp_ = true;
    co_return;
}

QCoro::Task<> VoiceRecordingService::coolDown() {
    warmedUp_ = false;
    co_return;
}

double VoiceRecordingService::levelFromDbfs(double l) {
    if (!std::isfinite(l)) return 0.05;
    double v;
    if (l > -20) v = (l + 20) / 20 * 0.2 + 0.8;
    else if (l > -40) v = (l + 40) / 20 * 0.3 + 0.5;
    else if (l > -60) v = (l + 60) / 20 * 0.3 + 0.2;
    else if (l > -80) v = (l + 80) / 20 * 0.15 + 0.05;
    else v = std::max(0.0, (160 + l) / 80) * 0.05 + 0.05;
    return std::clamp(v, 0.05, 1.0);
}

qint64 VoiceRecordingService::corruptFloorBytes(double seconds) {
    const qint64 minExpected = qint64(seconds * 2000 + 2000);
    return std::max<qint64>(std::llround(0.3 * double(minExpected)), 1000);
}

QString VoiceRecordingService::voiceFolder() {
    // A recording is its account's alone: never in a folder every account of the machine shares.
    const std::optional<QString> account = MediaPathResolver::sessionAccountFolder();
    if (!account) throw NoChatSession::instance();
    const QString folder = *account + QStringLiteral("/voice_messages");
    if (!platform::ensurePrivateFolder(folder)) throw std::runtime_error("Cannot create " + folder.toStdString());
    return folder;
}

void VoiceRecordingService::failToIdle() {
    recording_ = false;
    startMs_.reset();
    currentPath_.reset();
    voiceRecordingActiveNotifier().setRecording(false);
    Q_EMIT recordingStateChanged(false);
}

QCoro::Task<std::optional<QString>> VoiceRecordingService::startRecording() {
    const qint64 attempt = core::clock().monotonicMs();
    Logger::info(QStringLiteral("RECORDING_TIMING: start attempt begins"));
    if (recording_) co_return QStringLiteral("Already recording");
    voiceRecordingActiveNotifier().setRecording(true);
    if (onBeforeStart) onBeforeStart();
    QPointer<VoiceRecordingService> self(this);
    try {
        const QString folder = voiceFolder();
        Logger::info(QStringLiteral("RECORDING_TIMING: folder ready after ") +
                     QString::number(core::clock().monotonicMs() - attempt) + QStringLiteral(" ms"));
        const QString path =
            folder + QStringLiteral("/voice_") + QString::number(core::clock().nowMs()) + QStringLiteral(".wav");
        currentPath_ = path;
        if (!recorder().hasInputDevice()) {
            Logger::info(QStringLiteral("RECORDING: No microphone detected"));
            voiceRecordingActiveNotifier().setRecording(false);
            currentPath_.reset();
            co_return QStringLiteral("No microphone detected");
        }
        const qint64 recorderStart = core::clock().monotonicMs();
        co_await recorder().start(platform::RecordConfig{}, path);
        if (!self) co_return std::nullopt;
        Logger::info(QStringLiteral("RECORDING_TIMING: recorder start took ") +
                     QString::number(core::clock().monotonicMs() - recorderStart) + QStringLiteral(" ms"));
        recording_ = true;
        startMs_ = core::clock().monotonicMs();
        levels_.clear();
        Q_EMIT recordingStateChanged(true);
        startLevelSampling();
        disconnect(stateSubscription_);
        stateSubscription_ = connect(&recorder(), &platform::AudioRecorder::stateChanged, this,
                                     [this](platform::RecorderState s) { onRecorderState(s); });
        Logger::info(QStringLiteral("RECORDING_TIMING: whole start took ") +
                     QString::number(core::clock().monotonicMs() - attempt) + QStringLiteral(" ms"));
        co_return std::nullopt;
    } catch (...) {
        const QString error = core::currentExceptionText();
        if (!self) co_return QStringLiteral("Could not start recording");
        failToIdle();
        if (error.contains(QLatin1String("No audio recording device")) || error.contains(QLatin1String("no device")))
            co_return QStringLiteral("No microphone detected");
        co_return QStringLiteral("Could not start recording");
    }
}

void VoiceRecordingService::onRecorderState(platform::RecorderState state) {
    if (state != platform::RecorderState::paused || !recording_) return;
    Logger::info(QStringLiteral("RECORDING: the system interrupted the recording"));
    Q_EMIT interrupted();
}

void VoiceRecordingService::startLevelSampling() {
    levelTimer_.cancel();
    ticks_ = 0;
    levelTimer_ = core::clock().repeating(100, [this]() { sampleLevel(); });
}

void VoiceRecordingService::stopLevelSampling() { levelTimer_.cancel(); }

void VoiceRecordingService::sampleLevel() {
    if (!recording_) {
        levelTimer_.cancel();
        return;
    }
    ++ticks_;
    double v;
    bool read = true;
    try {
        v = levelFromDbfs(recorder().currentLevelDbfs());
        v = std::clamp(v + (jitter() - 0.5) * 0.02, 0.05, 1.0);
    } catch (...) {
        v = jitter() * 0.3 + 0.2;
        read = false;
    }
    levels_.append(v);
    if (levels_.size() > kMaxSamples) levels_.removeFirst();
    Q_EMIT amplitudeChanged(levels_);
    if (read && ticks_ % 10 == 0) Q_EMIT durationChanged(std::chrono::milliseconds(qint64(ticks_) * 100));
}

QCoro::Task<std::optional<QString>> VoiceRecordingService::stopRecording() {
    if (!recording_) {
        voiceRecordingActiveNotifier().setRecording(false);
        co_return std::nullopt;
    }
    QPointer<VoiceRecordingService> self(this);
    try {
        const std::optional<qint64> elapsed =
            startMs_ ? std::optional<qint64>(core::clock().monotonicMs() - *startMs_) : std::nullopt;
        startMs_.reset();
        stopLevelSampling();
        disconnect(stateSubscription_);
        const std::optional<QString> path = co_await recorder().stop();
        if (!self) co_return std::nullopt;
        recording_ = false;
        voiceRecordingActiveNotifier().setRecording(false);
        Q_EMIT recordingStateChanged(false);
        if (!path) {
            currentPath_.reset();
            co_return std::nullopt;
        }
        const double s = elapsed ? double(*elapsed) / 1000.0 : 1.0;
        const qint64 minExpected = qint64(s * 2000 + 2000);
        const qint64 floor = corruptFloorBytes(s);
        Logger::info(QStringLiteral("RECORDING_VALIDATE: duration=") + QString::number(s, 'f', 1) +
                     QStringLiteral("s, minExpected=") + QString::number(minExpected) +
                     QStringLiteral(" bytes (corruptFloor=") + QString::number(floor) + QStringLiteral(")"));
        co_await core::sleep(100);
        if (!self) co_return std::nullopt;
        const QFileInfo file(*path);
        if (!file.exists()) {
            currentPath_.reset();
            co_return std::nullopt;
        }
        if (file.size() >= floor) {
            currentPath_ = *path;
            co_return *path;
        }
        Logger::error(QStringLiteral("RECORDING_VALIDATE: CORRUPT WAV file! Size=") + QString::number(file.size()) +
                      QStringLiteral(" bytes, floor=") + QString::number(floor) + QStringLiteral(" for ") +
                      QString::number(s, 'f', 1) + QStringLiteral("s recording."));
        QFile::remove(*path);
        currentPath_.reset();
        co_return std::nullopt;
    } catch (...) {
        Logger::debug(QStringLiteral("Error stopping recording: ") + core::currentExceptionText());
        if (self) failToIdle();
        co_return std::nullopt;
    }
}

QCoro::Task<> VoiceRecordingService::cancelRecording() {
    if (!recording_) {
        voiceRecordingActiveNotifier().setRecording(false);
        co_return;
    }
    QPointer<VoiceRecordingService> self(this);
    try {
        stopLevelSampling();
        disconnect(stateSubscription_);
        co_await recorder().stop();
        if (!self) co_return;
        recording_ = false;
        startMs_.reset();
        voiceRecordingActiveNotifier().setRecording(false);
        if (currentPath_ && QFileInfo::exists(*currentPath_)) QFile::remove(*currentPath_);
        currentPath_.reset();
        levels_.clear();
        Q_EMIT recordingStateChanged(false);
    } catch (...) {
        Logger::debug(QStringLiteral("Error cancelling recording: ") + core::currentExceptionText());
        if (self) failToIdle();
    }
}

QCoro::Task<std::optional<std::chrono::milliseconds>> VoiceRecordingService::getFileDuration(QString path) {
    // The recorder's own files are WAV: their header says how long they play.
    const std::optional<qint64> ms = platform::WavWriter::durationMs(path);
    if (!ms) co_return std::nullopt;
    co_return std::chrono::milliseconds(*ms);
}

}  // namespace velm::chat
