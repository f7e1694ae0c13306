/*
 * Runs a full-screen camera page that hands one photo or video, or a gallery request, to its
 * opener. A frame after construction the cameras are listed and the first is opened; any failure
 * there leads to the fallback view with the system picker. Shutter presses become a photo or a
 * recording, whose asynchronous steps hold busy_ while they run, and a pause arriving meanwhile
 * waits for them. The coroutines are static and take a QPointer, because the page can close or be
 * destroyed at each await; they test it again before touching the page. Results close the page
 * first and call back afterwards.
 */
#include "velm_rodavuz/screens/chat/camera_capture_screen.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/worker.h"
#include "platform/capture_devices.h"
#include "platform/live_camera.h"
#include "platform/private_files.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_chat/services/messaging/temporary_file_holds.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/camera_captured_image_normalize.h"
#include "velm_rodavuz/utils/frame_scheduler.h"

#include <QDebug>
#include <QDir>

#include <algorithm>
#include <cmath>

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
    // Without a lifecycle object the page still works, but nothing makes it let the camera go on a
    // pause.
    if (devices_.lifecycle) {
        connect(devices_.lifecycle, &WindowLifecycle::stateChanged, this,
                [this](AppLifecycleState state) { didChangeAppLifecycleState(state); });
        connect(devices_.lifecycle, &WindowLifecycle::backgroundChanged, this,
                [this](bool inBackground) { didChangeBackground(inBackground); });
    }
    // "Opening camera..." is drawn once before the list is asked for.
    frames.afterNextFrame([self]() {
        // The page may have been closed or destroyed before the frame arrives, so both are tested.
        if (self && self->isOpen()) self->initializeCamera();
    });
}

// Defined here because the header only forward-declares LiveCamera, and destroying the unique_ptr
// needs the complete type.
CameraCaptureScreen::~CameraCaptureScreen() = default;

QObject* CameraCaptureScreen::liveCameraObject() const { return camera_.get(); }

// Setting ready_ ends the opening state even though no camera is held. The camera list is kept, so
// switchCamera() has to test the mode as well as the count.
void CameraCaptureScreen::showFallback() {
    camera_.reset();
    mode_ = QStringLiteral("fallback");
    ready_ = true;
    Q_EMIT changed();
}

void CameraCaptureScreen::initializeCamera() {
    if (!isOpen()) return;
    try {
        // A missing listing function counts as an empty list, as does one that throws; both end in
        // the fallback.
        cameras_ = devices_.listCameras ? devices_.listCameras() : QStringList();
    } catch (...) {
        qDebug().noquote() << "Camera init error:" << core::currentExceptionText();
        cameras_.clear();
    }
    if (cameras_.isEmpty()) {
        showFallback();
        return;
    }
    // Each listing starts from the first camera, so a page that returns from a pause forgets an
    // earlier switch.
    createController(0);
}

void CameraCaptureScreen::createController(int index) {
    // The old camera is released before the next one is opened, so the page does not hold two at
    // once.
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
    // The signals are connected before start(), so a failure reported while starting still reaches
    // the page.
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
    // Switching cameras comes through here again; the flag keeps that from rereading the library.
    // releaseForPause() clears it.
    if (!thumbnailTried_) {
        thumbnailTried_ = true;
        loadRecentThumbnail();
    }
}

void CameraCaptureScreen::didChangeAppLifecycleState(AppLifecycleState state) {
    if (state == AppLifecycleState::paused) pauseCamera();
    else if (state == AppLifecycleState::resumed) resumeCamera();
}

void CameraCaptureScreen::didChangeBackground(bool inBackground) {
    if (inBackground) pauseCamera();
    else resumeCamera();
}

void CameraCaptureScreen::pauseCamera() {
    // While the cameras are still being opened, or in the fallback, there is no camera to let go.
    if (!isOpen() || !camera_) return;
    // A photo or a recording's start or stop under way ends first: its camera stays until then.
    if (busy_) {
        pausePending_ = true;
        return;
    }
    releaseForPause();
}

// Called where a step ends with the page still open. The caller must clear busy_ first, or the
// pending pause stays pending.
void CameraCaptureScreen::releasePauseWhenIdle() {
    if (pausePending_ && !busy_ && isOpen()) releaseForPause();
}

