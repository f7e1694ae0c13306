/*
 * Follows a link in a chat message from the page's bytes to the card that shows it. The parser and
 * the cut are tried on pages held in memory; the fixture's tests serve pages from a scripted
 * loopback server and read them through the fetcher, the caches or a whole card. Results are kept
 * in memory and on disk under the signed-in account. The memory is shared by the process, so it is
 * cleared around each fixture test, and clearing it in the middle of one plays a restart.
 */
#include "velm_rodavuz/screens/chat/bubbles/message_link_preview_card.h"
#include "velm_rodavuz/services/link_preview/link_metadata_fetcher.h"
#include "velm_rodavuz/services/link_preview/link_metadata_parser.h"
#include "velm_rodavuz/services/link_preview/link_page_cut.h"
#include "velm_rodavuz/services/link_preview/outside_picture_cache.h"
#include "velm_rodavuz/services/link_preview/link_preview_persistent_cache.h"
#include "velm_rodavuz/services/link_preview/link_preview_resolver.h"

#include "tests/support/event_wait.h"
#include "tests/support/scripted_server.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/support/preferences_scope.h"
#include "tests/velm_chat/database/signed_in_scope.h"
#include "velm_chat/database/tables/messages_table.h"
#include "velm_chat/services/network/outbound_fetch.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <memory>

namespace velm::app {
namespace {

using Reply = test::ScriptedServer::Reply;
using std::nullopt;

// The defaults describe a good HTML page in UTF-8; a test changes the type or the status to reach
// the fetcher's other outcomes.
Reply answer(QByteArray body, QByteArray type = "text/html; charset=utf-8", int status = 200) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.withHeader("Content-Type", type);
    return r;
}

// Each source alone, then all of them in one page: Open Graph wins over Twitter over
// JSON-LD over the plain page, field by field.
TEST(LinkMetadataParser, TakesEachFieldFromTheFirstSourceThatHasIt) {
    // Relative addresses are resolved against this page: "/img/lake.png" starts from the host,
    // "pic.jpg" from the folder /a/.
    const QUrl page(QStringLiteral("https://news.example/a/b.html"));
    struct Case {
        const char* name;
        const char* html;
        LinkMetadata expected;
    };
    const Case cases[] = {
        {"open graph",
         R"(<html><head><meta property="og:title" content=" Lake &amp; hills "><meta property="og:description" content="A walk">
            <meta property="og:image" content="/img/lake.png"><meta property="og:url" content="https://news.example/x/"></head></html>)",
         {"Lake & hills", "A walk", "https://news.example/img/lake.png", "https://news.example/x/"}},
        {"twitter card",
         R"(<head><meta name="twitter:title" content="Tweet"><meta name="twitter:image" content="pic.jpg"></head>)",
         {"Tweet", nullopt, "https://news.example/a/pic.jpg", nullopt}},
        {"json-ld",
         R"(<head><script type="application/ld+json">{"@graph":[{"headline":"Graph news","image":{"url":"https://cdn.example/i.webp"},
            "description":"From the graph"}]}</script></head>)",
         {"Graph news", "From the graph", "https://cdn.example/i.webp", nullopt}},
        {"plain",
         R"(<html><head><title>  Plain
             page </title><meta name="description" content="Plain words"></head><body><p>x</p><img src="first.gif"><img src="second.gif"></body></html>)",
         {"Plain page", "Plain words", "https://news.example/a/first.gif", nullopt}},
        {"all at once",
         R"(<head><title>Plain</title><meta name="description" content="plain d">
            <script type="application/ld+json">[{"name":"LD","url":"https://ld.example/"}]</script>
            <meta name="twitter:description" content="tw d"><meta property="og:title" content="OG"></head><body><img src="b.png"></body>)",
         {"OG", "tw d", "https://ld.example/b.png", "https://ld.example/"}},
        {"broken markup and bad json",
         R"(<script type="application/ld+json">{"name": </script><meta property="og:title" content=)",
         {nullopt, nullopt, nullopt, nullopt}},
        {"nothing", "", {nullopt, nullopt, nullopt, nullopt}},
    };
    // The result is an optional, and an empty one equals no metadata. So even the empty page must
    // give a result whose four fields are unset, which differs from the empty result of a read
    // that ran out of time.
    for (const Case& c : cases) EXPECT_EQ(parseLinkMetadata(QByteArray(c.html), page), c.expected) << c.name;
    // A body title or a head image does not count as the plain page's.
    EXPECT_EQ(parseLinkMetadata("<html><body><svg><title>icon</title></svg></body></html>", page)->title, nullopt);
    // Longer than a field may be, so the size compared below is the limit itself and not the
    // title's own length.
    const QString longTitle(5000, QLatin1Char('t'));
    EXPECT_EQ(parseLinkMetadata(("<title>" + longTitle + "</title>").toUtf8(), page)->title->size(), kLinkMetadataFieldMax);
}

