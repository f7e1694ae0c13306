// The in-app camera's shutter on a live camera: a short press takes a photo, a press held
// 500 ms records until it ends ("REC" and its time), then the video is handed over; a
// release while the recording starts stops it as soon as it runs; a second pointer is
// ignored; a recording that cannot start or stop says so and leaves the camera idle. The
// gallery button shows the photo library's newest picture; the camera is let go while the
// program is away and opened again when it comes back.
#include "velm_rodavuz/screens/chat/camera_capture_screen.h"

#include "core/completer.h"
#include "platform/live_camera.h"
#include "platform/photo_library.h"
#include "tests/support/fake_clock.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_chat/database/signed_in_scope.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/frame_scheduler.h"

#include <QColor>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

using namespace velm;
using namespace velm::app;

namespace camera_capture_screen_test {

// A camera that records what it was asked; a start or a stop answers when the test says.
class FakeCamera final : public platform::LiveCamera {
public:
    QStringList calls;
    std::shared_ptr<core::Completer<void>> startGate;
    std::optional<QString> startFailure, stopFailure;
    bool recording = false;
    std::function<void()> released;

    ~FakeCamera() override {
        if (released) released();
    }

    void start() override { calls << "start"; }
    void takePhoto(const QString&) override { calls << "photo"; }
    QCoro::Task<> startRecording() override {
        calls << "record";
        if (startGate) co_await startGate->wait();
        if (startFailure) throw std::runtime_error(startFailure->toStdString());
        recording = true;
    }
    QCoro::Task<QString> stopRecording() override {
        calls << "stop";
        if (stopFailure) throw std::runtime_error(stopFailure->toStdString());
        recording = false;
        co_return QStringLiteral("/tmp/recorded.mp4");
    }
    bool isRecording() const override { return recording; }
};

class CameraCaptureScreenTest : public ::testing::Test {
protected:
    CameraCaptureScreenTest() {
        // The photo goes to the media cache.
        test::runTask(chat::MediaPathResolver::initialize(), &clock.clock);
        CameraCaptureScreen::Callbacks callbacks;
        callbacks.onPhotoCaptured = [this](QString path) { handed << "photo " + path; };
        callbacks.onVideoRecorded = [this](QString path) { handed << "video " + path; };
        callbacks.onOpenGallery = [this]() { handed << "gallery"; };
        CameraCaptureScreen::Devices devices;
        devices.listCameras = [] { return QStringList{"Front"}; };
        devices.openCamera = [this](int) {
            auto made = std::make_unique<FakeCamera>();
            camera = made.get();
            ++opened;
            made->released = [this, gone = made.get()] {
                ++releases;
                if (camera == gone) camera = nullptr;
            };
            return std::unique_ptr<platform::LiveCamera>(std::move(made));
        };
        QDir().mkpath(pictures);
        devices.libraryPhotos = [folder = pictures, gate = readGate] {
            {
                std::unique_lock lock(gate->mutex);
                gate->opened.wait(lock, [&] { return !gate->held; });
            }
            return platform::libraryPhotos(folder, 1);
        };
        devices.libraryThumbnail = [](const QString& path) { return platform::libraryThumbnail(path); };
        devices.lifecycle = &lifecycle;
        screen = std::make_unique<CameraCaptureScreen>(std::move(callbacks), std::move(devices), frames, snacks);
        screen->setCloser([this](SendPreviewPage*) { closed = true; });
        frames.frameDrawn();
    }
    void advance(qint64 ms) {
        clock.clock.advance(ms);
        QCoreApplication::processEvents();
    }
    // The library is read on a worker: its answer is in once the pool is done and the
    // answer's event has been delivered.
    void thumbnailRead() {
        for (int i = 0; i < 20 && screen->thumbnailLoading(); ++i) {
            QThreadPool::globalInstance()->waitForDone();
            QCoreApplication::processEvents();
        }
        ASSERT_FALSE(screen->thumbnailLoading());
    }
    void picture(const QString& name, QColor colour, QSize size, qint64 secondsAgo) {
        QImage image(size, QImage::Format_RGB32);
        image.fill(colour);
        const QString path = pictures + "/" + name;
        QDir().mkpath(QFileInfo(path).absolutePath());
        ASSERT_TRUE(image.save(path, "JPEG"));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        f.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-secondsAgo), QFileDevice::FileModificationTime);
    }
    // Minimised and back: the program's away and return on this desktop.
    void awayAndBack() {
        lifecycle.update(QWindow::Minimized, false);
        lifecycle.update(QWindow::Windowed, true);
    }
    // While held, the library's read waits on its worker: a read that finishes before its
    // start returns would otherwise never show its spinner.
    struct ReadGate {
        std::mutex mutex;
        std::condition_variable opened;
        bool held = false;
    };
    void holdReads(bool held) {
        {
            std::lock_guard lock(readGate->mutex);
            readGate->held = held;
        }
        readGate->opened.notify_all();
    }
    std::shared_ptr<ReadGate> readGate = std::make_shared<ReadGate>();

    test::TempDir dirs;
    // The photos go to the signed-in account's temporary folder.
    test::SignedInScope signedIn;
    QString pictures = dirs.file("Pictures");
    WindowLifecycle lifecycle;
    test::FakeClockScope clock;
    FrameScheduler frames;
    SnackBarHost snacks;
    std::unique_ptr<CameraCaptureScreen> screen;
    FakeCamera* camera = nullptr;
    int opened = 0;
    int releases = 0;
    QStringList handed;
    bool closed = false;
};