void CameraCaptureScreen::releaseForPause() {
    pausePending_ = false;
    // A recording running now is dropped with its camera: nothing is handed over.
    holdTimer_.cancel();
    // With no tracked pointer, the later release of a press cut off by the pause is ignored
    // instead of being taken for a tap.
    trackedPointer_.reset();
    holdFired_ = false;
    stopRequested_ = false;
    ticker_.cancel();
    recordingStart_.reset();
    recording_ = false;
    hintAtStart_.reset();
    resetElapsed();
    camera_.reset();
    // Stays false until resumeCamera() has led to an open camera or the fallback.
    ready_ = false;
    // The library may have changed while the program was away.
    thumbnailTried_ = false;
    Q_EMIT changed();
}

// Coming back before a busy step has ended cancels the pending pause, so the camera is kept. A
// page that showed the fallback holds no camera, so it lists them again and may get a live one.
void CameraCaptureScreen::resumeCamera() {
    if (!isOpen()) return;
    pausePending_ = false;
    if (!camera_) initializeCamera();
}

QString CameraCaptureScreen::recentThumbnailUrl() const { return recentThumbnailUrl_; }

void CameraCaptureScreen::loadRecentThumbnail() {
    // Both library functions are needed, one to find the newest photo and one to shrink it. The
    // loading flag keeps a second read from starting beside the first.
    if (thumbnailLoading_ || !isOpen() || !devices_.libraryPhotos || !devices_.libraryThumbnail) return;
    thumbnailLoading_ = true;
    Q_EMIT changed();
    core::start(thumbnailSteps(QPointer<CameraCaptureScreen>(this)), QStringLiteral("camera recent thumbnail"));
}

QCoro::Task<> CameraCaptureScreen::thumbnailSteps(QPointer<CameraCaptureScreen> self) {
    // The functions are copied so that the worker thread does not touch the page, which may be
    // destroyed while it reads.
    std::function<QStringList()> photos = self->devices_.libraryPhotos;
    std::function<QByteArray(QString)> thumbnail = self->devices_.libraryThumbnail;
    auto work = [photos, thumbnail]() {
        const QStringList newest = photos();
        return newest.isEmpty() ? QByteArray() : thumbnail(newest.first());
    };
    QByteArray bytes;
    try {
        auto reading = core::runOnWorker(std::move(work));
        bytes = co_await std::move(reading);
    } catch (...) {
        qDebug().noquote() << "Load recent thumbnail error:" << core::currentExceptionText();
    }
    if (!self) co_return;
    self->thumbnailLoading_ = false;
    // An empty library or a picture that cannot be read leaves the gallery icon.
    if (self->isOpen()) {
        self->recentThumbnail_ = bytes;
        // The bytes are embedded in the URL itself, so the picture needs no file of its own.
        self->recentThumbnailUrl_ = bytes.isEmpty() ? QString()
                                                    : QStringLiteral("data:image/jpeg;base64,") +
                                                          QString::fromLatin1(bytes.toBase64());
    }
    Q_EMIT self->changed();
}

void CameraCaptureScreen::cameraFailed(const QString& error) {
    qDebug().noquote() << "Camera init error:" << error;
    if (isOpen()) showFallback();
}

void CameraCaptureScreen::switchCamera() {
    if (!switchEnabled() || mode_ == u"fallback") return;
    // Wraps round: with three cameras, index 2 gives (2 + 1) % 3 = 0. switchEnabled() has already
    // required two cameras, so the divisor is not zero.
    createController((cameraIndex_ + 1) % cameraCount());
}

// The first pointer owns the shutter until it is released; a second finger pressed meanwhile is
// ignored. Released after 300 ms, the press takes a photo; still down at 500 ms, the timer starts
// a recording.
void CameraCaptureScreen::shutterPressed(int pointer) {
    if (busy_ || mode_ == u"fallback" || trackedPointer_ || !isOpen()) return;
    holdFired_ = false;
    stopRequested_ = false;
    trackedPointer_ = pointer;
    QPointer<CameraCaptureScreen> self(this);
    holdTimer_ = core::clock().singleShot(kHoldMs, [self]() {
        if (self) self->holdFired();
    });
}