// Leaves the body open, so whatever a test appends nests inside it.
const char kDeepHead[] = R"(<html><head><meta property="og:title" content="Deep"></head><body>)";

// A page whose body nests as deep as its size allows, with a picture at its end.
QByteArray nestedPage(qsizetype size) {
    // Grows by 11 bytes a turn and stops at the first length of at least size - 64, so at most 10
    // bytes beyond that mark.
    QByteArray page = kDeepHead;
    while (page.size() < size - 64) page += "<div><span>";
    // The picture's tag takes 20 bytes, so the page ends at least 34 bytes short of the asked
    // size. A limit of that many bytes can't cut the picture off; if it is missing from the
    // result, the nesting is the cause.
    return page + R"(<img src="late.png">)";
}

QByteArray times(const char* piece, int n) { return QByteArray(piece).repeated(n); }

// The part of a page the reader takes: nesting the reader would build counts, markup that
// nests nothing does not, and an end tag that closes nothing cannot hide what is open.
TEST(LinkPageCut, CutsWhereThePageNestsTooDeep) {
    // Only the depth is lowered here, and the bytes for each case below; the rest of the budget
    // keeps its defaults.
    LinkPageBudget budget;
    budget.maxDepth = 10;
    // One more than the depth allowed, and used again inside a comment, where the same bytes must
    // count for nothing.
    const QByteArray eleven = times("<div>", 11);
    struct Case {
        const char* name;
        QByteArray page;
        qsizetype kept;  // -1: the whole page
        qsizetype maxBytes = 1 << 20;
    };
    // The cut falls just before the tag that would go too deep. Eleven <div> of 5 bytes keep 10 x
    // 5 = 50. "<div></span>" has 12 bytes and nests one level, so 120 stay. "<div><table></div>"
    // has 18 and nests two, as the end tag can't reach past the table, so five pieces fill the ten
    // levels. In the formatting case the cut comes inside the eleventh piece, after its 3-byte
    // <p>: 10 x 11 + 3 = 113. The byte budget cuts at exactly 1000, in the middle of a tag.
    const Case cases[] = {
        {"ten open", times("<div>", 10), -1},
        {"eleven open", eleven, 50},
        {"closed as they open", times("<div><p>x</p></div>", 100), -1},
        {"end tags of nothing open", times("<div></span>", 11), 120},
        {"end tag beyond a table", times("<div><table></div>", 6), 5 * 18},
        {"void and raw elements", times("<br><img src=x><meta>", 50) + times("<script><div></script>", 20), -1},
        {"a quoted '>' in a value", "<a title=\"<div>\" href='>'></a>" + times("<i>", 3), -1},
        {"comments", "<!--" + eleven + "-->", -1},
        {"siblings that close their twin", times("<li>a", 50) + times("<p>b", 50), -1},
        {"self-closing inside svg", "<svg>" + times("<path d='m'/>", 50) + "</svg>", -1},
        {"self-closing html opens all the same", times("<div/>", 11), 60},
        {"formatting left open by its parent", times("<p><b>x</p>", 11), 10 * 11 + 3},
        {"past the byte budget", times("<div></div>", 200), 1000, 1000},
    };
    for (const Case& c : cases) {
        // Set anew for each case, so the small budget of the last one doesn't depend on where it
        // stands in the table.
        budget.maxBytes = c.maxBytes;
        EXPECT_EQ(linkPageCut(c.page, budget, 0), c.kept < 0 ? c.page.size() : c.kept) << c.name;
    }
}

