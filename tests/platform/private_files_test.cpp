#include "platform/app_folders.h"
#include "platform/private_files.h"
#include "tests/support/temp_dir.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace velm::test {
namespace {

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
    EXPECT_TRUE(platform::tightenIfExists(dir.file("absent")));
    EXPECT_FALSE(QFile::exists(dir.file("absent")));
}

TEST(PrivateFilesTest, TheApplicationSupportFolderIsOwnerOnly) {
    TempDir dir;
    const QString support = platform::AppFolders::instance().applicationSupport();
    ::chmod(QFile::encodeName(support).constData(), 0755);  // as an older start left it
    EXPECT_EQ(modeOf(platform::AppFolders::instance().applicationSupport()), mode_t(0700));
}

}  // namespace
}  // namespace velm::test
