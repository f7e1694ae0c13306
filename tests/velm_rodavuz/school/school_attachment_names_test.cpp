// The names received attachments are saved under: never a path, never a file that exists.
#include "velm_rodavuz/school/school_attachment_names.h"
#include "tests/support/temp_dir.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::app;

namespace {

TEST(SchoolAttachmentNamesTest, ANameIsItsLastComponentOrAttachment) {
    const std::pair<QString, QString> cases[] = {
        {"report.pdf", "report.pdf"},
        {"a/b/report.pdf", "report.pdf"},
        {"..\\..\\Windows\\evil.exe", "evil.exe"},
        {"/etc/passwd", "passwd"},
        {"folder/", "attachment"},
        {"", "attachment"},
        {"   ", "attachment"},
        {".", "attachment"},
        {"..", "attachment"},
        {"a/..", "attachment"},
        {"line\nbreak.txt", "attachment"},
        {QStringLiteral("bell\x07.txt"), "attachment"},
        {QStringLiteral("rtl\u202Etxt.exe"), "attachment"},
        {".profile", ".profile"},
        {"Zeugnis Mäx.pdf", "Zeugnis Mäx.pdf"},
    };
    for (const auto& [given, safe] : cases) EXPECT_EQ(safeAttachmentFileName(given), safe) << given.toStdString();
}

TEST(SchoolAttachmentNamesTest, ADownloadNeverTakesTheNameOfAnExistingFile) {
    test::TempDir dir;
    const QString folder = dir.path();
    const auto touch = [&](const QString& name) {
        QFile f(QDir(folder).filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    };
    EXPECT_EQ(uniqueDownloadPath(folder, "x/report.pdf"), QDir(folder).filePath("report.pdf"));
    touch("report.pdf");
    EXPECT_EQ(uniqueDownloadPath(folder, "report.pdf"), QDir(folder).filePath("report (1).pdf"));
    touch("report (1).pdf");
    EXPECT_EQ(uniqueDownloadPath(folder, "a\\report.pdf"), QDir(folder).filePath("report (2).pdf"));
    touch("attachment");
    EXPECT_EQ(uniqueDownloadPath(folder, ".."), QDir(folder).filePath("attachment (1)"));
    touch(".profile");
    EXPECT_EQ(uniqueDownloadPath(folder, ".profile"), QDir(folder).filePath(".profile (1)"));
    // A link that points nowhere is taken too: writing through it would land elsewhere.
    ASSERT_TRUE(QFile::link(QDir(folder).filePath("gone"), QDir(folder).filePath("photo.jpg")));
    EXPECT_EQ(uniqueDownloadPath(folder, "photo.jpg"), QDir(folder).filePath("photo (1).jpg"));
}

}  // namespace