// A hostile page keeps its head's metadata; what lies past the nesting budget is not read.
TEST(LinkMetadataParser, ReadsAHostilePageWithinItsBudget) {
    const QUrl url(QStringLiteral("https://deep.example/"));
    // The title stands before the nesting and is kept; the picture stands behind the cut, so its
    // field stays unset while the read as a whole succeeds.
    const std::optional<LinkMetadata> deep = parseLinkMetadata(nestedPage(1 << 20), url);
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->title, "Deep");
    EXPECT_EQ(deep->image, nullopt);
    // As many as 2000 elements, but each pair is closed before the next opens. The picture after
    // them is found, so it is depth that counts and not the number of tags.
    const QByteArray shallow = QByteArray(kDeepHead) + times("<div><span>x</span></div>", 1000) + "<img src=\"a.png\">";
    EXPECT_EQ(parseLinkMetadata(shallow, url)->image, "https://deep.example/a.png");

    // Under a clock that moves a millisecond each time it is read, a 5 ms budget runs out
    // long before the page's end.
    struct Ticking final : core::Clock {
        // Goes through the other reading, so either one moves the clock.
        qint64 nowMicros() const override { return monotonicMs() * 1000; }
        qint64 monotonicMs() const override { return ++ticks; }
        // Hands back an empty handle and never calls the function, so nothing that waits for a
        // timer can be tested under this clock.
        core::TimerHandle startTimer(qint64, bool, std::function<void()>) override { return {}; }
        // Mutable because the readings are const in the interface and still have to count.
        mutable qint64 ticks = 0;
    } ticking;
    // Installed for the whole process although the clock is a local, so it has to be taken out
    // before the test returns. That is why no assertion that could leave early stands between here
    // and the second install.
    core::Clock::install(&ticking);
    LinkPageBudget budget;
    budget.timeMs = 5;
    const std::optional<LinkMetadata> timed = parseLinkMetadata(shallow.repeated(10), url, budget);
    // Zero switches the time limit off: the same page under the same clock is now read to its end.
    budget.timeMs = 0;
    const std::optional<LinkMetadata> untimed = parseLinkMetadata(shallow.repeated(10), url, budget);
    core::Clock::install(nullptr);
    // Running out of time gives no result at all, not the part read so far, even though the title
    // stood at the very start.
    EXPECT_EQ(timed, nullopt);
    ASSERT_TRUE(untimed);
    EXPECT_EQ(untimed->title, "Deep");
}

// The page is read on a worker: an event posted when the read starts is handled before it
// ends, even for a page of the largest size read.
TEST(LinkMetadataParser, ThePageIsReadOffTheCallersThread) {
    bool handled = false;
    // Starts as true, so the test also fails if the event is never handled.
    bool readWhenHandled = true;
    std::unique_ptr<test::PendingTask<std::optional<LinkMetadata>>> reading;
    // Queued before the read begins and run once the loop turns in wait() below. Had the page been
    // read on this thread, the read would already be done by then. The pointer is captured by
    // reference because it is filled only afterwards.
    QMetaObject::invokeMethod(
        qApp, [&] { handled = true; readWhenHandled = reading && reading->done(); }, Qt::QueuedConnection);
    reading = std::make_unique<test::PendingTask<std::optional<LinkMetadata>>>(
        readLinkPage(nestedPage(1 << 20), false, QUrl("https://deep.example/"), LinkMetadata{}));
    // Turns the event loop, which lets the queued event run while the worker reads.
    ASSERT_TRUE(reading->wait());
    EXPECT_TRUE(handled);
    EXPECT_FALSE(readWhenHandled);
    EXPECT_EQ(reading->value()->title, "Deep");
}

