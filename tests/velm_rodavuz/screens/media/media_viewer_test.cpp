/*
 * Checks the media viewer's saving and sharing of images, the sniffing of image formats, and the
 * arithmetic and tap handling behind the video controls. The viewer tests write small pictures to
 * a temporary folder, show them through the shared MediaViewer instance and compare the resulting
 * files, clipboard and notice. Time comes from a fake clock installed globally, so hints and
 * notices run out when a test advances it. Each test that installs the clock takes it out again
 * before the clock object is destroyed, and the viewer tests call back() so the shared instance is
 * left showing nothing.
 */
#include "velm_rodavuz/screens/media/media_viewer.h"
#include "velm_rodavuz/screens/media/video_player_controls.h"
#include "velm_rodavuz/services/saved_media_location.h"

#include "core/date_time.h"
#include "tests/support/fake_clock.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QUrl>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::app;
namespace controls = velm::app::video_player_controls;

namespace {
// Encodes an 8 by 6 picture in memory. QBuffer writes straight into bytes, so the array has to
// outlive it; the format is the Qt writer's name, such as "PNG".
QByteArray encoded(const char* format) {
    QImage image(8, 6, QImage::Format_RGB32);
    image.fill(Qt::blue);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// A file that cannot be opened reads as an empty array, which differs from any of the contents
// expected here.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
}  // namespace

// Two images of one message group share their creation second; neither save may replace
// the other (or a file the user had there), and each keeps its own format's extension.
TEST(MediaViewer, SavingAnImageNeverReplacesAFileAndKeepsItsFormat) {
    test::TempDir dirs;
    test::FakeClock clock;
    core::Clock::install(&clock);
    // Saved names are built from this moment: 14:07:09 on 5 March 2024 becomes
    // velm_image_2024-03-05_14-07-09.
    const core::DateTime second = core::DateTime::local(2024, 3, 5, 14, 7, 9);
    QDir().mkpath(dirs.file("media"));
    const QString png = dirs.file("media/a.png"), jpeg = dirs.file("media/b.jpg"), gif = dirs.file("media/c.gif");
    // c.gif receives BMP bytes, so its expected .bmp extension can come only from the content.
    // Each QFile closes at the end of its pass, which puts the bytes on disk before the viewer
    // reads them.
    for (auto [path, format] : {std::pair{png, "PNG"}, std::pair{jpeg, "JPEG"}, std::pair{gif, "BMP"}}) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(encoded(format));
    }
    const QString folder = dirs.folders()->downloads() + "/velm";
    QDir().mkpath(folder);
    QFile mine(folder + "/velm_image_2024-03-05_14-07-09.png");
    ASSERT_TRUE(mine.open(QIODevice::WriteOnly));
    mine.write("the user's own file");
    // Closing flushes the text, so the file is complete before the saves start and when it is read
    // back at the end.
    mine.close();

    MediaViewer& viewer = MediaViewer::instance();
    struct Save { QString source; QString name; };
    // The order matters: the second row expects _3 because the first has just taken _2. The JPEG
    // and BMP keep the plain name, since a clash needs the same extension as well.
    const Save saves[] = {
        {png, "velm_image_2024-03-05_14-07-09_2.png"},  // the plain name is taken
        {png, "velm_image_2024-03-05_14-07-09_3.png"},  // the same image again
        {jpeg, "velm_image_2024-03-05_14-07-09.jpg"},
        {gif, "velm_image_2024-03-05_14-07-09.bmp"},  // named .gif, a BMP inside
    };
    for (const Save& s : saves) {
        viewer.showImage(s.source, "", second);
        // The finished task yields the new file's name; a failed save, as further down, yields an
        // empty string.
        EXPECT_EQ(test::runTask(MediaViewer::saveCopy(&viewer, false), &clock), s.name) << s.name.toStdString();
        EXPECT_EQ(readAll(folder + "/" + s.name), readAll(s.source));
        EXPECT_EQ(viewer.notice(), "Image saved to Download/velm/" + s.name);
        EXPECT_FALSE(viewer.noticeError());
    }
    EXPECT_EQ(readAll(folder + "/velm_image_2024-03-05_14-07-09.png"), "the user's own file");
    // The saved copy carries the message's time as its modification time, not the time of saving.
    EXPECT_EQ(QFileInfo(folder + "/velm_image_2024-03-05_14-07-09.jpg").lastModified(), second.toQDateTime());

