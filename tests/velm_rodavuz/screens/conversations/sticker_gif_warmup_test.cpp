#include "velm_rodavuz/screens/conversations/sticker_gif_warmup.h"

#include "core/completer.h"
#include "tests/support/event_wait.h"
#include "tests/support/scripted_server.h"
#include "tests/velm_chat/providers/provider_fixture.h"
#include "velm_chat/services/network/outbound_fetch.h"
#include "velm_rodavuz/screens/chat/bubbles/gif_bubble.h"
#include "velm_rodavuz/screens/chat/bubbles/sticker_bubble.h"
#include "velm_rodavuz/services/link_preview/link_preview_persistent_cache.h"
#include "velm_rodavuz/services/link_preview/outside_picture_cache.h"

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::app;
using test::kChat1;
using test::testId;

namespace {

class StickerGifWarmupTest : public test::ProviderTest {
protected:
    StickerGifWarmupTest() {
        auto chat = chat::ChatsCompanion::insert(kChat1, "direct", "[]", "{}", "[]", "{}");
        db().createChat(chat);
    }
    void add(const QString& type, const std::optional<QString>& mediaPath, const std::optional<QString>& content,
             bool deleted = false) {
        ++n_;
        auto m = chat::MessagesCompanion::insert(testId('m', n_), kChat1, testId('u', 1), type, "read", "{}", "[]", "[]");
        m.mediaPath = chat::Value<QString>::of(mediaPath);
        m.content = chat::Value<QString>::of(content);
        m.isDeleted = deleted;
        m.createdAt = core::DateTime::now().addSeconds(n_);
        db().insert(m);
    }
    QStringList warmLines() {
        QStringList out;
        for (const QString& line : logs.summaries())
            if (line.contains("WARMUP")) out << line.section(' ', 2);
        return out;
    }
    int n_ = 0;
};

TEST_F(StickerGifWarmupTest, OnlyWebAddressesOfTheNewestFourRowsPreviewsFirst) {
    struct Case { const char* what; QString type; std::optional<QString> path; std::optional<QString> content; QStringList expected; };
    const Case cases[] = {
        {"a sticker of this device", "sticker", "images/s.webp", std::nullopt, {}},
        {"a sticker on the web", "sticker", "https://cdn.example.org/s.webp", std::nullopt, {"https://cdn.example.org/s.webp"}},
        {"a GIF whose preview is its picture", "gif", std::nullopt,
         R"({"url":"https://g.example.org/a.gif","preview":"https://g.example.org/a.gif"})", {"https://g.example.org/a.gif"}},
        {"a GIF and its preview", "gif", std::nullopt, R"({"url":"https://g.example.org/b.gif","preview":"http://g.example.org/b.jpg"})",
         {"http://g.example.org/b.jpg", "https://g.example.org/b.gif"}},
        {"malformed content", "gif", std::nullopt, "{not json", {}},
        {"no content", "gif", std::nullopt, std::nullopt, {}},
        // Any other scheme names a local file, a data blob or nothing to fetch at all.
        {"a file address", "gif", std::nullopt, R"({"url":"file:///etc/passwd","preview":"file:///home/u/.ssh/id"})", {}},
        {"other schemes", "gif", std::nullopt, R"({"url":"ftp://g.example.org/a.gif","preview":"data:image/gif;base64,R0lG"})", {}},
        {"a sticker of another scheme", "sticker", "file:///etc/shadow", std::nullopt, {}},
        {"an address without a host", "gif", std::nullopt, R"({"url":"https:///a.gif"})", {}},
        {"a GIF whose url is no text", "gif", std::nullopt, R"({"url":7,"preview":"https://g.example.org/p.jpg"})",
         {"https://g.example.org/p.jpg"}},
    };
    for (const Case& c : cases) {
        db().execute("DELETE FROM messages");
        add(c.type, c.path, c.content);
        EXPECT_EQ(sticker_gif_warmup::addressesFor(kChat1), c.expected) << c.what;
    }

    // Five rows and a deleted one: the newest four, previews before pictures.
    db().execute("DELETE FROM messages");
    add("gif", std::nullopt, R"({"url":"https://g.example.org/old.gif"})");
    add("gif", std::nullopt, R"({"url":"https://g.example.org/1.gif","preview":"https://g.example.org/1.jpg"})");
    add("text", std::nullopt, "hello");
    add("sticker", "https://cdn.example.org/2.webp", std::nullopt);
    add("gif", std::nullopt, R"({"url":"https://g.example.org/3.gif"})");
    add("gif", std::nullopt, R"({"url":"https://g.example.org/gone.gif"})", true);
    add("sticker", "https://cdn.example.org/4.webp", std::nullopt);
    EXPECT_EQ(sticker_gif_warmup::addressesFor(kChat1),
              (QStringList{"https://g.example.org/1.jpg", "https://cdn.example.org/4.webp", "https://g.example.org/3.gif",
                           "https://cdn.example.org/2.webp", "https://g.example.org/1.gif"}));
}

TEST_F(StickerGifWarmupTest, ThePrecachesRunOnAndAFailureIsOneWarning) {
    // Nothing to warm: no line at all.
    add("text", std::nullopt, "hi");
    run(sticker_gif_warmup::warmupStickersAndGifsForChat(kChat1));
    EXPECT_TRUE(warmLines().isEmpty());

    add("gif", std::nullopt, R"({"url":"https://g.example.org/a.gif"})");
    add("sticker", "https://unreachable.example.org/s.webp", std::nullopt);
    QStringList asked;
    auto pending = std::make_shared<core::Completer<std::optional<QString>>>();
    sticker_gif_warmup::Precache precache = [&asked, pending](QString address,
                                                              bool sticker) -> QCoro::Task<std::optional<QString>> {
        asked << address + (sticker ? " sticker" : " gif");
        if (address.contains("unreachable")) co_return std::nullopt;
        const std::optional<QString> path = co_await pending->wait();
        co_return path;
    };
    run(sticker_gif_warmup::warmupStickersAndGifsForChat(kChat1, precache));
    EXPECT_EQ(asked, (QStringList{"https://unreachable.example.org/s.webp sticker", "https://g.example.org/a.gif gif"}));
    EXPECT_EQ(warmLines(),
              (QStringList{"WARMUP: precaching 2 GIF images for " + QString(kChat1) + " (cap=0ms)",
                           "WARMUP precache(https://unreachable.example.org/s.webp) failed: not fetched",
                           "WARMUP: done in 0ms"}));
    // The slow one finishes after the warm-up was handed back, without a line.
    pending->complete(QStringLiteral("/cache/a.gif"));
    settle();
    EXPECT_EQ(warmLines().size(), 3);

    // Without a session there is nothing to read and nothing fails.
    signOut();
    run(sticker_gif_warmup::warmupStickersAndGifsForChat(kChat1, precache));
    EXPECT_EQ(asked.size(), 2);
    reinstall(test::kOwnerA);
}

// Without a precache of its own, the warm-up fetches a sticker into the cache the sticker
// bubble draws from and a GIF into the GIF bubble's, so the opened chat finds both.
TEST_F(StickerGifWarmupTest, EachPictureWarmsTheCacheItsBubbleReads) {
    link_preview_support::forgetForTests();
    test::ScriptedServer server;
    chat::OutboundFetchPolicy::allowLoopbackPortsForTests({server.port()});
    const auto picture = [](const QByteArray& bytes, const QByteArray& type) {
        test::ScriptedServer::Reply r;
        r.body = bytes;
        r.withHeader("Content-Type", type);
        return r;
    };
    server.expect("GET", "/wave.png", picture(QByteArray("\x89PNG\r\n\x1a\n", 8), "image/png"));
    server.expect("GET", "/dance.gif", picture(QByteArray("GIF89a", 6), "image/gif"));
    const QString sticker = server.url().toString() + "/wave.png";
    const QString gif = server.url().toString() + "/dance.gif";
    add("sticker", sticker, std::nullopt);
    add("gif", std::nullopt, R"({"url":")" + gif + R"("})");

    run(sticker_gif_warmup::warmupStickersAndGifsForChat(kChat1));
    EXPECT_TRUE(test::waitUntil([&] { return server.requests().size() == 2; }, 5000));
    EXPECT_TRUE(test::waitUntil([&] {
        return stickerPictureCache().pathIfExistsSync(sticker).has_value() && gifPictureCache().pathIfExistsSync(gif).has_value();
    }, 5000));
    EXPECT_FALSE(gifPictureCache().pathIfExistsSync(sticker)) << "not in the GIF cache";
    chat::OutboundFetchPolicy::allowLoopbackPortsForTests({});
    link_preview_support::forgetForTests();
}

}  // namespace