// Ties a scripted server to a signed-in account with folders of its own. The constructor and the
// destructor mirror each other, as the caches in memory and the list of allowed ports outlive a
// single test.
class LinkPreviewTest : public ::testing::Test {
protected:
    LinkPreviewTest() {
        link_preview_support::forgetForTests();
        link_preview::forgetForTests();
        // The server listens on loopback, which the outbound policy refuses unless the port is
        // named here.
        chat::OutboundFetchPolicy::allowLoopbackPortsForTests({server.port()});
    }
    // Takes the allowed port away again and forgets what was cached, so that a later test doesn't
    // meet this one's server or pages.
    ~LinkPreviewTest() override {
        chat::OutboundFetchPolicy::allowLoopbackPortsForTests({});
        link_preview_support::forgetForTests();
        link_preview::forgetForTests();
    }
    // Expected addresses are built with it as well, because the server's port is part of them.
    QString at(const QString& path) const { return server.url().toString() + path; }
    // The caches' folder: the signed-in account's.
    QString support() const { return dirs.folders()->applicationSupport() + "/accounts/" + test::kOwnerA; }
    QString metadataFile() const { return support() + "/link_preview_og_v1.json"; }
    // Creates missing folders first. The assertion leaves only this helper, so a failed write is
    // reported but the test goes on. The file is closed on return, so the bytes are out before a
    // cache reads them.
    void writeFile(const QString& path, const QByteArray& bytes) {
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // A missing file and an empty one both come back as an empty array.
    QByteArray readFile(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // An empty result means the fetch was refused; a page that was reached but couldn't be used
    // still gives metadata made from its address.
    std::optional<LinkMetadata> fetch(const QString& path) { return test::runTask(fetchLinkMetadata(at(path), 10000)); }

    // Declared first, so the folders exist before the account is signed in and are removed after
    // everything that uses them.
    test::TempDir dirs;
    test::PreferencesScope prefs;
    test::SignedInScope signedIn;
    test::ScriptedServer server;
};

// A page of each kind served on loopback, as the card's fetch reads it.
TEST_F(LinkPreviewTest, FetchesPagesOfEveryKind) {
    server.expect("GET", "/og", answer(R"(<meta property="og:title" content="OG page"><meta property="og:image" content="/p.png">)"));
    EXPECT_EQ(fetch("/og"), (LinkMetadata{"OG page", nullopt, at("/p.png"), nullopt}));
    // A link straight to a picture is its own preview. The title and description are empty strings
    // here, not unset as for a page that lacks them.
    server.expect("GET", "/pic.png", answer("\x89PNG", "image/png"));
    EXPECT_EQ(fetch("/pic.png"), (LinkMetadata{"", "", at("/pic.png"), nullopt}));
    server.expect("GET", "/gone", answer("<title>Not here</title>", "text/html", 404));
    EXPECT_EQ(fetch("/gone"), (LinkMetadata{"127", at("/gone"), nullopt, nullopt})) << "the host's first label";
    // The byte E9 followed by a "t" is not valid UTF-8 and the header names no charset, so the
    // page falls back to its address like the 404.
    server.expect("GET", "/latin", answer("<title>\xe9t\xe9</title>", "text/html"));
    EXPECT_EQ(fetch("/latin"), (LinkMetadata{"127", at("/latin"), nullopt, nullopt})) << "not UTF-8";
    // A 3 MB page is read up to its first MiB: the head's tags still count.
    QByteArray big = R"(<html><head><meta property="og:title" content="Big page"></head><body>)";
    // Plain text without any nesting, so it is the limit on bytes that keeps the picture at the
    // end from being seen.
    big += QByteArray(3 * 1024 * 1024, 'x') + "<img src=\"late.png\"></body></html>";
    server.expect("GET", "/big", answer(big));
    EXPECT_EQ(fetch("/big"), (LinkMetadata{"Big page", nullopt, nullopt, nullopt}));
    Reply away;
    away.status = 302;
    // The first address is allowed and this one isn't, so the policy has to be applied again to
    // where a redirect leads.
    away.withHeader("Location", "http://127.0.0.1:9/secret");
    server.expect("GET", "/away", away);
    EXPECT_EQ(fetch("/away"), nullopt) << "a redirect to another port of this machine";
    // Each scripted answer was fetched, and nothing beyond them: reading a page's metadata doesn't
    // download the picture it names.
    EXPECT_EQ(server.pendingExpectations(), 0);
    EXPECT_TRUE(server.unexpected().isEmpty());
}

// A message linking a 1 MiB page nested as deep as it goes: the card loads the head's
// title, and an event posted when the card starts is handled before it has loaded.
TEST_F(LinkPreviewTest, ADeeplyNestedPageLoadsWithoutHoldingTheScreen) {
    server.expect("GET", "/deep", answer(nestedPage(1 << 20)));
    bool handled = false;
    // Starts as true, so an event that is never handled fails the test too.
    bool loadedWhenHandled = true;
    std::unique_ptr<MessageLinkPreviewCard> card;
    // Queued before the card exists and run while waitUntil turns the loop. The check for a card
    // covers the case where the event comes first.
    QMetaObject::invokeMethod(
        qApp, [&] { handled = true; loadedWhenHandled = card && !card->loading(); }, Qt::QueuedConnection);
    card = std::make_unique<MessageLinkPreviewCard>(at("/deep"), MessageLinkPreviewCard::TapAction{});
    ASSERT_TRUE(test::waitUntil([&] { return !card->loading(); }, 30000));
    EXPECT_TRUE(handled);
    EXPECT_FALSE(loadedWhenHandled);
    EXPECT_FALSE(card->failed());
    EXPECT_EQ(card->title(), "Deep");
}

TEST_F(LinkPreviewTest, APrivateAddressIsNeverFetchedWithoutTheTestAllowList) {
    // Takes back what the fixture's constructor allowed, so the server is now an ordinary loopback
    // address.
    chat::OutboundFetchPolicy::allowLoopbackPortsForTests({});
    // Answerable on purpose: if a request did get through, the card would load and the checks
    // below would fail.
    server.expect("GET", "/og", answer(R"(<meta property="og:title" content="OG page">)"));
    MessageLinkPreviewCard card(at("/og"), {});
    ASSERT_TRUE(test::waitUntil([&] { return !card.loading(); }));
    EXPECT_TRUE(card.failed());
    EXPECT_TRUE(server.requests().isEmpty());
    // Two private IPv4 ranges, the IPv6 loopback and a scheme other than http are each turned
    // down.
    for (const char* link : {"http://10.0.0.7/", "http://192.168.0.1/", "http://[::1]/", "ftp://127.0.0.1/"})
        EXPECT_EQ(test::runTask(fetchLinkMetadata(QString::fromLatin1(link), 10000)), nullopt) << link;
}

// Two bubbles with the same link: one page request, one picture request, both cards loaded;
// a card made later draws the loaded state at once from memory, after a restart from disk.
TEST_F(LinkPreviewTest, CardsOfOneLinkShareOneFetchAndOnePicture) {
    server.expect("GET", "/story",
                  answer(R"(<head><meta property="og:title" content="Story"><meta property="og:description" content="Told twice">
                            <meta property="og:image" content="/cover.jpg"></head>)"));
    // These bytes are no real JPEG. The card still gets a picture source, so storing one doesn't
    // depend on decoding it.
    server.expect("GET", "/cover.jpg", answer(QByteArray(512, 'j'), "image/jpeg"));
    const QString link = at("/story?utm_source=chat");
    MessageLinkPreviewCard first(link, {});
    // Written differently from the first link. Dropping the tracker and the empty query leaves the
    // same address, which is what lets the two cards share.
    MessageLinkPreviewCard second(at("/story?"), {});
    EXPECT_TRUE(first.loading());
    // Asks for a source as well, since a card whose picture failed would also have stopped
    // loading.
    auto done = [](const MessageLinkPreviewCard& c) { return !c.loading() && !c.imageLoading() && !c.imageSource().isEmpty(); };
    ASSERT_TRUE(test::waitUntil([&] { return done(first) && done(second); }));
    // One request for the page and one for the picture, for two cards.
    EXPECT_EQ(server.requests().size(), 2);
    EXPECT_TRUE(server.unexpected().isEmpty());
    EXPECT_EQ(first.title(), "Story");
    EXPECT_EQ(first.description(), "Told twice");
    EXPECT_EQ(first.host(), "127.0.0.1");
    EXPECT_EQ(first.imageSource(), second.imageSource());

    // Made after the others have loaded, it is complete when its constructor returns, with no turn
    // of the event loop in between.
    MessageLinkPreviewCard third(link, {});
    EXPECT_FALSE(third.loading());
    EXPECT_EQ(third.imageSource(), first.imageSource());
    // Empties the memory and leaves the files, so the next card can only be filled from disk.
    link_preview::forgetForTests();
    MessageLinkPreviewCard afterRestart(link, {});
    EXPECT_FALSE(afterRestart.loading()) << "read from disk in the first frame";
    EXPECT_EQ(afterRestart.title(), "Story");
    // Still the two requests from the start: neither later card went to the server.
    EXPECT_EQ(server.requests().size(), 2);

    QString tapped;
    MessageLinkPreviewCard tappable(link, [&](const QString& url) { tapped = url; });
    tappable.tap();
    EXPECT_EQ(tapped, link) << "the link as written, trackers included";
}

TEST_F(LinkPreviewTest, AFailedFetchIsRememberedAsNegative) {
    // Listens just long enough to learn a free port, then closes, so a connection to it is
    // refused.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();
    // The port has to be allowed, or the policy would stop the fetch and no connection would fail.
    // The server's port is named again because the list is given as a whole.
    chat::OutboundFetchPolicy::allowLoopbackPortsForTests({server.port(), port});
    const QString refused = QStringLiteral("http://127.0.0.1:%1/page").arg(port);
    MessageLinkPreviewCard card(refused, {});
    ASSERT_TRUE(test::waitUntil([&] { return !card.loading(); }));
    EXPECT_TRUE(card.failed());
    link_preview::forgetForTests();
    // The same port now accepts connections, so a second attempt would leave one pending; the last
    // check finds none.
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, port));
    MessageLinkPreviewCard again(refused, {});
    EXPECT_FALSE(again.loading());
    EXPECT_TRUE(again.failed()) << "negative on disk, not fetched again";
    QCoreApplication::processEvents();
    EXPECT_FALSE(closed.hasPendingConnections());
}

TEST_F(LinkPreviewTest, ThePersistentCacheKeepsItsFileRules) {
    LinkPreviewPersistentCache& cache = LinkPreviewPersistentCache::instance();
    // Valid JSON, but an array where an object is expected: it reads as an empty cache and the
    // first write replaces it.
    writeFile(metadataFile(), "[]");
    // The immediate read can't look the folder up by itself. Once the waiting read below has done
    // so, the immediate one works too, as it does for "m" further down.
    EXPECT_EQ(cache.readSync("https://a.example/"), nullopt) << "before the folder is known";
    EXPECT_EQ(test::runTask(cache.read("https://a.example/")), nullopt);
    test::runTask(cache.write("https://a.example/", false, LinkMetadata{"A", nullopt, nullopt, nullopt}));
    const QJsonObject root = QJsonDocument::fromJson(readFile(metadataFile())).object();
    EXPECT_EQ(root.value("version").toInt(), 1);
    EXPECT_EQ(root.value("entries").toObject().size(), 1);
    // Compared as raw bytes because the order of the fields and the written nulls are part of the
    // format; QJsonObject would sort the keys.
    EXPECT_TRUE(readFile(metadataFile()).contains(R"("meta":{"title":"A","description":null,"image":null,"url":null})"));

    // The file is replaced behind the cache's back and the reads below must follow it. "s" has a
    // text where a boolean belongs, "m" has no metadata, "n" has a number as title, which is read
    // as "7".
    writeFile(metadataFile(), R"({"version":1,"entries":{"s":{"ok":"true","ts":1},"m":{"ok":true,"ts":2},)"
                              R"("n":{"ok":true,"ts":3,"meta":{"title":7,"url":"u"}}}})");
    EXPECT_TRUE(test::runTask(cache.read("s"))->negative);
    EXPECT_TRUE(test::runTask(cache.read("m"))->negative);
    // The two ways of reading differ for an entry that is marked good but has no metadata: the
    // waiting read calls it negative, the immediate one gives empty metadata.
    const std::optional<PersistedLinkPreview> sync = cache.readSync("m");
    ASSERT_TRUE(sync);
    EXPECT_FALSE(sync->negative);
    EXPECT_EQ(sync->metadata, (LinkMetadata{}));
    EXPECT_EQ(test::runTask(cache.read("n"))->metadata, (LinkMetadata{"7", nullopt, nullopt, "u"}));

    // 80 entries: one with a fractional and one with a text "ts" are never chosen; the
    // smallest integer "ts" leaves when an 81st comes; rewriting a key keeps its place.
    QByteArray many = R"({"version":1,"entries":{"frac":{"ok":false,"ts":0.5},"text":{"ok":false,"ts":"0"})";
    // Adds 78 entries stamped 100 to 177, which with the two odd ones makes 80.
    for (int i = 0; i < 78; ++i) many += QStringLiteral(",\"k%1\":{\"ok\":false,\"ts\":%2}").arg(i).arg(100 + i).toUtf8();
    many += "}}";
    writeFile(metadataFile(), many);
    // The key is already there, so nothing has to leave. The next write brings the 81st entry and
    // pushes out "k0", whose stamp of 100 is the smallest whole number; 0.5 and the text "0" are
    // passed over.
    test::runTask(cache.write("k5", true, nullopt));
    test::runTask(cache.write("new", true, nullopt));
    const QByteArray after = readFile(metadataFile());
    const QJsonObject entries = QJsonDocument::fromJson(after).object().value("entries").toObject();
    EXPECT_EQ(entries.size(), 80);
    EXPECT_TRUE(entries.contains("frac") && entries.contains("text") && entries.contains("new"));
    EXPECT_FALSE(entries.contains("k0"));
    // Needs the file's bytes, since the parsed object has lost the order in which the entries were
    // written.
    EXPECT_LT(after.indexOf("\"k5\""), after.indexOf("\"k6\"")) << "rewritten in place";
}

TEST_F(LinkPreviewTest, ThePictureCacheNamesStoresAndTrims) {
    EXPECT_TRUE(OutsidePictureCache::fileNameForUrl("https://a.example/P.JPG").endsWith(".jpg"));
    // The extension is taken from the path in lower case and the query is ignored; an unlisted one
    // such as svg becomes .jpg.
    EXPECT_TRUE(OutsidePictureCache::fileNameForUrl("https://a.example/P.PNG?x=.gif").endsWith(".png"));
    EXPECT_TRUE(OutsidePictureCache::fileNameForUrl("https://a.example/p.svg").endsWith(".jpg"));
    // A name of 64 characters plus ".jpg", even for a text that is no address.
    EXPECT_EQ(OutsidePictureCache::fileNameForUrl("x").size(), 64 + 4);
    OutsidePictureCache& cache = LinkPreviewOgImageCache::instance();
    struct Case {
        const char* path;
        Reply reply;
        bool stored;
    };
    // The size limit is inclusive: a picture of exactly kMaxBytes is stored and one byte more is
    // refused. An empty body and a status of 404 or 304 store nothing.
    const Case cases[] = {
        {"/empty.png", answer("", "image/png"), false},
        {"/over.png", answer(QByteArray(LinkPreviewOgImageCache::kMaxBytes + 1, 'o'), "image/png"), false},
        {"/full.png", answer(QByteArray(LinkPreviewOgImageCache::kMaxBytes, 'f'), "image/png"), true},
        {"/missing.png", answer("no", "text/plain", 404), false},
        {"/same.png", answer("no", "text/plain", 304), false},
    };
    for (const Case& c : cases) {
        server.expect("GET", c.path, c.reply);
        const std::optional<QString> path = test::runTask(cache.getOrDownload(at(c.path)));
        EXPECT_EQ(path.has_value(), c.stored) << c.path;
        // Only the full-sized picture is ever stored, so one size fits the check.
        if (path) EXPECT_EQ(QFileInfo(*path).size(), LinkPreviewOgImageCache::kMaxBytes);
    }
    const QString folder = cache.basePath();
    const QDateTime old = QDateTime::currentDateTimeUtc().addDays(-1);
    // With the picture stored above, these 200 make 201 files, and the download below brings the
    // 202nd. Trimming back to 200 has to remove two, and f7, dated a day before its neighbours,
    // must be among them.
    for (int i = 0; i < 200; ++i) {
        QFile f(folder + QStringLiteral("/f%1.jpg").arg(i));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
        // Writes the byte out before the time is set; left in the buffer, it would be written on
        // closing and make the file look new.
        f.flush();
        f.setFileTime(i == 7 ? old.addDays(-1) : old.addSecs(i), QFileDevice::FileModificationTime);
    }
    server.expect("GET", "/201.png", answer("p", "image/png"));
    ASSERT_TRUE(test::runTask(cache.getOrDownload(at("/201.png"))));
    EXPECT_FALSE(QFile::exists(folder + "/f7.jpg"));
    EXPECT_EQ(QDir(folder).entryList(QDir::Files).size(), 200);
}

// The link a text message previews: its first link; none for other kinds and view-once texts.
TEST(MessageLinkPreviewCard, PreviewsTheFirstLinkOfAText) {
    chat::Message m;
    m.type = "text";
    m.content = "see www.a.example/x and https://b.example/";
    // The first link wins even without a scheme, and it is returned as it was typed.
    EXPECT_EQ(MessageLinkPreviewCard::previewedLink(m), "www.a.example/x");
    m.content = "no link here";
    EXPECT_EQ(MessageLinkPreviewCard::previewedLink(m), nullopt);
    // The content below would be previewed in a text message, so it is the type alone that rules
    // it out.
    m.type = "image";
    m.content = "https://b.example/";
    EXPECT_EQ(MessageLinkPreviewCard::previewedLink(m), nullopt);
}

}  // namespace
}  // namespace velm::app
