/*
 * Checks that private folders end with mode 0700 and private files with 0600, whether they are
 * newly made, already there with a wider mode, replaced, or found in an older tree. The wide
 * starting state is set with chmod and the result is read back with stat, so neither depends on
 * what the tested functions report. The last test expects the same mode of the folder that
 * AppFolders hands out.
 */
#include "platform/app_folders.h"
#include "platform/private_files.h"
#include "tests/support/temp_dir.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace velm::test {
namespace {

// Gives 0 for a path that cannot be looked up, which fails a comparison with 0600 or 0700. The
// mask 07777 also keeps the setuid, setgid and sticky bits, so one of those left set would fail it
// too.
mode_t modeOf(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// A file or folder made the ordinary way, before the mend: 0644 / 0755 under umask 022.
void makeWide(const QString& path, bool folder) {
    if (folder) {
        QDir().mkpath(path);
        ::chmod(QFile::encodeName(path).constData(), 0755);
    } else {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("kept");
        f.close();
        ::chmod(QFile::encodeName(path).constData(), 0644);
    }
}

TEST(PrivateFilesTest, NewAndExistingPathsEndOwnerOnlyAndKeepTheirBytes) {
    TempDir dir(false);
    struct Case {
        const char* name;
        bool folder;
        bool existing;
    };
    // The new paths skip makeWide, so the call itself has to create them, for inner together with
    // its parent. The existing ones must go from 0755 to 0700 or from 0644 to 0600.
    for (const Case c : {Case{"new-folder/inner", true, false}, Case{"old-folder", true, true},
                         Case{"new-file", false, false}, Case{"old-file", false, true}}) {
        SCOPED_TRACE(c.name);
        const QString path = dir.file(QString::fromLatin1(c.name));
        if (c.existing) makeWide(path, c.folder);
        EXPECT_TRUE(c.folder ? platform::ensurePrivateFolder(path) : platform::ensurePrivateFile(path));
        EXPECT_EQ(modeOf(path), c.folder ? mode_t(0700) : mode_t(0600));
        if (!c.folder && c.existing) {
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            EXPECT_EQ(f.readAll(), "kept");
        }
    }
    // A path that is not there counts as success and is not created.
    EXPECT_TRUE(platform::tightenIfExists(dir.file("absent")));
    EXPECT_FALSE(QFile::exists(dir.file("absent")));
}

// The fault: the folders below an account's folder were made with mkpath (0755), and a
// copy, a rename or a writer that replaced a file kept the mode the file came with (0644).
TEST(PrivateFilesTest, MissingParentsWrittenFilesAndAnOlderTreeEndOwnerOnly) {
    TempDir dir(false);
    const QString deep = dir.file("accounts/a/cached_images");
    ASSERT_TRUE(platform::ensurePrivateFolder(deep));
    // None of the three levels existed before, so the parents made on the way are checked as well
    // as the last folder.
    for (const QString& folder : {dir.file("accounts"), dir.file("accounts/a"), deep})
        EXPECT_EQ(modeOf(folder), mode_t(0700)) << folder.toStdString();

    const QString written = deep + "/image_m1.jpg";
    makeWide(written, false);
    ASSERT_TRUE(platform::writePrivateFile(written, "new bytes"));
    EXPECT_EQ(modeOf(written), mode_t(0600)) << "a replaced file does not keep its older mode";
    QFile back(written);
    ASSERT_TRUE(back.open(QIODevice::ReadOnly));
    EXPECT_EQ(back.readAll(), "new bytes");
    ASSERT_TRUE(platform::writePrivateFile(deep + "/fresh.jpg", "x"));
    EXPECT_EQ(modeOf(deep + "/fresh.jpg"), mode_t(0600));
    // writePrivateFile does not make a missing parent folder: it returns false and puts a reason
    // in error.
    QString error;
    EXPECT_FALSE(platform::writePrivateFile(dir.file("absent/x.jpg"), "x", &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(platform::ensurePrivateFolder(written)) << "a file where the folder should be";
    EXPECT_FALSE(platform::ensurePrivateFolder(written + "/below"));

    // What an older start left: wide folders and files, and a link that is not followed.
    const QString old = dir.file("old");
    // mkpath makes old itself on the way, with a mode that depends on the umask; the chmod further
    // down settles it at 0755.
    makeWide(old + "/video_thumbnails", true);
    makeWide(old + "/video_thumbnails/thumb.jpg", false);
    makeWide(old + "/avatar.jpg", false);
    makeWide(dir.file("outside.txt"), false);
    ASSERT_EQ(::symlink(QFile::encodeName(dir.file("outside.txt")).constData(),
                        QFile::encodeName(old + "/link").constData()),
              0);
    ::chmod(QFile::encodeName(old).constData(), 0755);
    // Counts the paths whose mode had to change: old, video_thumbnails, thumb.jpg and avatar.jpg
    // make 4. The link adds nothing, and the second run below gives 0 because all four are already
    // narrow.
    EXPECT_EQ(platform::tightenTree(old), 4);
    EXPECT_EQ(modeOf(old), mode_t(0700));
    EXPECT_EQ(modeOf(old + "/video_thumbnails"), mode_t(0700));
    EXPECT_EQ(modeOf(old + "/video_thumbnails/thumb.jpg"), mode_t(0600));
    EXPECT_EQ(modeOf(old + "/avatar.jpg"), mode_t(0600));
    EXPECT_EQ(modeOf(dir.file("outside.txt")), mode_t(0644)) << "a link's target is not ours to change";
    EXPECT_EQ(platform::tightenTree(old), 0);
    EXPECT_EQ(platform::tightenTree(dir.file("absent")), 0);
}

TEST(PrivateFilesTest, TheApplicationSupportFolderIsOwnerOnly) {
    TempDir dir;
    // The first call yields the folder, which is then widened directly on disk. The next call has
    // to narrow it again, so setting the mode only when the folder is made would not be enough.
    const QString support = platform::AppFolders::instance().applicationSupport();
    ::chmod(QFile::encodeName(support).constData(), 0755);  // as an older start left it
    EXPECT_EQ(modeOf(platform::AppFolders::instance().applicationSupport()), mode_t(0700));
}

}  // namespace
}  // namespace velm::test