void CameraCaptureScreen::holdFired() {
    holdTimer_.cancel();
    // Busy, or closed: a later release counts as a tap.
    if (!isOpen() || busy_) return;
    // Set before the start, which is asynchronous, so a release during it is recognised as the end
    // of a hold.
    holdFired_ = true;
    startVideoRecording();
}

void CameraCaptureScreen::shutterReleased(int pointer) {
    if (!trackedPointer_ || *trackedPointer_ != pointer) return;
    holdTimer_.cancel();
    trackedPointer_.reset();
    // The order matters. A running recording is stopped. If the hold fired but the camera is not
    // recording yet, as with a release at 520 ms during a slow start, the stop is noted for
    // startRecordingSteps(). Only a press whose hold did not take effect counts as a tap.
    if (camera_ && camera_->isRecording()) stopVideoRecording();
    else if (holdFired_) stopRequested_ = true;
    else if (!busy_ && mode_ != u"fallback") takePhoto();
}

void CameraCaptureScreen::takePhoto() {
    if (busy_ || !camera_ || !isOpen()) return;
    // Stays set beyond this call: the camera answers later through photoSaved or photoFailed, and
    // the handling of that answer clears it.
    busy_ = true;
    Q_EMIT changed();
    // The millisecond time in the name keeps successive shots from overwriting one another in the
    // cache folder.
    camera_->takePhoto(QDir(chat::MediaPathResolver::cachePath())
                           .filePath(QStringLiteral("camera_") + QString::number(core::clock().nowMs()) +
                                     QStringLiteral(".jpg")));
}

void CameraCaptureScreen::startVideoRecording() {
    if (!camera_ || busy_ || recording_ || camera_->isRecording()) return;
    busy_ = true;
    Q_EMIT changed();
    core::start(startRecordingSteps(QPointer<CameraCaptureScreen>(this)), QStringLiteral("camera recording start"));
}

QCoro::Task<> CameraCaptureScreen::startRecordingSteps(QPointer<CameraCaptureScreen> self) {
    // Remembers which camera was asked to start. After the await it is compared with camera_,
    // since the page may have dropped or replaced it meanwhile.
    QPointer<platform::LiveCamera> camera(self->camera_.get());
    try {
        auto starting = camera->startRecording();
        co_await std::move(starting);
        if (!self || !self->isOpen() || !camera || camera != self->camera_.get()) {
            if (self) {
                self->busy_ = false;
                Q_EMIT self->changed();
            }
            co_return;
        }
        // No orientation has been sampled on this path, so the short video is prepared as not
        // landscape.
        if (self->stopRequested_) {
            // The press ended while the recording was starting: the short video is handed over.
            self->stopRequested_ = false;
            // Cleared before the call because stopVideoRecording() returns without touching the
            // flag when the camera is not recording.
            self->busy_ = false;
            self->stopVideoRecording();
            co_return;
        }
        // The sampling is started but not awaited here, so it does not delay the recording; it
        // captures how the device was held at the beginning, not at the end.
        self->hintAtStart_.emplace(samplePhysicalLandscapeForCapture(self->devices_.accelerometer));
        self->recording_ = true;
        self->busy_ = false;
        // A monotonic time, so a change of the system clock does not distort the shown length.
        self->recordingStart_ = core::clock().monotonicMs();
        self->resetElapsed();
        QPointer<CameraCaptureScreen> ticking = self;
        self->ticker_ = core::clock().repeating(kTickMs, [ticking]() {
            if (ticking) ticking->tick();
        });
        Q_EMIT self->changed();
        Q_EMIT self->recordingStartEffects();
        // A pause that arrived during the start takes effect now and drops the recording just
        // begun.
        self->releasePauseWhenIdle();
    } catch (...) {
        const QString error = core::currentExceptionText();
        qDebug().noquote() << "Start video error:" << error;
        if (!self) co_return;
        self->stopRequested_ = false;
        self->hintAtStart_.reset();
        if (!self->isOpen()) co_return;
        self->busy_ = false;
        Q_EMIT self->changed();
        self->snackBars_.show(QStringLiteral("Failed to start recording: ") + error, kCameraSnackMs);
        self->releasePauseWhenIdle();
    }
}

