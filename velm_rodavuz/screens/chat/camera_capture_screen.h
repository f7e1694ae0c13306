#pragma once

#include "velm_rodavuz/screens/chat/send_previews.h"

#include <QPointer>
#include <QStringList>

#include <functional>
#include <memory>

namespace velm::platform {
class Accelerometer;
class LiveCamera;
class SystemImagePicker;
}  // namespace velm::platform

namespace velm::app {

// The full-screen camera of the attachment menu's "Camera". It lists the machine's cameras
// first ("Opening camera..."); with none, or one that fails, it shows the fallback: the
// system picker's photo and video from the camera, and the gallery. Every result closes the
// page first and then goes to one of its three callbacks; the page sends nothing.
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
    // The fallback view's own busy flag: a system picker is open.
    Q_PROPERTY(bool fallbackBusy READ fallbackBusy NOTIFY changed)
    // The open camera whose picture the page shows.
    Q_PROPERTY(QObject* liveCamera READ liveCameraObject NOTIFY changed)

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
    bool switchEnabled() const { return cameraCount() >= 2 && !busy_; }
    bool fallbackBusy() const { return fallbackBusy_; }

    // Lists the cameras again: at the start and whenever the program comes back to the front.
    Q_INVOKABLE void initializeCamera();
    Q_INVOKABLE void switchCamera();
    // The live camera failed to open: the fallback takes its place.
    Q_INVOKABLE void cameraFailed(const QString& error);
    // The live camera's shutter: a picture it saved, or why it could not.
    Q_INVOKABLE void shutterTapped();
    Q_INVOKABLE void photoTaken(const QString& path);
    Q_INVOKABLE void photoFailed(const QString& error);
    Q_INVOKABLE void openGallery();

    // The fallback view's buttons.
    Q_INVOKABLE void takePhotoWithSystemPicker();
    Q_INVOKABLE void recordVideoWithSystemPicker();

private:
    QObject* liveCameraObject() const;
    void createController(int index);
    static QCoro::Task<> takePhotoSteps(QPointer<CameraCaptureScreen> self, QString path);
    static QCoro::Task<> systemPhotoSteps(QPointer<CameraCaptureScreen> self);
    static QCoro::Task<> systemVideoSteps(QPointer<CameraCaptureScreen> self);
    QCoro::Task<std::function<void()>> prepare() override;
    void showFallback();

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
};

}  // namespace velm::app