TEST_F(CameraCaptureScreenTest, AShortPressTakesAPhotoAndAHeldOneRecordsUntilReleased) {
    ASSERT_TRUE(screen->ready());
    ASSERT_EQ(screen->mode(), "");
    ASSERT_NE(camera, nullptr);
    EXPECT_FALSE(screen->switchEnabled()) << "one camera";

    screen->shutterPressed(1);
    advance(300);
    screen->shutterReleased(1);
    EXPECT_EQ(camera->calls, (QStringList{"start", "photo"}));
    EXPECT_FALSE(screen->recording());
    screen->photoFailed("no light");
    EXPECT_EQ(snacks.text(), "Failed to capture photo: no light");
    EXPECT_FALSE(screen->busy());
    camera->calls.clear();

    int effects = 0;
    QObject::connect(screen.get(), &CameraCaptureScreen::recordingStartEffects, [&effects] { ++effects; });
    screen->shutterPressed(1);
    advance(CameraCaptureScreen::kHoldMs - 1);
    EXPECT_TRUE(camera->calls.isEmpty()) << "not yet held long enough";
    advance(1);
    EXPECT_EQ(camera->calls, QStringList{"record"});
    EXPECT_TRUE(screen->recording());
    EXPECT_EQ(effects, 1);
    EXPECT_EQ(screen->elapsedText(), "00:00");
    // A second pointer is ignored while the first holds the shutter.
    screen->shutterPressed(2);
    screen->shutterReleased(2);
    EXPECT_TRUE(screen->recording());
    advance(1250);
    EXPECT_EQ(screen->elapsedText(), "00:01");
    EXPECT_FALSE(screen->switchEnabled());

    screen->shutterReleased(1);
    advance(0);
    EXPECT_EQ(camera->calls, (QStringList{"record", "stop"}));
    EXPECT_TRUE(closed) << "the page closes before the video is handed over";
    EXPECT_EQ(handed, QStringList{"video /tmp/recorded.mp4"});
    EXPECT_FALSE(screen->recording());
    EXPECT_EQ(screen->elapsedText(), "00:00");
}

TEST_F(CameraCaptureScreenTest, AReleaseWhileTheRecordingStartsStopsItOnceItRuns) {
    camera->startGate = std::make_shared<core::Completer<void>>();
    screen->shutterPressed(7);
    advance(CameraCaptureScreen::kHoldMs);
    EXPECT_TRUE(screen->busy());
    screen->shutterReleased(7);
    EXPECT_EQ(camera->calls, (QStringList{"start", "record"})) << "no photo for a release after the hold";
    camera->startGate->complete();
    advance(0);
    EXPECT_EQ(camera->calls, (QStringList{"start", "record", "stop"}));
    EXPECT_EQ(handed, QStringList{"video /tmp/recorded.mp4"});
}

