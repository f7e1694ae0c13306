// The desktop's photo library: the pictures of a folder and its folders, newest first and
// at most as many as asked, nothing else and nothing behind a link.
#include "platform/photo_library.h"

#include "tests/support/temp_dir.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QImage>

#include <gtest/gtest.h>

namespace velm::platform {
namespace {

void touch(const QString& path, qint64 secondsAgo) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("x");
    f.flush();
    f.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-secondsAgo), QFileDevice::FileModificationTime);
}

TEST(PhotoLibrary, ListsThePicturesNewestFirstAndNothingElse) {
    test::TempDir dir;
    const QString root = dir.file("Pictures");
    touch(root + "/old.jpg", 300);
    touch(root + "/new.PNG", 10);
    touch(root + "/trip/beach.webp", 100);
    touch(root + "/notes.txt", 1);
    touch(dir.file("outside/secret.jpg"), 1);
    QFile::link(dir.file("outside"), root + "/link");
    EXPECT_EQ(libraryPhotos(root).join('\n').toStdString(),
              QStringList({root + "/new.PNG", root + "/trip/beach.webp", root + "/old.jpg"}).join('\n').toStdString());
    EXPECT_EQ(libraryPhotos(root, 1), QStringList{root + "/new.PNG"});
    EXPECT_TRUE(libraryPhotos(dir.file("missing")).isEmpty());
}

// A photo's small picture fits within the box it is asked for and is never enlarged; a file
// that is no picture is refused.
TEST(PhotoLibrary, ThumbnailsFitTheirBoxAndRefuseWhatIsNoPicture) {
    test::TempDir dir;
    const struct { QSize photo; QSize shown; } cases[] = {
        {{1600, 800}, {200, 100}},
        {{300, 900}, {66, 200}},
        {{120, 60}, {120, 60}},
    };
    for (const auto& c : cases) {
        QImage photo(c.photo, QImage::Format_RGB32);
        photo.fill(Qt::green);
        const QString path = dir.file("photo.png");
        ASSERT_TRUE(photo.save(path));
        const QImage shown = QImage::fromData(libraryThumbnail(path), "JPEG");
        EXPECT_EQ(shown.size(), c.shown) << c.photo.width() << "x" << c.photo.height();
    }
    QFile broken(dir.file("broken.jpg"));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("no picture");
    broken.close();
    EXPECT_THROW(libraryThumbnail(broken.fileName()), std::runtime_error);
    EXPECT_THROW(libraryThumbnail(dir.file("missing.jpg")), std::runtime_error);
}

}  // namespace
}  // namespace velm::platform
