// The picture that leaves the device: the largest centred square of any decodable image,
// at 400 x 400, and nothing at all for a file that is no picture.
#include "velm_rodavuz/services/avatar_service.h"

#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <algorithm>

using namespace velm;
using velm::app::AvatarService;

namespace {

// Three bands across the longer side: red, green over the centred square, blue.
QByteArray banded(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    QPainter painter(&image);
    const int side = std::min(width, height);
    const bool wide = width >= height;
    const int before = ((wide ? width : height) - side) / 2;
    painter.fillRect(image.rect(), Qt::blue);
    painter.fillRect(wide ? QRect(0, 0, before, height) : QRect(0, 0, width, before), Qt::red);
    painter.fillRect(wide ? QRect(before, 0, side, height) : QRect(0, before, width, side), Qt::green);
    painter.end();
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

TEST(AvatarPicture, TheCentredSquareIsScaledTo400AndAnythingElseGivesNone) {
    struct Case {
        const char* name;
        int width, height;
    };
    for (const Case& c : {Case{"wide: from column 200 of 1200 x 800", 1200, 800}, Case{"tall: from row 100 of 100 x 300", 100, 300},
                          Case{"already square", 400, 400}}) {
        SCOPED_TRACE(c.name);
        const std::optional<QByteArray> jpeg = AvatarService::compressImage(banded(c.width, c.height));
        ASSERT_TRUE(jpeg);
        const QImage out = QImage::fromData(*jpeg, "JPEG");
        ASSERT_EQ(out.size(), QSize(400, 400));
        // Only the square's band is left, right up to the edges.
        for (const QPoint p : {QPoint(2, 2), QPoint(397, 2), QPoint(2, 397), QPoint(397, 397), QPoint(200, 200)}) {
            const QColor colour = out.pixelColor(p);
            EXPECT_GT(colour.green(), 200) << p.x() << "," << p.y();
            EXPECT_LT(colour.red(), 60) << p.x() << "," << p.y();
            EXPECT_LT(colour.blue(), 60) << p.x() << "," << p.y();
        }
    }
    EXPECT_FALSE(AvatarService::compressImage("<html>not a picture</html>"));
    EXPECT_FALSE(AvatarService::compressImage({}));
}

TEST(AvatarPicture, AFileThatIsNoPictureUploadsNothing) {
    test::TempDir dir;
    const QString notes = dir.file("notes.txt");
    QFile file(notes);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("hello");
    file.close();
    // No backend client exists: an upload would throw, so none here means none was tried.
    AvatarService avatars;
    EXPECT_FALSE(test::runTask(avatars.uploadAndSetAvatar(notes, "u-1")));
    EXPECT_FALSE(test::runTask(avatars.uploadAndSetAvatar(dir.file("missing.png"), "u-1")));
    EXPECT_FALSE(test::runTask(avatars.uploadGroupAvatar(notes, "g-1")));
    EXPECT_EQ(AvatarService::groupAvatarCacheKey("g-1"), "grp_g-1");
}

}  // namespace