TEST_F(CameraCaptureScreenTest, ARecordingThatCannotStartOrStopSaysSoAndLeavesTheCameraIdle) {
    camera->startFailure = QStringLiteral("device busy");
    screen->shutterPressed(1);
    advance(CameraCaptureScreen::kHoldMs);
    screen->shutterReleased(1);
    advance(0);
    EXPECT_EQ(snacks.text(), "Failed to start recording: device busy");
    EXPECT_FALSE(screen->recording());
    EXPECT_FALSE(screen->busy());
    EXPECT_EQ(camera->calls, (QStringList{"start", "record"}));

    camera->startFailure.reset();
    camera->stopFailure = QStringLiteral("disk full");
    screen->shutterPressed(1);
    advance(CameraCaptureScreen::kHoldMs + 2000);
    ASSERT_TRUE(screen->recording());
    screen->shutterReleased(1);
    advance(0);
    EXPECT_EQ(snacks.text(), "Failed to stop recording: disk full");
    EXPECT_FALSE(screen->recording());
    EXPECT_FALSE(screen->busy());
    EXPECT_EQ(screen->elapsedText(), "00:00");
    EXPECT_FALSE(closed);
    EXPECT_TRUE(handed.isEmpty());
}

TEST_F(CameraCaptureScreenTest, TheGalleryButtonShowsTheNewestPictureOfTheLibraryOrItsIcon) {
    thumbnailRead();
    EXPECT_TRUE(screen->recentThumbnailUrl().isEmpty()) << "an empty library leaves the icon";

    picture("older.jpg", Qt::blue, {300, 300}, 600);
    picture("trip/newest.jpg", Qt::red, {1600, 800}, 60);
    holdReads(true);
    awayAndBack();
    EXPECT_TRUE(screen->thumbnailLoading()) << "the spinner, while it is read";
    holdReads(false);
    thumbnailRead();
    const QImage shown = QImage::fromData(screen->recentThumbnail(), "JPEG");
    EXPECT_EQ(shown.size(), QSize(200, 100)) << "the newest picture, within 200 x 200";
    EXPECT_GT(QColor(shown.pixel(100, 50)).red(), 200);
    EXPECT_LT(QColor(shown.pixel(100, 50)).blue(), 60);
    EXPECT_TRUE(screen->recentThumbnailUrl().startsWith("data:image/jpeg;base64,"));

    // A newest file that is no picture: the icon again, and the camera works on.
    QFile broken(pictures + "/broken.jpg");
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("not a picture");
    broken.close();
    awayAndBack();
    thumbnailRead();
    EXPECT_TRUE(screen->recentThumbnailUrl().isEmpty());
    EXPECT_TRUE(screen->ready());
    ASSERT_NE(camera, nullptr);
    screen->openGallery();
    EXPECT_EQ(handed, QStringList{"gallery"});
}