void CameraCaptureScreen::tick() {
    if (!isOpen() || !recording_ || !recordingStart_) {
        ticker_.cancel();
        return;
    }
    // Measured from the start rather than by counting ticks, so late ticks add no drift: a start
    // at 10000 and a tick at 17300 give 7300 ms, shown as "00:07".
    elapsedMs_ = core::clock().monotonicMs() - *recordingStart_;
    Q_EMIT elapsedChanged();
}

void CameraCaptureScreen::resetElapsed() {
    elapsedMs_ = 0;
    Q_EMIT elapsedChanged();
}

void CameraCaptureScreen::stopVideoRecording() {
    if (!camera_ || !camera_->isRecording()) return;
    // Blocks the shutter and camera switching, and makes a pause wait, until the file is finished.
    busy_ = true;
    Q_EMIT changed();
    core::start(stopRecordingSteps(QPointer<CameraCaptureScreen>(this)), QStringLiteral("camera recording stop"));
}

QCoro::Task<> CameraCaptureScreen::stopRecordingSteps(QPointer<CameraCaptureScreen> self) {
    QPointer<platform::LiveCamera> camera(self->camera_.get());
    // The sampling task is moved into the coroutine, so it can be awaited later whatever happens
    // to the page's member.
    std::optional<QCoro::Task<std::optional<PhysicalLandscapeCaptureHint>>> sampling = std::move(self->hintAtStart_);
    self->hintAtStart_.reset();
    try {
        auto stopping = camera->stopRecording();
        const QString recorded = co_await std::move(stopping);
        if (!self) co_return;
        self->ticker_.cancel();
        self->recordingStart_.reset();
        self->resetElapsed();
        if (!self->isOpen()) co_return;
        // busy_ remains set, so no new press is accepted while the video is being prepared.
        self->recording_ = false;
        Q_EMIT self->changed();
        std::optional<PhysicalLandscapeCaptureHint> hint;
        if (sampling) {
            hint = co_await std::move(*sampling);
            if (!self || !self->isOpen()) co_return;
        }
        self->preparing_ = true;
        Q_EMIT self->changed();
        // A recording without a sample, or whose sample came back empty, is treated as not
        // landscape.
        auto preparing = normalizeCameraCapturedVideo(recorded, std::nullopt, hint ? hint->physicallyLandscape : false);
        const QString video = co_await std::move(preparing);
        if (!self || !self->isOpen()) co_return;
        self->preparing_ = false;
        self->busy_ = false;
        // Copied out before back(), so the call below does not depend on the page still existing.
        auto onVideo = self->callbacks_.onVideoRecorded;
        self->back();
        if (onVideo) onVideo(video);
        co_return;
    } catch (...) {
        const QString error = core::currentExceptionText();
        qDebug().noquote() << "Stop video error:" << error;
        if (!self || !self->isOpen()) co_return;
        self->ticker_.cancel();
        self->recordingStart_.reset();
        self->resetElapsed();
        self->recording_ = false;
        self->preparing_ = false;
        self->snackBars_.show(QStringLiteral("Failed to stop recording: ") + error, kCameraSnackMs);
    }
    // Reached only after a failure, since success and a closed page return earlier. The page stays
    // usable for another try, unless a pause was waiting.
    if (self && self->isOpen()) {
        self->busy_ = false;
        Q_EMIT self->changed();
        self->releasePauseWhenIdle();
    }
}

