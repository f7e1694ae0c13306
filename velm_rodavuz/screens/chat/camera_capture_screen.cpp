#include "velm_rodavuz/screens/chat/camera_capture_screen.h"

#include "core/async.h"
#include "core/clock.h"
#include "platform/capture_devices.h"
#include "platform/live_camera.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/camera_captured_image_normalize.h"
#include "velm_rodavuz/utils/frame_scheduler.h"

#include <QDebug>
#include <QDir>

namespace velm::app {

namespace {
constexpr qint64 kCameraSnackMs = 4000;
// The system picker's photo: at most 1280 x 1280 at quality 80.
constexpr int kPickerEdge = 1280;
constexpr int kPickerQuality = 80;
}  // namespace

CameraCaptureScreen::CameraCaptureScreen(Callbacks callbacks, Devices devices, FrameScheduler& frames,
                                         SnackBarHost& snackBars, QObject* parent)
    : SendPreviewPage(QStringLiteral("camera"), QString(), frames, parent), callbacks_(std::move(callbacks)),
      devices_(std::move(devices)), snackBars_(snackBars) {
    QPointer<CameraCaptureScreen> self(this);
    // "Opening camera..." is drawn once before the list is asked for.
    frames.afterNextFrame([self]() {
        if (self && self->isOpen()) self->initializeCamera();
    });
}

CameraCaptureScreen::~CameraCaptureScreen() = default;

QObject* CameraCaptureScreen::liveCameraObject() const { return camera_.get(); }

void CameraCaptureScreen::showFallback() {
    camera_.reset();
    mode_ = QStringLiteral("fallback");
    ready_ = true;
    Q_EMIT changed();
}

void CameraCaptureScreen::initializeCamera() {
    if (!isOpen()) return;
    try {
        cameras_ = devices_.listCameras ? devices_.listCameras() : QStringList();
    } catch (...) {
        qDebug().noquote() << "Camera init error:" << core::currentExceptionText();
        cameras_.clear();
    }
    if (cameras_.isEmpty()) {
        showFallback();
        return;
    }
    createController(0);
}

void CameraCaptureScreen::createController(int index) {
    camera_.reset();
    if (!devices_.openCamera) {
        showFallback();
        return;
    }
    try {
        camera_ = devices_.openCamera(index);
    } catch (...) {
        qDebug().noquote() << "Camera init error:" << core::currentExceptionText();
    }
    if (!camera_) {
        showFallback();
        return;
    }
    QPointer<CameraCaptureScreen> self(this);
    connect(camera_.get(), &platform::LiveCamera::failed, this, [self](const QString& error) {
        if (self) self->cameraFailed(error);
    });
    connect(camera_.get(), &platform::LiveCamera::photoSaved, this, [self](const QString& path) {
        if (self) self->photoTaken(path);
    });
    connect(camera_.get(), &platform::LiveCamera::photoFailed, this, [self](const QString& error) {
        if (self) self->photoFailed(error);
    });
    cameraIndex_ = index;
    mode_.clear();
    ready_ = true;
    Q_EMIT changed();
    camera_->start();
}

void CameraCaptureScreen::cameraFailed(const QString& error) {
    qDebug().noquote() << "Camera init error:" << error;
    if (isOpen()) showFallback();
}

void CameraCaptureScreen::switchCamera() {
    if (!switchEnabled() || mode_ == u"fallback") return;
    createController((cameraIndex_ + 1) % cameraCount());
}

void CameraCaptureScreen::shutterTapped() {
    if (busy_ || mode_ == u"fallback" || !camera_ || !isOpen()) return;
    busy_ = true;
    Q_EMIT changed();
    camera_->takePhoto(QDir(chat::MediaPathResolver::cachePath())
                           .filePath(QStringLiteral("camera_") + QString::number(core::clock().nowMs()) +
                                     QStringLiteral(".jpg")));
}

void CameraCaptureScreen::openGallery() {
    if (!isOpen()) return;
    auto onOpenGallery = callbacks_.onOpenGallery;
    back();
    if (onOpenGallery) onOpenGallery();
}

void CameraCaptureScreen::photoTaken(const QString& path) {
    if (mode_ == u"fallback" || !isOpen()) return;
    busy_ = true;
    Q_EMIT changed();
    core::start(takePhotoSteps(QPointer<CameraCaptureScreen>(this), path), QStringLiteral("camera photo"));
}

void CameraCaptureScreen::photoFailed(const QString& error) {
    qDebug().noquote() << "Take photo error:" << error;
    if (!isOpen()) return;
    snackBars_.show(QStringLiteral("Failed to capture photo: ") + error, kCameraSnackMs);
    busy_ = false;
    Q_EMIT changed();
}

QCoro::Task<> CameraCaptureScreen::takePhotoSteps(QPointer<CameraCaptureScreen> self, QString path) {
    auto sampling = samplePhysicalLandscapeForCapture(self->devices_.accelerometer);
    const std::optional<PhysicalLandscapeCaptureHint> hint = co_await std::move(sampling);
    if (!self || !self->isOpen()) co_return;
    auto baking = normalizeCameraCaptureImage(path, std::nullopt, hint ? hint->physicallyLandscape : false,
                                              hint ? std::optional<double>(hint->xAcceleration) : std::nullopt);
    const QString baked = co_await std::move(baking);
    if (!self || !self->isOpen()) co_return;
    auto onPhoto = self->callbacks_.onPhotoCaptured;
    self->busy_ = false;
    self->back();
    if (onPhoto) onPhoto(baked);
}

void CameraCaptureScreen::takePhotoWithSystemPicker() {
    if (fallbackBusy_ || !isOpen()) return;
    fallbackBusy_ = true;
    Q_EMIT changed();
    core::start(systemPhotoSteps(QPointer<CameraCaptureScreen>(this)), QStringLiteral("camera fallback photo"));
}

void CameraCaptureScreen::recordVideoWithSystemPicker() {
    if (fallbackBusy_ || !isOpen()) return;
    fallbackBusy_ = true;
    Q_EMIT changed();
    core::start(systemVideoSteps(QPointer<CameraCaptureScreen>(this)), QStringLiteral("camera fallback video"));
}

QCoro::Task<> CameraCaptureScreen::systemPhotoSteps(QPointer<CameraCaptureScreen> self) {
    std::shared_ptr<platform::SystemImagePicker> picker = self->devices_.picker;
    try {
        if (!picker) throw std::runtime_error("no system image picker");
        auto picking = picker->pickPhotoFromCamera(kPickerEdge, kPickerEdge, kPickerQuality);
        const std::optional<QString> photo = co_await std::move(picking);
        if (!self || !self->isOpen()) co_return;
        if (photo) {
            // Upright by its EXIF data only: the picker reports no orientation.
            auto baking = normalizeCameraCaptureImage(*photo);
            const QString baked = co_await std::move(baking);
            if (!self || !self->isOpen()) co_return;
            auto onPhoto = self->callbacks_.onPhotoCaptured;
            self->fallbackBusy_ = false;
            self->back();
            if (onPhoto) onPhoto(baked);
            co_return;
        }
    } catch (...) {
        qDebug().noquote() << "Camera photo error:" << core::currentExceptionText();
        if (self && self->isOpen()) self->snackBars_.show(QStringLiteral("Failed to capture photo"), kCameraSnackMs);
    }
    if (self && self->isOpen()) {
        self->fallbackBusy_ = false;
        Q_EMIT self->changed();
    }
}

QCoro::Task<> CameraCaptureScreen::systemVideoSteps(QPointer<CameraCaptureScreen> self) {
    std::shared_ptr<platform::SystemImagePicker> picker = self->devices_.picker;
    try {
        if (!picker) throw std::runtime_error("no system image picker");
        auto picking = picker->pickVideoFromCamera();
        const std::optional<QString> video = co_await std::move(picking);
        if (!self || !self->isOpen()) co_return;
        if (video) {
            auto onVideo = self->callbacks_.onVideoRecorded;
            self->fallbackBusy_ = false;
            self->back();
            if (onVideo) onVideo(*video);
            co_return;
        }
    } catch (...) {
        qDebug().noquote() << "Camera video error:" << core::currentExceptionText();
        if (self && self->isOpen()) self->snackBars_.show(QStringLiteral("Failed to capture video"), kCameraSnackMs);
    }
    if (self && self->isOpen()) {
        self->fallbackBusy_ = false;
        Q_EMIT self->changed();
    }
}

QCoro::Task<std::function<void()>> CameraCaptureScreen::prepare() { co_return std::function<void()>(); }

}  // namespace velm::app
