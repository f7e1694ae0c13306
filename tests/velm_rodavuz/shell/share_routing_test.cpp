// Content shared into the program reaches the "send to" screen: one item as a text or a
// file with its MIME type, several images and videos as a batch of at most 30, one share
// at a time, and before the signed-in home shows it waits for it.
#include "platform/share_intake.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/shell/share_routing.h"

#include <QFile>

#include <gtest/gtest.h>

namespace velm::app {
namespace {

using platform::SharedMediaFile;
using platform::SharedMediaType;

// A missing MIME type is nullopt, which the cases below keep apart from an empty one.
SharedMediaFile item(const QString& path, SharedMediaType type, std::optional<QString> mime = std::nullopt) {
    return SharedMediaFile{path, type, std::move(mime)};
}

// Joins a real intake and navigator to the routing through host callbacks that read hasNavigator
// and home at each call. The wrapper page is the only route at first, so a second route is the
// share screen or a page the test pushed.
class ShareRoutingTest : public ::testing::Test {
protected:
    ShareRoutingTest() {
        navigator.push(QStringLiteral("AuthWrapper"));
        ShareRoutingHost host;
        host.navigator = [this]() -> Navigator* { return hasNavigator ? &navigator : nullptr; };
        host.homeShown = [this]() { return home; };
        host.raiseWindow = [this]() { ++raised; };
        routing = std::make_unique<ShareRouting>(intake, std::move(host));
    }
    // Creates a real file of one byte, since an existing path is treated differently from one that
    // only looks like a path. The QFile closes when it goes out of scope.
    QString file(const QString& name) {
        QFile f(tmp.file(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
        return tmp.file(name);
    }
    QVariantMap top() const { return navigator.routes().back().arguments; }
    bool shareOpen() const { return navigator.currentName() == ShareRouting::kRouteName; }

    test::FakeClockScope clock;
    test::TempDir tmp;
    test::LogCapture logs;
    platform::ShareIntake intake;
    Navigator navigator;
    bool hasNavigator = true;
    bool home = true;
    int raised = 0;
    // Declared last and so destroyed first, before the intake and the navigator it works with.
    std::unique_ptr<ShareRouting> routing;
};

TEST(SharedPayload, TheFirstItemIsATextOrAFileWithItsMimeType) {
    test::TempDir tmp;
    // The upper-case name checks that the ending is matched without regard to case. The file stays
    // empty, because the name decides and not the content.
    QFile card(tmp.file("ADA.VCF"));
    ASSERT_TRUE(card.open(QIODevice::WriteOnly));
    card.close();
    QFile photo(tmp.file("p.jpg"));
    ASSERT_TRUE(photo.open(QIODevice::WriteOnly));
    photo.close();
    struct Case {
        SharedMediaFile in;
        bool text;
        bool contact;
        std::optional<QString> mime;
    };
    // An image without a type, or with an empty one, becomes image/jpeg and otherwise keeps its
    // own; a video is video/mp4 even when it came as video/webm. An existing file sent without a
    // type as a plain file or text has none.
    const Case cases[] = {
        {item("https://example.org", SharedMediaType::text), true, false, "text/plain"},
        {item(" https://example.org/x ", SharedMediaType::file), true, false, "text/plain"},
        {item("hello", SharedMediaType::url, "text/html"), true, false, "text/html"},
        // A card by its name even when a file exists there, by its type without one.
        {item(tmp.file("ADA.VCF"), SharedMediaType::file), false, true, "text/vcard"},
        {item("/nowhere/x", SharedMediaType::text, "TEXT/X-VCARD"), false, true, "text/vcard"},
        {item(tmp.file("p.jpg"), SharedMediaType::image), false, false, "image/jpeg"},
        {item(tmp.file("p.jpg"), SharedMediaType::image, ""), false, false, "image/jpeg"},
        {item(tmp.file("p.jpg"), SharedMediaType::image, "image/png"), false, false, "image/png"},
        {item(tmp.file("p.jpg"), SharedMediaType::video, "video/webm"), false, false, "video/mp4"},
        {item(tmp.file("p.jpg"), SharedMediaType::file), false, false, std::nullopt},
        // An existing file is never text, whatever its kind says.
        {item(tmp.file("p.jpg"), SharedMediaType::text), false, false, std::nullopt},
        {item("/gone/report.pdf", SharedMediaType::file, "application/pdf"), false, false, "application/pdf"},
    };
    for (const Case& c : cases) {
        const SharedPayload got = sharedPayloadOf(c.in);
        // The payload is the path without surrounding blanks, for files and texts alike.
        EXPECT_EQ(got.payload, c.in.path.trimmed());
        EXPECT_EQ(got.textShare, c.text) << c.in.path.toStdString();
        EXPECT_EQ(got.contactCard, c.contact) << c.in.path.toStdString();
        EXPECT_EQ(got.mimeType, c.mime) << c.in.path.toStdString();
    }
}

TEST_F(ShareRoutingTest, OneItemOpensTheScreenOverTheFirstPageWithItsLogLines) {
    const QString pdf = file("a.pdf");
    // A page above the first one, which the share has to close: the stack goes from wrapper and
    // settings to wrapper and share screen.
    navigator.push(QStringLiteral("SettingsScreen"));
    routing->handleSharedFiles({item(pdf, SharedMediaType::file, "application/pdf")});
    ASSERT_EQ(navigator.routeNames(), (QStringList{"AuthWrapper", "ShareTargetScreen"}));
    // Compares the whole map, so an extra key such as sharedText beside the file would fail.
    EXPECT_EQ(top(), (QVariantMap{{"sharedFilePath", pdf}, {"mimeType", "application/pdf"}}));
    EXPECT_EQ(raised, 1);
    EXPECT_TRUE(logs.contains("📤 SHARE: Handling shared file: " + pdf));
    EXPECT_TRUE(logs.contains("📤 SHARE: File type enum: file"));
    EXPECT_TRUE(logs.contains("📤 SHARE: MIME type: application/pdf (text/url share: false)"));

    // While it is open another share is dropped; once closed the next one opens.
    routing->handleSharedFiles({item("hi", SharedMediaType::text)});
    EXPECT_TRUE(logs.contains("📤 SHARE: Already handling a share, ignoring duplicate"));
    EXPECT_EQ(top().value("sharedFilePath").toString(), pdf);
    EXPECT_TRUE(routing->isHandlingSharedFiles());
    // Closing the page is the only signal given here; the routing must notice it by itself, or
    // each later share would be ignored as a duplicate.
    navigator.pop();
    EXPECT_FALSE(routing->isHandlingSharedFiles());
    routing->handleSharedFiles({item(" hi ", SharedMediaType::text)});
    // A text goes under sharedText, trimmed, and gets text/plain when the sender named no type.
    EXPECT_EQ(top(), (QVariantMap{{"sharedText", "hi"}, {"mimeType", "text/plain"}}));
    navigator.pop();

    // A shared text is the user's own: the log names its length, never the text.
    routing->handleSharedFiles({item("MARKED shared words", SharedMediaType::text)});
    EXPECT_EQ(top().value("sharedText"), "MARKED shared words");
    EXPECT_FALSE(logs.contains("MARKED"));
    // The count is 6 for the first word, 6 and 5 for the others and 2 blanks, 19 in all.
    EXPECT_TRUE(logs.contains("📤 SHARE: Handling shared text (19 characters)"));
}

TEST_F(ShareRoutingTest, SeveralImagesAndVideosAreABatchOfAtMostThirty) {
    QList<SharedMediaFile> forty;
    // Each fourth item is a video, at 3, 7, 11 and so on, so the batch has to carry the kind of
    // each item and not one kind for all.
    for (int i = 0; i < 40; ++i)
        forty << item(QStringLiteral("/p/%1.jpg").arg(i), i % 4 == 3 ? SharedMediaType::video : SharedMediaType::image);
    // Of the 40 items numbers 0 to 29 are kept in their order and the last ten are cut off, so the
    // log line names 30.
    routing->handleSharedFiles(forty);
    const QVariantList items = top().value("mediaItems").toList();
    // An ASSERT, because the lines below index up to 29 and must not run on a shorter list.
    ASSERT_EQ(items.size(), ShareRouting::kMaxBatch);
    EXPECT_EQ(items[0].toMap(), (QVariantMap{{"path", "/p/0.jpg"}, {"isImage", true}}));
    EXPECT_EQ(items[3].toMap(), (QVariantMap{{"path", "/p/3.jpg"}, {"isImage", false}}));
    EXPECT_EQ(items[29].toMap().value("path"), "/p/29.jpg");
    EXPECT_TRUE(logs.contains("📤 SHARE: Handling 30 media file(s) (multi-select)"));
    navigator.pop();

    // One image among other kinds is no batch: the first item of the whole list counts.
    const QString pdf = file("b.pdf");
    routing->handleSharedFiles({item(pdf, SharedMediaType::file, "application/pdf"), item("/p/0.jpg", SharedMediaType::image)});
    EXPECT_EQ(top().value("sharedFilePath"), pdf);
    navigator.pop();
    // Turned round, the image comes first and is shared alone. It exists nowhere on the disk, yet
    // its kind is enough to make it image/jpeg.
    routing->handleSharedFiles({item("/p/0.jpg", SharedMediaType::image), item(pdf, SharedMediaType::file)});
    EXPECT_EQ(top(), (QVariantMap{{"sharedFilePath", "/p/0.jpg"}, {"mimeType", "image/jpeg"}}));
    navigator.pop();
    // Blank paths are no media.
    routing->handleSharedFiles({item("  ", SharedMediaType::image), item("/p/1.jpg", SharedMediaType::image)});
    EXPECT_TRUE(logs.contains("📤 SHARE: Ignoring empty share payload"));
    EXPECT_FALSE(shareOpen());
    // An ignored share must leave the routing free, or the next real one would be dropped.
    EXPECT_FALSE(routing->isHandlingSharedFiles());
}

TEST_F(ShareRoutingTest, BeforeHomeShowsTheShareWaitsWithoutANavigatorItIsDropped) {
    home = false;
    // Delivered before the routing starts to listen, so the intake keeps it as the launch content,
    // which the next call fetches.
    intake.deliver({"from the command line"});
    routing->initShareIntentHandling();
    EXPECT_TRUE(logs.contains("📤 SHARE: Received 1 shared file(s) from app launch"));
    EXPECT_FALSE(shareOpen());
    EXPECT_TRUE(routing->hasKeptShare());
    EXPECT_TRUE(intake.initialMedia().isEmpty()) << "the launch content is given once";

    // A later start's share while one waits is dropped.
    intake.deliver({"later"});
    EXPECT_TRUE(logs.contains("📤 SHARE: Received 1 shared file(s) while app running"));
    EXPECT_TRUE(logs.contains("📤 SHARE: Already handling a share, ignoring duplicate"));

    // The flag goes up before the routing is told, so its question to the host gets the answer
    // that matches the call.
    home = true;
    routing->homeAvailable();
    EXPECT_EQ(top().value("sharedText"), "from the command line");
    // The first call used up the kept share, so calling again finds nothing and the stack stays at
    // two pages.
    routing->homeAvailable();
    EXPECT_EQ(navigator.routes().size(), 2u) << "shown once";
    navigator.pop();

    // The path exists but is no regular file. The intake reports the failure and the routing logs
    // it without opening a screen.
    intake.deliver({QStringLiteral("/dev/null")});
    EXPECT_TRUE(logs.contains("❌ SHARE: Error receiving shared files: none of the 1 shared item(s) could be read"));

    // With home showing but no navigator the share is not kept for later, and the routing must not
    // stay marked as busy.
    hasNavigator = false;
    intake.deliver({"no window"});
    EXPECT_FALSE(routing->isHandlingSharedFiles());
    EXPECT_EQ(navigator.routes().size(), 1u);
}

}  // namespace
}  // namespace velm::app