    // With the source gone the save has nothing to copy, so the error notice appears and then
    // clears within 2000 ms of fake time.
    QFile::remove(jpeg);
    viewer.showImage(jpeg, "", second);
    EXPECT_EQ(test::runTask(MediaViewer::saveCopy(&viewer, false), &clock), "");
    EXPECT_EQ(viewer.notice(), "Failed to save image to gallery");
    EXPECT_TRUE(viewer.noticeError());
    clock.advance(2000);
    EXPECT_EQ(viewer.notice(), "");
    viewer.back();
    EXPECT_EQ(viewer.mode(), "");
    core::Clock::install(nullptr);
}

// Share hands the shown picture's own file to the clipboard; a picture gone from disk does nothing.
TEST(MediaViewer, SharingAnImagePutsItsFileOnTheClipboard) {
    test::TempDir dirs;
    test::FakeClock clock;
    core::Clock::install(&clock);
    const QString png = dirs.file("a.png");
    {
        // The inner scope closes the file, so the picture is fully written before it is shared.
        QFile f(png);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(encoded("PNG"));
    }
    MediaViewer& viewer = MediaViewer::instance();
    viewer.showImage(png, "", core::DateTime::local(2024, 3, 5, 14, 7, 9));
    ASSERT_NE(QGuiApplication::clipboard(), nullptr);
    EXPECT_TRUE(viewer.share());
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->urls(), QList<QUrl>{QUrl::fromLocalFile(QFileInfo(png).absoluteFilePath())});
    EXPECT_EQ(viewer.notice(), "") << "a share that worked says nothing";

    QFile::remove(png);
    // Removes the first share's URL; otherwise the check below could not tell it from one put
    // there by the failed share.
    QGuiApplication::clipboard()->clear();
    EXPECT_FALSE(viewer.share());
    EXPECT_EQ(viewer.notice(), "") << "nothing is said";
    const QMimeData* after = QGuiApplication::clipboard()->mimeData();
    EXPECT_TRUE(!after || after->urls().isEmpty()) << "and nothing is handed over";
    viewer.back();
    EXPECT_FALSE(viewer.share()) << "nothing is shown";
    core::Clock::install(nullptr);
}

TEST(MediaViewer, FormatsAreSniffedFromTheBytes) {
    EXPECT_EQ(SavedMediaLocation::sniffImageExtension(encoded("PNG")), ".png");
    EXPECT_EQ(SavedMediaLocation::sniffImageExtension(encoded("JPEG")), ".jpg");
    EXPECT_EQ(SavedMediaLocation::sniffImageExtension(encoded("BMP")), ".bmp");
    EXPECT_EQ(SavedMediaLocation::sniffImageExtension("GIF89a...."), ".gif");
    // The length is given because the literal holds zero bytes, at which a plain C string would
    // end: 4 + 4 + 8 = 16.
    EXPECT_EQ(SavedMediaLocation::sniffImageExtension(QByteArray("RIFF\0\0\0\0WEBPVP8 ", 16)), ".webp");
    // The literal is split because a hex escape swallows every hex digit after it, and the f of
    // ftyp is one.
    EXPECT_EQ(SavedMediaLocation::sniffImageExtension(QByteArray("\0\0\0\x18" "ftypheic", 12)), ".heic");
    // Unrecognised bytes fall back to .jpg rather than to an empty extension.
    EXPECT_EQ(SavedMediaLocation::sniffImageExtension("not a picture"), ".jpg");
}

