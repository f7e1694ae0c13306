// Attachment names from the server become plain file names in the downloads folder, and a
// download never takes the name of a file that is already there.
#include "velm_rodavuz/school/school_attachment_names.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace velm::app;

namespace {

// Reduces names sent by a server to their last path part and finds a free path for them in a
// folder. Both slash and backslash separate parts; a name left empty, blank or as dots, or holding
// a control or direction character, becomes attachment. uniqueDownloadPath applies the same
// reduction before it looks for a free number.
TEST(SchoolAttachmentNamesTest, NamesAreReducedToASafeLastPart) {
    const std::pair<QString, QString> cases[] = {
        {"report.pdf", "report.pdf"},
        {"../../etc/passwd", "passwd"},
        {"C:\\Users\\x\\notes.txt", "notes.txt"},
        {"folder/sub\\mixed.png", "mixed.png"},
        {"", "attachment"},
        {"dir/", "attachment"},
        {".", "attachment"},
        {"..", "attachment"},
        {"a/..", "attachment"},
        {QStringLiteral("bad\nname.pdf"), "attachment"},
        {QStringLiteral("nul\u0000.pdf"), "attachment"},
        {"Übersicht März.pdf", "Übersicht März.pdf"},
        {".hidden", ".hidden"},
        {"..\\..\\Windows\\evil.exe", "evil.exe"},
        {"   ", "attachment"},
        {QStringLiteral("bell\x07.txt"), "attachment"},
        {QStringLiteral("rtl\u202Etxt.exe"), "attachment"},
    };
    for (const auto& [given, expected] : cases) {
        SCOPED_TRACE(given.toStdString());
        EXPECT_EQ(safeAttachmentFileName(given), expected);
    }
}

TEST(SchoolAttachmentNamesTest, ATakenNameGetsTheNextFreeNumber) {
    QTemporaryDir dir;
    const QDir folder(dir.path());
    // NewOnly fails on an existing file, so each write also proves that uniqueDownloadPath only
    // picks a name and creates nothing.
    auto write = [](const QString& path) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::NewOnly));
    };
    EXPECT_EQ(uniqueDownloadPath(dir.path(), "report.pdf"), folder.filePath("report.pdf"));
    write(folder.filePath("report.pdf"));
    EXPECT_EQ(uniqueDownloadPath(dir.path(), "report.pdf"), folder.filePath("report_1.pdf"));
    write(folder.filePath("report_1.pdf"));
    // The folder part is dropped first; report.pdf and report_1.pdf are taken, which leaves 2.
    EXPECT_EQ(uniqueDownloadPath(dir.path(), "sub/report.pdf"), folder.filePath("report_2.pdf"));
    // No extension, a leading dot, a traversal name and a dangling link.
    write(folder.filePath("README"));
    EXPECT_EQ(uniqueDownloadPath(dir.path(), "README"), folder.filePath("README_1"));
    write(folder.filePath(".profile"));
    // The leading dot does not start an extension, or the number would come before it.
    EXPECT_EQ(uniqueDownloadPath(dir.path(), ".profile"), folder.filePath(".profile_1"));
    write(folder.filePath("attachment"));
    EXPECT_EQ(uniqueDownloadPath(dir.path(), ".."), folder.filePath("attachment_1"));
    // QFile::exists is false for a link whose target is missing, so the link itself has to be
    // checked as well.
    ASSERT_TRUE(QFile::link(folder.filePath("nowhere"), folder.filePath("link.txt")));
    EXPECT_EQ(uniqueDownloadPath(dir.path(), "link.txt"), folder.filePath("link_1.txt"));
}

}  // namespace
