// The generated camera stands in for a machine's camera: its picture moves with the clock,
// its photo is the picture shown, and what it records is a video file FFmpeg reads back at
// its size, a short one too.
#include "platform/generated_camera.h"

#include "platform/video_frames.h"
#include "tests/support/fake_clock.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"

#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace velm;

TEST(GeneratedCamera, ShowsAMovingPictureTakesItAsAPhotoAndRecordsAReadableVideo) {
    test::FakeClockScope clock;
    test::TempDir dirs;
    platform::GeneratedCamera camera;
    QSignalSpy frames(&camera, &platform::LiveCamera::frameChanged);
    camera.start();
    const QImage first = camera.lastFrame();
    ASSERT_EQ(first.size(), QSize(platform::GeneratedCamera::kWidth, platform::GeneratedCamera::kHeight));
    clock.clock.advance(1000);
    EXPECT_EQ(frames.count(), 1 + platform::GeneratedCamera::kFps);
    EXPECT_NE(camera.lastFrame(), first) << "the picture moves";

    QSignalSpy photos(&camera, &platform::LiveCamera::photoSaved);
    camera.takePhoto(dirs.file("shot.jpg"));
    clock.clock.flush();
    ASSERT_EQ(photos.count(), 1);
    EXPECT_EQ(QImage(dirs.file("shot.jpg")).size(), first.size());

    EXPECT_THROW(test::runTask(camera.stopRecording()), std::runtime_error) << "nothing records yet";
    for (const qint64 held : {qint64(2000), qint64(150)}) {
        test::runTask(camera.startRecording());
        EXPECT_TRUE(camera.isRecording());
        clock.clock.advance(held);
        const QString video = test::runTask(camera.stopRecording());
        EXPECT_FALSE(camera.isRecording());
        ASSERT_TRUE(QFileInfo(video).size() > 0) << held;
        EXPECT_EQ(platform::video_frames::dimensions(video), first.size()) << held;
        EXPECT_TRUE(platform::video_frames::writeThumbnail(video, dirs.file("still.jpg"), 160, 120, 80)) << held;
        QFile::remove(video);
    }
}
