/*
 * Generates a clip, then checks that its dimensions can be read and that its thumbnail is scaled,
 * placed and turned correctly, by sampling colours at a few points. Input that is no video must
 * yield neither a size nor an output file.
 */
#include "platform/video_frames.h"

#include "tests/support/temp_dir.h"
#include "tests/support/test_clip.h"

#include <QColor>
#include <QFile>
#include <QImage>

#include <gtest/gtest.h>

namespace {

// Lossy compression shifts colours, so each channel may be off by up to 39: a red of 216 still
// passes for 255, 215 does not.
bool near(QColor a, QColor b) {
    return std::abs(a.red() - b.red()) < 40 && std::abs(a.green() - b.green()) < 40 && std::abs(a.blue() - b.blue()) < 40;
}

}  // namespace

TEST(VideoFrames, TheThumbnailOfAGeneratedVideoShowsItsPicture) {
    velm::test::TempDir dir;
    const QString video = dir.file("clip.mp4");
    ASSERT_TRUE(velm::test::writeClip(video));
    EXPECT_EQ(velm::platform::video_frames::dimensions(video), QSize(320, 240));

    const QString thumbnail = dir.file("thumb.jpg");
    ASSERT_TRUE(velm::platform::video_frames::writeThumbnail(video, thumbnail, 160, 160, 85));
    QImage image;
    ASSERT_TRUE(image.load(thumbnail, "JPEG"));
    // 320x240 into 160x160 is limited by the width: factor 0.5, hence 160x120.
    EXPECT_EQ(image.size(), QSize(160, 120)) << "fitted into the box with its aspect kept";
    // Both heights lie above the green strip; red left and blue right also rule out a mirrored
    // picture.
    for (const int y : {10, 60}) {
        EXPECT_TRUE(near(image.pixelColor(30, y), QColor(255, 0, 0))) << image.pixelColor(30, y).name().toStdString();
        EXPECT_TRUE(near(image.pixelColor(130, y), QColor(0, 0, 255))) << image.pixelColor(130, y).name().toStdString();
    }
    // The green strip along the bottom: the picture is the right way up.
    EXPECT_TRUE(near(image.pixelColor(80, 110), QColor(0, 255, 0))) << image.pixelColor(80, 110).name().toStdString();
}

TEST(VideoFrames, AFileThatIsNoVideoGivesNothing) {
    velm::test::TempDir dir;
    QFile text(dir.file("notes.mp4"));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("not a video at all, only text that claims to be one");
    // Closing writes out the buffered text before the file is read.
    text.close();
    EXPECT_FALSE(velm::platform::video_frames::writeThumbnail(dir.file("notes.mp4"), dir.file("t.jpg"), 160, 160, 85));
    EXPECT_FALSE(QFile::exists(dir.file("t.jpg")));
    EXPECT_FALSE(velm::platform::video_frames::dimensions(dir.file("notes.mp4")));
    EXPECT_FALSE(velm::platform::video_frames::dimensions(dir.file("missing.mp4")));
}
