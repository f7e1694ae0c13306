/*
 * Checks the picture widget at two levels against small files written to a temporary folder. The
 * first test calls the static decode and compose steps directly and samples pixels of the result.
 * The second drives a whole item through a broken, a replaced, a good and an empty source, and
 * waits for its ready and failed states because decoding finishes later.
 */
#include "velm_rodavuz/widgets/rounded_picture.h"

#include "tests/support/event_wait.h"
#include "tests/support/temp_dir.h"

#include <QFile>
#include <QImage>
#include <QUrl>

#include <gtest/gtest.h>

namespace velm::app {
namespace {

// A 200 × 100 picture: red on its left half, green on its right.
QString writePicture(const QString& dir) {
    QImage image(200, 100, QImage::Format_RGB32);
    image.fill(Qt::red);
    for (int y = 0; y < 100; ++y)
        for (int x = 100; x < 200; ++x) image.setPixel(x, y, qRgb(0, 255, 0));
    const QString path = dir + QStringLiteral("/picture.png");
    EXPECT_TRUE(image.save(path));
    return path;
}

TEST(RoundedPictureTest, ComposedPicturesCoverOrFitTheirBoxAndCutSoftCorners) {
    test::TempDir dir;
    // The limit of 50 applies to the longer side: 200 × 100 shrinks by four to 50 × 25.
    const QImage picture = RoundedPicture::decode(QUrl::fromLocalFile(writePicture(dir.path())), 50);
    ASSERT_EQ(picture.size(), QSize(50, 25)) << "decoded within its size, its shape kept";

    RoundedPicture::Look look;
    look.pixels = QSize(100, 100);
    look.backing = Qt::blue;
    look.radiusTop = 20;
    look.radiusBottom = 0;
    look.cover = true;
    // Covering a 100 × 100 box scales 50 × 25 by four to 200 × 100 and crops 50 columns from each
    // side, so red still meets green at x = 50.
    const QImage covered = RoundedPicture::compose(picture, look);
    EXPECT_EQ(qAlpha(covered.pixel(0, 0)), 0) << "outside the rounded corner";
    EXPECT_EQ(qAlpha(covered.pixel(0, 99)), 255) << "a square bottom corner";
    EXPECT_EQ(covered.pixelColor(40, 50).red(), 255) << "the picture fills the box, cropped";
    EXPECT_EQ(covered.pixelColor(60, 50).green(), 255);

    look.cover = false;
    // Fitting scales by two to 100 × 50, centred on rows 25 to 74, so row 10 holds only backing.
    const QImage fitted = RoundedPicture::compose(picture, look);
    EXPECT_EQ(fitted.pixelColor(50, 10), QColor(Qt::blue)) << "the backing shows above a fitted picture";
    EXPECT_EQ(fitted.pixelColor(30, 50).red(), 255);
}

TEST(RoundedPictureTest, TheItemDecodesOffTheUiThreadAndOnlyItsLastSourceCounts) {
    test::TempDir dir;
    const QUrl good = QUrl::fromLocalFile(writePicture(dir.path()));
    QFile bad(dir.path() + QStringLiteral("/broken.png"));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write("not a picture");
    bad.close();

    RoundedPicture item;
    // As QML makes it: sized before it is complete.
    static_cast<QQmlParserStatus&>(item).classBegin();
    item.setSize(QSizeF(120, 80));
    static_cast<QQmlParserStatus&>(item).componentComplete();

    item.setSource(QUrl::fromLocalFile(bad.fileName()));
    ASSERT_TRUE(test::waitUntil([&] { return item.failed(); }, 5000)) << "a file that cannot be read";
    EXPECT_FALSE(item.ready());

    // Sources set in one turn start one job, for the last of them.
    item.setSource(QUrl::fromLocalFile(bad.fileName() + QStringLiteral(".x")));
    item.setSource(good);
    // Read without waiting: setSource itself must clear the old failure, before the new decode has
    // reported.
    EXPECT_FALSE(item.failed()) << "a new source starts over";
    ASSERT_TRUE(test::waitUntil([&] { return item.ready(); }, 5000));
    EXPECT_FALSE(item.failed());

    item.setSource(QUrl());
    EXPECT_FALSE(item.ready());
    EXPECT_FALSE(item.failed());
}

}  // namespace
}  // namespace velm::app
