#include "platform/live_camera.h"

#include "core/async.h"
#include "core/clock.h"
#include "platform/generated_camera.h"

#include <QAudioInput>
#include <QCamera>
#include <QCameraDevice>
#include <QDir>
#include <QImageCapture>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QMediaFormat>
#include <QMediaRecorder>
#include <QUrl>
#include <QVideoFrame>
#include <QVideoSink>

#include <qcoro/qcorosignal.h>

#include <stdexcept>

namespace velm::platform {

LiveCamera::~LiveCamera() = default;

void LiveCamera::showFrame(QImage frame) {
    frame_ = std::move(frame);
    Q_EMIT frameChanged();
}

namespace {

// A start or stop of the recorder answers within this time, or it failed.
constexpr qint64 kRecorderAnswerMs = 10000;

// A camera of the machine through Qt Multimedia, its sound from the default microphone.
class QtLiveCamera final : public LiveCamera {
    Q_OBJECT
public:
    explicit QtLiveCamera(int index) {
        const QList<QCameraDevice> cameras = QMediaDevices::videoInputs();
        camera_ = std::make_unique<QCamera>(index >= 0 && index < cameras.size() ? cameras[index] : QCameraDevice());
        capture_ = std::make_unique<QImageCapture>();
        capture_->setFileFormat(QImageCapture::JPEG);
        capture_->setQuality(QImageCapture::HighQuality);
        recorder_ = std::make_unique<QMediaRecorder>();
        recorder_->setQuality(QMediaRecorder::HighQuality);
        recorder_->setMediaFormat(QMediaFormat(QMediaFormat::MPEG4));
        audio_ = std::make_unique<QAudioInput>();
        sink_ = std::make_unique<QVideoSink>();
        session_ = std::make_unique<QMediaCaptureSession>();
        session_->setCamera(camera_.get());
        session_->setImageCapture(capture_.get());
        session_->setRecorder(recorder_.get());
        session_->setAudioInput(audio_.get());
        session_->setVideoSink(sink_.get());
        connect(sink_.get(), &QVideoSink::videoFrameChanged, this,
                [this](const QVideoFrame& frame) { showFrame(frame.toImage()); });
        connect(camera_.get(), &QCamera::errorOccurred, this,
                [this](QCamera::Error, const QString& text) { Q_EMIT failed(text); });
        connect(capture_.get(), &QImageCapture::imageSaved, this,
                [this](int, const QString& path) { Q_EMIT photoSaved(path); });
        connect(capture_.get(), &QImageCapture::errorOccurred, this,
                [this](int, QImageCapture::Error, const QString& text) { Q_EMIT photoFailed(text); });
        connect(recorder_.get(), &QMediaRecorder::recorderStateChanged, this,
                [this](QMediaRecorder::RecorderState) { Q_EMIT recorderAnswered(QString()); });
        connect(recorder_.get(), &QMediaRecorder::errorOccurred, this,
                [this](QMediaRecorder::Error, const QString& text) { Q_EMIT recorderAnswered(text); });
    }
    ~QtLiveCamera() override {
        if (recorder_) recorder_->stop();
        if (camera_) camera_->stop();
    }

    void start() override {
        if (camera_->cameraDevice().isNull()) {
            Q_EMIT failed(QStringLiteral("no such camera"));
            return;
        }
        camera_->start();
    }

    void takePhoto(const QString& path) override {
        if (!capture_->isReadyForCapture()) {
            Q_EMIT photoFailed(QStringLiteral("the camera is not ready"));
            return;
        }
        capture_->captureToFile(path);
    }

    QCoro::Task<> startRecording() override {
        recorder_->setOutputLocation(QUrl::fromLocalFile(QDir::temp().filePath(
            QStringLiteral("velm_camera_") + QString::number(core::clock().nowMs()) + QStringLiteral(".mp4"))));
        recorder_->record();
        co_await untilRecorderIs(QMediaRecorder::RecordingState);
    }

    QCoro::Task<QString> stopRecording() override {
        if (recorder_->recorderState() == QMediaRecorder::StoppedState) throw std::runtime_error("not recording");
        recorder_->stop();
        co_await untilRecorderIs(QMediaRecorder::StoppedState);
        co_return recorder_->actualLocation().toLocalFile();
    }

    bool isRecording() const override { return recorder_->recorderState() == QMediaRecorder::RecordingState; }

Q_SIGNALS:
    void recorderAnswered(QString error);

private:
    QCoro::Task<QString> nextAnswer() { co_return co_await qCoro(this, &QtLiveCamera::recorderAnswered); }
    QCoro::Task<> untilRecorderIs(QMediaRecorder::RecorderState wanted) {
        while (recorder_->recorderState() != wanted) {
            auto answer = core::withTimeout(nextAnswer(), kRecorderAnswerMs);
            const QString error = co_await std::move(answer);
            if (!error.isEmpty()) throw std::runtime_error(error.toStdString());
        }
    }

    std::unique_ptr<QCamera> camera_;
    std::unique_ptr<QImageCapture> capture_;
    std::unique_ptr<QMediaRecorder> recorder_;
    std::unique_ptr<QAudioInput> audio_;
    std::unique_ptr<QVideoSink> sink_;
    std::unique_ptr<QMediaCaptureSession> session_;
};

}  // namespace

std::unique_ptr<LiveCamera> openLiveCamera(int index) {
    if (generatedCameraAsked()) return std::make_unique<GeneratedCamera>();
    return std::make_unique<QtLiveCamera>(index);
}

}  // namespace velm::platform

#include "live_camera.moc"