TEST(VideoPlayerControls, LabelsSpeedsAndSeekTargets) {
    // The second argument, the total, picks the layout: the same 65 seconds gain an hours field in
    // a 2 hour video and a days field in a 25 hour one. A negative position loses its sign.
    EXPECT_EQ(controls::formatDuration(65000, 30 * 60000), "01:05");
    EXPECT_EQ(controls::formatDuration(65000, 2 * 3600000), "00:01:05");
    EXPECT_EQ(controls::formatDuration(65000, 25LL * 3600000), "000:00:01:05");
    EXPECT_EQ(controls::formatDuration(-65000, 60000), "01:05");
    EXPECT_EQ(controls::totalLabel(3600000), "60:00");
    EXPECT_EQ(controls::totalLabel(0), "--:--");
    struct Speed { double rate; QString label; double next; };
    // The cycle runs 1, 1.5, 2 and back to 1. 1.97 counts as 2, while 0.5 and 1.2, which are not
    // steps of it, both go on to 1.5.
    const Speed speeds[] = {{1.0, "1×", 1.5}, {1.5, "1.5×", 2.0}, {1.97, "2×", 1.0}, {0.5, "0.5×", 1.5}, {1.2, "1.2×", 1.5}};
    for (const Speed& s : speeds) {
        EXPECT_EQ(controls::speedLabel(s.rate), s.label);
        EXPECT_EQ(controls::nextSpeed(s.rate), s.next) << s.rate;
    }
    // A duration of zero gives 0 instead of a division by zero, and 3000 / 2000 is held at 1.
    EXPECT_EQ(controls::fraction(500, 0), 0);
    EXPECT_EQ(controls::fraction(500, 2000), 0.25);
    EXPECT_EQ(controls::fraction(3000, 2000), 1);
    // 10000 - 15000 is held at 0 and 55000 + 15000 at the 60000 duration.
    EXPECT_EQ(controls::seekTarget(10000, 60000, -15000), 0);
    EXPECT_EQ(controls::seekTarget(55000, 60000, 15000), 60000);
    EXPECT_EQ(controls::seekTarget(10000, 0, 15000), 25000) << "unclamped while the duration is not known";
}

TEST(VideoPlayerControls, DoubleTapsOnOneZoneSeekAndFlashTheirHint) {
    controls::DoubleTapZones zones;
    // The first argument is the time in milliseconds. A tap that completes a pair returns its
    // zone, others a false value; 340 ms apart still counts as a pair.
    EXPECT_FALSE(zones.pointerDown(0, {10, 10}, -1));
    EXPECT_EQ(zones.pointerDown(340, {10, 10}, -1), -1);
    EXPECT_FALSE(zones.pointerDown(400, {10, 10}, -1)) << "a third tap starts a new pair";
    EXPECT_EQ(zones.pointerDown(500, {20, 20}, -1), -1);
    // A tap that fails to pair becomes the first of a new one: 1341 is too late, 1400 too far,
    // 1450 in the other zone, and 1500 then pairs with 1450.
    EXPECT_FALSE(zones.pointerDown(1000, {10, 10}, 1));
    EXPECT_FALSE(zones.pointerDown(1341, {10, 10}, 1)) << "341 ms apart";
    EXPECT_FALSE(zones.pointerDown(1400, {60, 10}, 1)) << "50 px apart";
    EXPECT_FALSE(zones.pointerDown(1450, {60, 10}, -1)) << "the other zone";
    EXPECT_EQ(zones.pointerDown(1500, {60, 10}, -1), -1);

    test::FakeClock clock;
    core::Clock::install(&clock);
    {
        // Lives in an inner scope, so the controls are gone before the fake clock is taken out.
        VideoControls ui;
        EXPECT_EQ(ui.zoneDown(300, 40, 1), 0);
        clock.advance(100);
        EXPECT_EQ(ui.zoneDown(300, 40, 1), 15000);
        EXPECT_EQ(ui.hint(), "+15s");
        clock.advance(400);
        ui.zoneDown(10, 40, -1);
        clock.advance(50);
        EXPECT_EQ(ui.zoneDown(10, 40, -1), -15000);
        EXPECT_EQ(ui.hint(), "−15s");
        // A hint lasts 520 ms. The first appeared at 100 and would end at 620; the second appeared
        // at 550, so it must survive 1069 and go at 1070.
        clock.advance(519);
        EXPECT_EQ(ui.hint(), "−15s") << "the second hint stays its full time";
        clock.advance(1);
        EXPECT_EQ(ui.hint(), "");
    }
    core::Clock::install(nullptr);
}
