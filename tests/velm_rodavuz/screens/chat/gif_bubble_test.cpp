#include "velm_rodavuz/screens/chat/bubbles/gif_bubble.h"
#include "velm_rodavuz/screens/chat/bubbles/sticker_bubble.h"

#include "velm_chat/database/tables/messages_table.h"

#include "tests/support/event_wait.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_chat/database/signed_in_scope.h"
#include "velm_chat/services/network/outbound_fetch.h"
#include "velm_rodavuz/services/link_preview/link_preview_persistent_cache.h"
#include "velm_rodavuz/services/link_preview/outside_picture_cache.h"
#include "velm_rodavuz/widgets/rounded_movie.h"

#include <QFile>

#include <gtest/gtest.h>

namespace velm::app {
namespace {

using std::nullopt;

TEST(GifBubble, ReadsItsContentInOrderAndSizesThePicture) {
    struct Case {
        const char* content;
        std::optional<QString> url;
        std::optional<QString> preview;
        std::optional<double> w;
        std::optional<double> h;
    };
    const Case cases[] = {
        {R"({"url":"https://g.example/a.gif","preview":"https://g.example/a.jpg","w":400,"h":200})", "https://g.example/a.gif",
         "https://g.example/a.jpg", 400, 200},
        {R"({"h":50,"url":"u"})", "u", nullopt, nullopt, 50},
        {R"({"url":"u","preview":7,"w":400,"h":200})", "u", nullopt, nullopt, nullopt},
        {R"({"url":"u","w":"400","h":200})", "u", nullopt, nullopt, nullopt},
        {R"({"url":5,"preview":"p"})", nullopt, nullopt, nullopt, nullopt},
        {R"(["u"])", nullopt, nullopt, nullopt, nullopt},
        {"not json", nullopt, nullopt, nullopt, nullopt},
    };
    for (const Case& c : cases) {
        const GifContent g = parseGifContent(QString::fromLatin1(c.content));
        EXPECT_EQ(g.url, c.url) << c.content;
        EXPECT_EQ(g.preview, c.preview) << c.content;
        EXPECT_EQ(g.w, c.w) << c.content;
        EXPECT_EQ(g.h, c.h) << c.content;
    }
    const GifContent wide = parseGifContent(QStringLiteral(R"({"url":"u","w":400,"h":200})"));
    EXPECT_EQ(gifDisplaySize(1000, wide), QSizeF(280, 140));
    EXPECT_EQ(gifDisplaySize(200, wide), QSizeF(160, 80));
    EXPECT_EQ(gifDisplaySize(300, parseGifContent(QStringLiteral(R"({"url":"u"})"))), QSizeF(195, 195));
}

// Another member's sticker follows its download status; the user's own always shows the picture.
TEST(StickerBubble, ShowsWhatItsDownloadStatusAllows) {
    struct Case {
        const char* status;
        std::optional<double> progress;
        bool own;
        const char* content;
        double shownProgress;
    };
    const Case cases[] = {
        {"downloading", 0.0, false, "progress", 0.0},   {"downloading", 0.4, false, "progress", 0.4},
        {"downloading", -2.0, false, "progress", 0.0},  {"downloading", 3.0, false, "progress", 1.0},
        {"downloading", nullopt, false, "progress", 0}, {"pending", nullopt, false, "download", 0},
        {"failed", nullopt, false, "retry", 0},         {"cancelled", nullopt, false, "retry", 0},
        {"completed", nullopt, false, "image", 0},      {"paused", nullopt, false, "image", 0},
        {"", nullopt, false, "image", 0},               {"downloading", 0.4, true, "image", 0},
        {"failed", nullopt, true, "image", 0},
    };
    for (const Case& c : cases) {
        chat::Message m;
        m.id = "s1";
        m.type = "sticker";
        if (*c.status) m.downloadStatus = QString::fromLatin1(c.status);
        m.downloadProgress = c.progress;
        const StickerBubbleModel sticker(m, c.own);
        EXPECT_EQ(sticker.content(), c.content) << c.status << " own " << c.own;
        EXPECT_DOUBLE_EQ(sticker.progress(), c.shownProgress) << c.status;
    }
}

// A peer's GIF addresses are fetched from wherever they point, under the outbound policy,
// and shown from the local copy.
class GifPictureTest : public ::testing::Test {
protected:
    GifPictureTest() {
        link_preview_support::forgetForTests();
        chat::OutboundFetchPolicy::allowLoopbackPortsForTests({server.port()});
    }
    ~GifPictureTest() override {
        chat::OutboundFetchPolicy::allowLoopbackPortsForTests({});
        link_preview_support::forgetForTests();
    }
    QString content(const QString& path, const QString& preview) const {
        return QStringLiteral(R"({"url":"%1%2","preview":"%1%3","w":100,"h":100})").arg(server.url().toString(), path, preview);
    }
    test::TempDir dirs;
    test::PreferencesScope prefs;
    // The pictures are cached in the signed-in account's folder.
    test::SignedInScope signedIn;
    test::ScriptedServer server;
};

TEST_F(GifPictureTest, AnyAddressIsFetchedUnderThePolicy) {
    server.expect("GET", "/b.gif", [] {
        test::ScriptedServer::Reply r;
        r.body = QByteArray("GIF89a", 6);
        r.withHeader("Content-Type", "image/gif");
        return r;
    }());
    GifBubbleModel listed(content("/b.gif", "/b.gif"), 800);
    ASSERT_TRUE(test::waitUntil([&] { return !listed.source().isEmpty() || listed.failed(); }));
    EXPECT_FALSE(listed.failed());
    EXPECT_FALSE(listed.loadsPreview()) << "the preview is the picture itself";
    EXPECT_EQ(server.requests().size(), 1);
    EXPECT_TRUE(gifPictureCache().pathIfExistsSync(server.url().toString() + "/b.gif"));

    chat::OutboundFetchPolicy::allowLoopbackPortsForTests({});
    GifBubbleModel loopback(content("/c.gif", "/c.jpg"), 800);
    EXPECT_TRUE(loopback.loadsPreview());
    ASSERT_TRUE(test::waitUntil([&] { return loopback.failed(); }));
    EXPECT_EQ(server.requests().size(), 1) << "an address on this machine is refused";
}

// A GIF file is decoded only when its frames are of a size that can be held: a few bytes
// may declare a picture of gigabytes.
TEST_F(GifPictureTest, AFileDeclaringHugeFramesIsNotDecoded) {
    // One white pixel; bytes 6 to 9 hold the declared width and height.
    const QByteArray pixel = QByteArray::fromHex("47494638396101000100800000ffffff0000002c00000000010001000002024401003b");
    QByteArray huge = pixel;
    huge.replace(6, 4, QByteArray("\x88\x13\x88\x13", 4));  // 5000 x 5000
    const std::pair<QByteArray, bool> cases[] = {{pixel, true}, {huge, false}};
    int n = 0;
    for (const auto& [bytes, shown] : cases) {
        const QString path = dirs.path() + QStringLiteral("/g%1.gif").arg(n++);
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        f.close();
        RoundedMovie movie;
        movie.setSource(QUrl::fromLocalFile(path));
        EXPECT_EQ(movie.status() != RoundedMovie::Error, shown) << n;
    }
}

// A sticker named by a web address is drawn from a copy fetched under the same policy (no
// host list: any public address); on this machine only with the tests' allow-list.
TEST_F(GifPictureTest, AStickerAtAWebAddressIsFetchedUnderThePolicy) {
    chat::Message m;
    m.id = "s2";
    m.type = "sticker";
    m.mediaPath = server.url().toString() + "/wave.png";
    server.expect("GET", "/wave.png", [] {
        test::ScriptedServer::Reply r;
        r.body = QByteArray("\x89PNG\r\n\x1a\n", 8);
        r.withHeader("Content-Type", "image/png");
        return r;
    }());
    StickerBubbleModel fetched(m, true);
    ASSERT_TRUE(test::waitUntil([&] { return !fetched.source().isEmpty(); }));
    EXPECT_TRUE(fetched.source().startsWith("file://"));
    EXPECT_EQ(server.requests().size(), 1);

    chat::OutboundFetchPolicy::allowLoopbackPortsForTests({});
    m.mediaPath = server.url().toString() + "/other.png";
    StickerBubbleModel refused(m, true);
    test::waitUntil([] { return false; }, 300);
    EXPECT_TRUE(refused.source().isEmpty()) << "the placeholder";
    EXPECT_EQ(server.requests().size(), 1) << "this machine's address is refused";

    // A local path is the file itself; another member's sticker still downloading shows its ring.
    m.mediaPath = "/support/stickers/wave.webp";
    EXPECT_EQ(StickerBubbleModel(m, true, "file:///support/stickers/wave.webp").source(), "file:///support/stickers/wave.webp");
    m.mediaPath = std::nullopt;
    EXPECT_EQ(StickerBubbleModel(m, true, "file:///x.webp").source(), "") << "no stored path: the placeholder";
}

}  // namespace
}  // namespace velm::app
