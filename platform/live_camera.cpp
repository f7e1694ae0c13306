#include "platform/live_camera.h"

#include <QCamera>
#include <QCameraDevice>
#include <QImageCapture>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QVideoFrame>
#include <QVideoSink>

namespace velm::platform {

LiveCamera::LiveCamera(int index, QObject* parent) : QObject(parent) {
    const QList<QCameraDevice> cameras = QMediaDevices::videoInputs();
    camera_ = std::make_unique<QCamera>(index >= 0 && index < cameras.size() ? cameras[index] : QCameraDevice());
    capture_ = std::make_unique<QImageCapture>();
    capture_->setFileFormat(QImageCapture::JPEG);
    capture_->setQuality(QImageCapture::HighQuality);
    sink_ = std::make_unique<QVideoSink>();
    session_ = std::make_unique<QMediaCaptureSession>();
    session_->setCamera(camera_.get());
    session_->setImageCapture(capture_.get());
    session_->setVideoSink(sink_.get());
    connect(sink_.get(), &QVideoSink::videoFrameChanged, this, &LiveCamera::onFrame);
    connect(camera_.get(), &QCamera::errorOccurred, this,
            [this](QCamera::Error, const QString& text) { Q_EMIT failed(text); });
    connect(capture_.get(), &QImageCapture::imageSaved, this,
            [this](int, const QString& path) { Q_EMIT photoSaved(path); });
    connect(capture_.get(), &QImageCapture::errorOccurred, this,
            [this](int, QImageCapture::Error, const QString& text) { Q_EMIT photoFailed(text); });
}

LiveCamera::~LiveCamera() {
    if (camera_) camera_->stop();
}

void LiveCamera::start() {
    if (camera_->cameraDevice().isNull()) {
        Q_EMIT failed(QStringLiteral("no such camera"));
        return;
    }
    camera_->start();
}

void LiveCamera::takePhoto(const QString& path) {
    if (!capture_->isReadyForCapture()) {
        Q_EMIT photoFailed(QStringLiteral("the camera is not ready"));
        return;
    }
    capture_->captureToFile(path);
}

void LiveCamera::onFrame(const QVideoFrame& frame) {
    frame_ = frame.toImage();
    Q_EMIT frameChanged();
}

}  // namespace velm::platform
