#pragma once

#include "core/clock.h"
#include "velm_rodavuz/screens/chat/send_previews.h"
#include "velm_rodavuz/services/app_lifecycle.h"
#include "velm_rodavuz/utils/camera_captured_image_normalize.h"

#include <QByteArray>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace velm::platform {
class Accelerometer;
class LiveCamera;
class SystemImagePicker;
}  // namespace velm::platform

namespace velm::app {

// The full-screen camera of the attachment menu's "Camera". It lists the machine's cameras
// first ("Opening camera..."); with none, or one that fails, it shows the fallback: the
// system picker's photo and video from the camera, and the gallery. On a live camera a
// short press of the shutter takes a photo and a press held 500 ms records a video until
// it ends ("REC" and its time, then "Preparing video..."). Every result closes the page
// first and then goes to one of its three callbacks; the page sends nothing. The gallery
// button shows the photo library's newest picture. The camera is let go while the program
// is paused or its window minimised or hidden, and opened again when it comes back.
class CameraCaptureScreen final : public SendPreviewPage {
    Q_OBJECT
    Q_PROPERTY(bool ready READ ready NOTIFY changed)
    // "fallback", or empty with a live camera.
    Q_PROPERTY(QString mode READ mode NOTIFY changed)
    Q_PROPERTY(int cameraCount READ cameraCount NOTIFY changed)
    Q_PROPERTY(int cameraIndex READ cameraIndex NOTIFY changed)
    Q_PROPERTY(QString cameraName READ cameraName NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool switchEnabled READ switchEnabled NOTIFY changed)
    Q_PROPERTY(bool recording READ recording NOTIFY changed)
    // The running video's time, "00:07" (HH:MM:SS from an hour on).
    Q_PROPERTY(QString elapsedText READ elapsedText NOTIFY elapsedChanged)
    // A recorded video is being prepared: the "Preparing video..." cover.
    Q_PROPERTY(bool preparing READ preparing NOTIFY changed)
    // The fallback view's own busy flag: a system picker is open.
    Q_PROPERTY(bool fallbackBusy READ fallbackBusy NOTIFY changed)
    // The open camera whose picture the page shows.
    Q_PROPERTY(QObject* liveCamera READ liveCameraObject NOTIFY changed)
    // The gallery button's picture (a data URL, empty without one) and its loading spinner.
    Q_PROPERTY(QString recentThumbnail READ recentThumbnailUrl NOTIFY changed)
    Q_PROPERTY(bool thumbnailLoading READ thumbnailLoading NOTIFY changed)

public:
    struct Callbacks {
        std::function<void(QString path)> onPhotoCaptured;
        std::function<void(QString path)> onVideoRecorded;
        std::function<void()> onOpenGallery;
    };
    struct Devices {
        std::function<QStringList()> listCameras;
        std::shared_ptr<platform::SystemImagePicker> picker;
        std::shared_ptr<platform::Accelerometer> accelerometer{};
        // Opens the listed camera at that position; none where nothing can.
        std::function<std::unique_ptr<platform::LiveCamera>(int index)> openCamera{};
        // The photo library, newest first (called on a worker thread), and the small picture
        // of one of its photos; either may throw.
        std::function<QStringList()> libraryPhotos{};
        std::function<QByteArray(QString path)> libraryThumbnail{};
        // The program's window, whose pauses and returns the camera follows (not owned).
        WindowLifecycle* lifecycle = nullptr;
    };

    CameraCaptureScreen(Callbacks callbacks, Devices devices, FrameScheduler& frames, SnackBarHost& snackBars,
                        QObject* parent = nullptr);
    ~CameraCaptureScreen() override;

    bool ready() const { return ready_; }
    QString mode() const { return mode_; }
    int cameraCount() const { return int(cameras_.size()); }
    int cameraIndex() const { return cameraIndex_; }
    QString cameraName() const { return cameraIndex_ < cameraCount() ? cameras_.value(cameraIndex_) : QString(); }
    bool busy() const { return busy_; }
    bool switchEnabled() const { return cameraCount() >= 2 && !busy_ && !recording_; }
    bool recording() const { return recording_; }
    QString elapsedText() const { return formatRecordingDuration(elapsedMs_); }
    qint64 elapsedMs() const { return elapsedMs_; }
    bool preparing() const { return preparing_; }
    QByteArray recentThumbnail() const { return recentThumbnail_; }
    QString recentThumbnailUrl() const;
    bool thumbnailLoading() const { return thumbnailLoading_; }