QString CameraCaptureScreen::formatRecordingDuration(qint64 ms) {
    // Negative times count as zero, and fractions of a second are cut: 65900 ms gives 65 s and
    // "01:05", while 3725999 ms gives 3725 s and "01:02:05".
    const qint64 seconds = std::max<qint64>(0, ms) / 1000;
    const auto two = [](qint64 v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
    const qint64 hours = seconds / 3600, minutes = seconds % 3600 / 60, rest = seconds % 60;
    if (hours > 0) return two(hours) + u':' + two(minutes) + u':' + two(rest);
    return two(minutes) + u':' + two(rest);
}

namespace {
// CSS's ease-out (0, 0, 0.58, 1) and ease-in (0.42, 0, 1, 1) at x in [0, 1].
double cubicBezierAt(double x, double x1, double y1, double x2, double y2) {
    // One coordinate of a cubic Bezier curve that runs from 0 to 1, with a and b as its two inner
    // control values.
    const auto at = [](double t, double a, double b) {
        return 3 * (1 - t) * (1 - t) * t * a + 3 * (1 - t) * t * t * b + t * t * t;
    };
    double lo = 0, hi = 1, t = x;
    // The curve gives x and y by a parameter t, so t is first searched for the wanted x. With
    // control values in 0..1, x does not fall as t grows, so halving works; 40 halvings narrow t
    // to about 1e-12.
    for (int i = 0; i < 40; ++i) {
        t = (lo + hi) / 2;
        if (at(t, x1, x2) < x) lo = t;
        else hi = t;
    }
    return at(t, y1, y2);
}
constexpr double kFlashPeak = 0.34;
}  // namespace

double CameraCaptureScreen::recordingFlashOpacity(double t) {
    double opacity = 0;
    // Of the 560 ms, the flash rises to 0.34 until t = 0.14 (about 78 ms) and fades until t = 0.42
    // (about 235 ms). The divisor 0.28 is the length of the fade, 0.42 - 0.14, so both parts meet
    // at the peak.
    if (t <= 0 || t >= 0.42) opacity = 0;
    else if (t < 0.14) opacity = cubicBezierAt(t / 0.14, 0, 0, 0.58, 1) * kFlashPeak;
    else opacity = (1 - cubicBezierAt((t - 0.14) / 0.28, 0.42, 0, 1, 1)) * kFlashPeak;
    // The faint ends of the curve are cut to exactly zero.
    return opacity <= 0.002 ? 0 : opacity;
}

double CameraCaptureScreen::recordingShakeOffset(double t) {
    if (t < 0 || t >= 0.48) return 0;
    // A sine of 14 swings per unit of t, whose reach shrinks evenly from 5 to 0 at t = 0.48. The
    // first peak, at t = 1/56, is 5 * (1 - 0.037), about 4.8.
    return std::sin(t * 28 * M_PI) * 5 * (1 - t / 0.48);
}

void CameraCaptureScreen::openGallery() {
    if (!isOpen()) return;
    auto onOpenGallery = callbacks_.onOpenGallery;
    back();
    if (onOpenGallery) onOpenGallery();
}

void CameraCaptureScreen::photoTaken(const QString& path) {
    // A picture that arrives after the page closed or went to the fallback is dropped.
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
    // Comes after busy_ is cleared, so a pause that waited for the photo can release the camera
    // now.
    releasePauseWhenIdle();
}

QCoro::Task<> CameraCaptureScreen::takePhotoSteps(QPointer<CameraCaptureScreen> self, QString path) {
    // The camera wrote the photo with the usual mode; the upright copy made of it replaces it,
    // and the preview holds whichever is shown.
    platform::tightenIfExists(path);
    // The hold lives in the coroutine's frame, so the raw file stays held until these steps end,
    // even if the page goes first.
    const std::shared_ptr<chat::TemporaryFileHold> raw = chat::temporary_files::hold(path);
    auto sampling = samplePhysicalLandscapeForCapture(self->devices_.accelerometer);
    const std::optional<PhysicalLandscapeCaptureHint> hint = co_await std::move(sampling);
    if (!self || !self->isOpen()) co_return;
    // Without a sample the photo is treated as not landscape and no acceleration is passed on.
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
    // One flag serves both picker buttons, so a photo and a video picker cannot be open together.
    // It is separate from busy_, which belongs to the live camera.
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
    // The shared pointer keeps the picker alive across the await even if the page is destroyed.
    std::shared_ptr<platform::SystemImagePicker> picker = self->devices_.picker;
    try {
        // Thrown inside the try so that a missing picker shows the same message as a failed one.
        if (!picker) throw std::runtime_error("no system image picker");
        auto picking = picker->pickPhotoFromCamera(kPickerEdge, kPickerEdge, kPickerQuality);
        const std::optional<QString> photo = co_await std::move(picking);
        if (!self || !self->isOpen()) co_return;
        // When the picker returns nothing, no message appears; the steps fall through to the end,
        // which enables the buttons again.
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
            // Unlike a live recording, the picked video is handed over as it is, with no preparing
            // step.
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

// The base class asks for this step; an empty function is returned because results leave through
// the callbacks instead.
QCoro::Task<std::function<void()>> CameraCaptureScreen::prepare() { co_return std::function<void()>(); }

}  // namespace velm::app