// Minimised, hidden or paused, the program lets the camera go ("Opening camera..." shows);
// back on screen it opens the first camera again. A recording running then is dropped and
// hands nothing over; one still starting keeps its camera until it runs.
TEST_F(CameraCaptureScreenTest, TheCameraIsLetGoWhileTheProgramIsAwayAndOpenedOnItsReturn) {
    ASSERT_EQ(opened, 1);
    lifecycle.update(QWindow::Windowed, false);
    EXPECT_EQ(releases, 0) << "an unfocused window keeps its camera";
    lifecycle.update(QWindow::Minimized, false);
    EXPECT_EQ(releases, 1);
    EXPECT_FALSE(screen->ready());
    EXPECT_EQ(screen->property("liveCamera").value<QObject*>(), nullptr);
    lifecycle.update(QWindow::Windowed, true);
    EXPECT_EQ(opened, 2);
    EXPECT_TRUE(screen->ready());
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(camera->calls, QStringList{"start"});
    lifecycle.update(QWindow::Windowed, false);
    lifecycle.update(QWindow::Windowed, true);
    EXPECT_EQ(opened, 2) << "a return with the camera open opens nothing";

    screen->didChangeAppLifecycleState(AppLifecycleState::paused);
    EXPECT_EQ(releases, 2);
    screen->didChangeAppLifecycleState(AppLifecycleState::resumed);
    EXPECT_EQ(opened, 3);

    // Away while recording.
    screen->shutterPressed(1);
    advance(CameraCaptureScreen::kHoldMs + 1500);
    ASSERT_TRUE(screen->recording());
    lifecycle.update(QWindow::Hidden, false);
    EXPECT_EQ(releases, 3);
    EXPECT_FALSE(screen->recording());
    EXPECT_EQ(screen->elapsedText(), "00:00");
    lifecycle.update(QWindow::Windowed, true);
    ASSERT_NE(camera, nullptr);
    screen->shutterReleased(1);
    advance(1000);
    EXPECT_EQ(camera->calls, QStringList{"start"}) << "the old press neither photographs nor stops";
    EXPECT_TRUE(handed.isEmpty());
    EXPECT_FALSE(closed);

    // Away while the recording is starting.
    camera->startGate = std::make_shared<core::Completer<void>>();
    screen->shutterPressed(2);
    advance(CameraCaptureScreen::kHoldMs);
    ASSERT_TRUE(screen->busy());
    lifecycle.update(QWindow::Minimized, false);
    EXPECT_EQ(releases, 3) << "the start under way keeps its camera";
    camera->startGate->complete();
    advance(0);
    EXPECT_EQ(releases, 4);
    EXPECT_FALSE(screen->recording());
    EXPECT_FALSE(screen->busy());
    lifecycle.update(QWindow::Windowed, true);
    EXPECT_TRUE(screen->ready());
    EXPECT_NE(camera, nullptr);
    EXPECT_TRUE(handed.isEmpty());

    // Closed, the page follows the window no more.
    screen->back();
    lifecycle.update(QWindow::Minimized, false);
    lifecycle.update(QWindow::Windowed, true);
    EXPECT_EQ(opened, 5);
}

TEST(CameraRecordingChip, TheTimeAndTheStartEffectsFollowTheirCurves) {
    const struct {
        qint64 ms;
        const char* text;
    } times[] = {{0, "00:00"}, {59'900, "00:59"}, {61'000, "01:01"}, {3'599'999, "59:59"}, {(61 * 60 + 5) * 1000, "01:01:05"}};
    for (const auto& c : times) EXPECT_EQ(CameraCaptureScreen::formatRecordingDuration(c.ms), c.text) << c.ms;

    EXPECT_EQ(CameraCaptureScreen::recordingFlashOpacity(0), 0);
    EXPECT_LT(CameraCaptureScreen::recordingFlashOpacity(0.05), CameraCaptureScreen::recordingFlashOpacity(0.13))
        << "the flash rises during the first 0.14";
    EXPECT_NEAR(CameraCaptureScreen::recordingFlashOpacity(0.14), 0.34, 1e-6);
    EXPECT_GT(CameraCaptureScreen::recordingFlashOpacity(0.2), CameraCaptureScreen::recordingFlashOpacity(0.35));
    EXPECT_EQ(CameraCaptureScreen::recordingFlashOpacity(0.4195), 0) << "too faint to draw just before 0.42";
    EXPECT_EQ(CameraCaptureScreen::recordingFlashOpacity(0.5), 0);
    EXPECT_NEAR(CameraCaptureScreen::recordingShakeOffset(1.0 / 56), 5 * (1 - (1.0 / 56) / 0.48), 1e-9);
    EXPECT_EQ(CameraCaptureScreen::recordingShakeOffset(0.48), 0);
}

}  // namespace camera_capture_screen_test