    static constexpr qint64 kHoldMs = 500;
    static constexpr qint64 kTickMs = 100;
    // MM:SS below an hour, HH:MM:SS from one on, each part truncated to whole units.
    static QString formatRecordingDuration(qint64 ms);
    // The red flash over the screen and the sideways shake of the chip at t (0..1) of the
    // start effects' 560 ms.
    Q_INVOKABLE static double recordingFlashOpacity(double t);
    Q_INVOKABLE static double recordingShakeOffset(double t);
    bool fallbackBusy() const { return fallbackBusy_; }

    // Lists the cameras again: at the start and whenever the program comes back to the front.
    Q_INVOKABLE void initializeCamera();
    Q_INVOKABLE void switchCamera();
    // The live camera failed to open: the fallback takes its place.
    Q_INVOKABLE void cameraFailed(const QString& error);
    // The live camera's shutter, pressed and released (or cancelled) by one pointer: a short
    // press takes a photo, one held past 500 ms records until it ends.
    Q_INVOKABLE void shutterPressed(int pointer);
    Q_INVOKABLE void shutterReleased(int pointer);
    // A picture the live camera saved, or why it could not.
    Q_INVOKABLE void photoTaken(const QString& path);
    Q_INVOKABLE void photoFailed(const QString& error);
    Q_INVOKABLE void openGallery();
    // The program paused or resumed; other states change nothing.
    void didChangeAppLifecycleState(AppLifecycleState state);
    // The window minimised or hidden (true), or back on screen.
    void didChangeBackground(bool inBackground);

    // The fallback view's buttons.
    Q_INVOKABLE void takePhotoWithSystemPicker();
    Q_INVOKABLE void recordVideoWithSystemPicker();

Q_SIGNALS:
    void elapsedChanged();
    // A recording began: the flash and the shake run once.
    void recordingStartEffects();

private:
    QObject* liveCameraObject() const;
    void holdFired();
    void takePhoto();
    void startVideoRecording();
    void stopVideoRecording();
    void tick();
    void resetElapsed();
    static QCoro::Task<> startRecordingSteps(QPointer<CameraCaptureScreen> self);
    static QCoro::Task<> stopRecordingSteps(QPointer<CameraCaptureScreen> self);
    void createController(int index);
    static QCoro::Task<> takePhotoSteps(QPointer<CameraCaptureScreen> self, QString path);
    static QCoro::Task<> systemPhotoSteps(QPointer<CameraCaptureScreen> self);
    static QCoro::Task<> systemVideoSteps(QPointer<CameraCaptureScreen> self);
    QCoro::Task<std::function<void()>> prepare() override;
    void showFallback();
    void pauseCamera();
    void resumeCamera();
    // Lets the camera go as a pause does, once no photo or recording step is under way.
    void releaseForPause();
    void releasePauseWhenIdle();
    void loadRecentThumbnail();
    static QCoro::Task<> thumbnailSteps(QPointer<CameraCaptureScreen> self);

    Callbacks callbacks_;
    Devices devices_;
    SnackBarHost& snackBars_;
    QStringList cameras_;
    std::unique_ptr<platform::LiveCamera> camera_;
    int cameraIndex_ = 0;
    QString mode_;
    bool ready_ = false;
    bool busy_ = false;
    bool fallbackBusy_ = false;
    bool recording_ = false;
    bool holdFired_ = false;
    bool stopRequested_ = false;
    bool preparing_ = false;
    std::optional<int> trackedPointer_;
    core::TimerHandle holdTimer_;
    core::TimerHandle ticker_;
    std::optional<qint64> recordingStart_;
    qint64 elapsedMs_ = 0;
    // Sampled when the recording began, awaited when it ends.
    std::optional<QCoro::Task<std::optional<PhysicalLandscapeCaptureHint>>> hintAtStart_;
    // A pause came while a step held the camera: it is let go when the step ends.
    bool pausePending_ = false;
    QByteArray recentThumbnail_;
    QString recentThumbnailUrl_;
    bool thumbnailLoading_ = false;
    bool thumbnailTried_ = false;
};

}  // namespace velm::app
