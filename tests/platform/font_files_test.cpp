/*
 * Tests how web copies of a font (WOFF, WOFF2) are left out of fontconfig when a plain font file
 * of the same family is there. The choice is first checked on bare lists of paths, then on real
 * files: FontFolder writes a one-folder fontconfig configuration, add() copies fonts in, and
 * read() must follow the last add() for them to be seen. The current configuration belongs to the
 * whole process, so FontFolder puts the earlier one back when it goes.
 */
#include "platform/font_files.h"

#include "tests/support/temp_dir.h"

#include <QDir>
#include <QFile>

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

namespace {

using velm::platform::preferPlainFontFiles;
using velm::platform::webCopiesBesidePlainFiles;

// Debian's icon font, installed as TrueType and as WOFF2 (scripts/install-deps).
const QString kIconTtf =
    QStringLiteral("/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf");
const QString kIconWoff2 =
    QStringLiteral("/usr/share/fonts/woff/material-design-icons-iconfont/MaterialIcons-Regular.woff2");
const QString kIconFamily = QStringLiteral("Material Icons");

// Sorted, so the checks do not depend on the order in which the files come back; Icons.ttf then
// stands before Icons.woff2.
QStringList filesOf(const QString& family) {
    QStringList files = velm::platform::familyFontFiles(family);
    files.sort();
    return files;
}

// fontconfig reading only the fonts of one folder (through FONTCONFIG_FILE, as a fresh
// configuration reads it); the process's own configuration comes back afterwards.
class FontFolder {
public:
    // The folder's name holds XML's special characters, which a rule naming a path must escape.
    FontFolder() : fonts_(temp_.file(QStringLiteral("fonts & <more>"))), saved_(qgetenv("FONTCONFIG_FILE")) {
        QDir().mkpath(fonts_);
        const QString conf = temp_.file(QStringLiteral("fonts.conf"));
        QFile file(conf);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("<?xml version=\"1.0\"?><fontconfig><dir>" + fonts_.toHtmlEscaped().toUtf8() + "</dir><cachedir>" +
                   temp_.file(QStringLiteral("cache")).toHtmlEscaped().toUtf8() + "</cachedir></fontconfig>");
        // Closed before the variable names it, so that the whole text is on disk when fontconfig
        // opens the file.
        file.close();
        qputenv("FONTCONFIG_FILE", conf.toUtf8());
    }
    ~FontFolder() {
        // The variable must be back before the reload below, which reads it. A null value means it
        // was not set at all, which is not the same as set to nothing.
        if (saved_.isNull()) {
            qunsetenv("FONTCONFIG_FILE");
        } else {
            qputenv("FONTCONFIG_FILE", saved_);
        }
        FcConfigSetCurrent(FcInitLoadConfigAndFonts());
    }
    QString add(const QString& from, const QString& name) const {
        const QString to = fonts_ + u'/' + name;
        EXPECT_TRUE(QFile::copy(from, to)) << from.toStdString();
        return to;
    }
    // Makes the folder's fonts the process's current ones.
    void read() const { ASSERT_TRUE(FcConfigSetCurrent(FcInitLoadConfigAndFonts())); }

private:
    // Declared before fonts_, whose path is built from it. It is destroyed only after the
    // destructor's body has taken fontconfig off the folder.
    velm::test::TempDir temp_{false};
    QString fonts_;
    QByteArray saved_;
};

TEST(FontFiles, WebCopiesAreLeftOutOnlyBesideAPlainFile) {
    struct Case {
        const char* name;
        QStringList files;
        QStringList leftOut;
    };
    const Case cases[] = {
        {"plain and both web forms", {"/f/a.ttf", "/w/a.woff2", "/w/a.woff"}, {"/w/a.woff2", "/w/a.woff"}},
        {"an OpenType file, web copies in capitals", {"/w/A.WOFF2", "/f/A.otf"}, {"/w/A.WOFF2"}},
        {"web copies only", {"/w/a.woff2", "/w/a.woff"}, {}},
        {"a plain file only", {"/f/a.ttf"}, {}},
        {"no files", {}, {}},
        {"a name that only holds the word", {"/f/woff2.ttf", "/f/a.woff2.ttf"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(webCopiesBesidePlainFiles(c.files), c.leftOut);
    }
}

TEST(FontFiles, AFamilyWithAPlainFileIsReadFromItAlone) {
    ASSERT_TRUE(QFile::exists(kIconTtf) && QFile::exists(kIconWoff2)) << "the icon font package is not installed";
    const FontFolder folder;
    const QString ttf = folder.add(kIconTtf, QStringLiteral("Icons.ttf"));
    const QString woff2 = folder.add(kIconWoff2, QStringLiteral("Icons.woff2"));
    folder.read();
    // Both files must be listed here, or the WOFF2's absence further down would prove nothing.
    ASSERT_EQ(filesOf(kIconFamily), (QStringList{ttf, woff2}));

    // The result names the files this call left out; a family without files adds none and is no
    // error.
    EXPECT_EQ(preferPlainFontFiles({kIconFamily, QStringLiteral("No Such Family")}), QStringList{woff2});
    EXPECT_EQ(filesOf(kIconFamily), QStringList{ttf});
    // Done once, nothing is left to leave out.
    EXPECT_EQ(preferPlainFontFiles({kIconFamily}), QStringList());
    EXPECT_EQ(filesOf(kIconFamily), QStringList{ttf});
}

TEST(FontFiles, AFamilyWithWebCopiesOnlyKeepsThem) {
    ASSERT_TRUE(QFile::exists(kIconWoff2)) << "the icon font package is not installed";
    const FontFolder folder;
    const QString woff2 = folder.add(kIconWoff2, QStringLiteral("Icons.woff2"));
    folder.read();

    // Leaving out the only file would leave the family with nothing to draw from.
    EXPECT_EQ(preferPlainFontFiles({kIconFamily}), QStringList());
    EXPECT_EQ(filesOf(kIconFamily), QStringList{woff2});
}

}  // namespace
