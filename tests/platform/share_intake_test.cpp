// What the program is started with to share, and how each item is taken: links and texts
// as they are, files by their MIME type, and anything that is no regular readable file
// refused.
#include "platform/share_intake.h"

#include "tests/support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QUrl>

#include <gtest/gtest.h>

namespace velm::platform {
namespace {

using share_intake::classify;
using share_intake::shareArguments;

class ShareIntakeTest : public ::testing::Test {
protected:
    // Returns the absolute path because classify takes a relative one for text. f closes as the
    // function returns, so the bytes are on file when the caller uses the path.
    QString write(const QString& name, const QByteArray& bytes) {
        QFile f(tmp.file(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return QFileInfo(f).absoluteFilePath();
    }
    test::TempDir tmp{false};
};

// The length is given because the bytes hold zeros, where a plain C string would end. This is only
// the beginning of a picture, which is enough because classify needs the type and not the image.
const QByteArray kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

TEST_F(ShareIntakeTest, EachItemIsClassifiedByWhatItIs) {
    const QString photo = write("photo.png", kPng);
    const QString nameless = write("picture", kPng);  // no extension: found by content
    // The literal is split after \x18 because a hex escape takes in the hex digits that follow it,
    // and the f of ftyp is one. The length 12 covers 4 bytes and 8 letters.
    const QString clip = write("clip.mp4", QByteArray("\0\0\0\x18" "ftypmp42", 12));
    const QString pdf = write("report.pdf", "%PDF-1.4\n");
    const QString card = write("ada.vcf", "BEGIN:VCARD\r\nFN:Ada\r\nEND:VCARD\r\n");
    struct Case {
        QString item;
        SharedMediaType type;
        std::optional<QString> mime;
    };
    // Links and texts have no MIME type, and the scheme of a link is recognised in capitals too.
    const Case cases[] = {
        {photo, SharedMediaType::image, "image/png"},
        {nameless, SharedMediaType::image, "image/png"},
        {clip, SharedMediaType::video, "video/mp4"},
        {pdf, SharedMediaType::file, "application/pdf"},
        {card, SharedMediaType::file, "text/vcard"},
        {"https://example.org/a?b=1", SharedMediaType::url, std::nullopt},
        {"HTTP://example.org", SharedMediaType::url, std::nullopt},
        {"hello there", SharedMediaType::text, std::nullopt},
        // A relative path here is text: the start that handed it over made files absolute.
        {"photo.png", SharedMediaType::text, std::nullopt},
        {"", SharedMediaType::text, std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<SharedMediaFile> got = classify(c.item);
        // Stops the test when the item was refused, since got is dereferenced below.
        ASSERT_TRUE(got) << c.item.toStdString();
        EXPECT_EQ(got->path, c.item);
        EXPECT_EQ(sharedMediaTypeName(got->type), sharedMediaTypeName(c.type)) << c.item.toStdString();
        EXPECT_EQ(got->mimeType, c.mime) << c.item.toStdString();
    }
}

TEST_F(ShareIntakeTest, WhatIsNoRegularReadableFileOrTooLongIsRefused) {
    QDir(tmp.path()).mkdir("folder");
    // /dev/null exists but is a device, not a regular file. The letter a takes one byte in UTF-8,
    // so the text is exactly one byte too long; the last item starts with a slash and exceeds the
    // limit for paths.
    for (const QString& item : {tmp.file("missing.png"), tmp.file("folder"), QStringLiteral("/dev/null"),
                                QString(share_intake::kMaxTextBytes + 1, QLatin1Char('a')),
                                QLatin1Char('/') + QString(share_intake::kMaxPathBytes + 1, QLatin1Char('p'))})
        EXPECT_FALSE(classify(item)) << item.left(60).toStdString();
    // A text of exactly the limit is still taken.
    EXPECT_TRUE(classify(QString(share_intake::kMaxTextBytes, QLatin1Char('a'))));

    // Refused items are dropped without spoiling the rest, so one of the three is left.
    const QList<SharedMediaFile> kept = share_intake::classifyAll({tmp.file("missing.png"), "hi", "/dev/null"});
    ASSERT_EQ(kept.size(), 1);
    EXPECT_EQ(kept[0].path, "hi");
}

TEST_F(ShareIntakeTest, TheCommandLineNamesTheItems) {
    const QString photo = write("photo.png", kPng);
    // In order: --share takes the next argument, and the form with = carries its own. -platform,
    // offscreen and not-a-file add nothing, while the bare photo.png counts because that file
    // exists. The file URL becomes a plain path, and the last --share has no value and is ignored.
    // The photo stays in the list three times, so duplicates are kept.
    const QStringList args{"--share",     "photo.png",  "--share=just text", "-platform", "offscreen",
                           "photo.png",   "not-a-file", "--share",           QUrl::fromLocalFile(photo).toString(),
                           "--share",     "https://example.org", "--share"};
    // Relative names are resolved against the folder passed in, here the one that holds photo.png.
    EXPECT_EQ(shareArguments(args, tmp.path()),
              (QStringList{photo, "just text", photo, photo, "https://example.org"}));

    QStringList many;
    // Each number is an item of its own, five more than allowed; the list is cut at the limit, not
    // refused.
    for (int i = 0; i < share_intake::kMaxItems + 5; ++i) many << "--share" << QString::number(i);
    EXPECT_EQ(shareArguments(many, tmp.path()).size(), share_intake::kMaxItems);
}

TEST_F(ShareIntakeTest, LaunchContentIsGivenUntilResetAndLaterSharesStream) {
    const QString photo = write("photo.png", kPng);
    // gone.png does not exist, so only the photo is left of the launch items.
    ShareIntake intake({photo, tmp.file("gone.png")});
    QList<QList<SharedMediaFile>> received;
    QStringList failed;
    QObject::connect(&intake, &ShareIntake::received, [&](const QList<SharedMediaFile>& f) { received << f; });
    QObject::connect(&intake, &ShareIntake::failed, [&](const QString& e) { failed << e; });

    // Handed over before anyone follows the stream: it joins the launch content.
    intake.deliver({"early text"});
    EXPECT_EQ(received.count(), 0);
    const QList<SharedMediaFile> launch = intake.initialMedia();
    // The photo and the early text make 2, in the order they arrived.
    ASSERT_EQ(launch.size(), 2);
    EXPECT_EQ(launch[0].type, SharedMediaType::image);
    EXPECT_EQ(launch[1].path, "early text");
    intake.reset();
    EXPECT_TRUE(intake.initialMedia().isEmpty());

    // From here on deliver emits received; before this call it added to the launch content.
    intake.startStream();
    // A delivery that is readable in part emits what could be read and does not count as failed.
    intake.deliver({"later", tmp.file("gone.png")});
    ASSERT_EQ(received.count(), 1);
    ASSERT_EQ(received[0].size(), 1);
    EXPECT_EQ(received[0][0].path, "later");

    // With no readable item in the delivery, failed is emitted once for all of them and received
    // not at all. The 2 in the message is the number of items handed over here.
    intake.deliver({tmp.file("gone.png"), "/dev/null"});
    EXPECT_EQ(received.count(), 1);
    ASSERT_EQ(failed.count(), 1);
    EXPECT_EQ(failed[0], "none of the 2 shared item(s) could be read");
}

}  // namespace
}  // namespace velm::platform
