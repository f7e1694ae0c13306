// The in-app camera's shutter on a live camera: a short press takes a photo, a press held
// 500 ms records until it ends ("REC" and its time), then the video is handed over; a
// release while the recording starts stops it as soon as it runs; a second pointer is
// ignored; a recording that cannot start or stop says so and leaves the camera idle.
#include "velm_rodavuz/screens/chat/camera_capture_screen.h"

#include "core/completer.h"
#include "platform/live_camera.h"
#include "tests/support/fake_clock.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/frame_scheduler.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <memory>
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
            return std::unique_ptr<platform::LiveCamera>(std::move(made));
        };
        screen = std::make_unique<CameraCaptureScreen>(std::move(callbacks), std::move(devices), frames, snacks);
        screen->setCloser([this](SendPreviewPage*) { closed = true; });
        frames.frameDrawn();
    }
    void advance(qint64 ms) {
        clock.clock.advance(ms);
        QCoreApplication::processEvents();
    }

    test::TempDir dirs;
    test::FakeClockScope clock;
    FrameScheduler frames;
    SnackBarHost snacks;
    std::unique_ptr<CameraCaptureScreen> screen;
    FakeCamera* camera = nullptr;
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
