#include "velm_chat/services/network/outbound_fetch.h"

#include "tests/support/scripted_server.h"
#include "tests/support/task_runner.h"

#include <gtest/gtest.h>

namespace velm::chat {
namespace {

using Reply = test::ScriptedServer::Reply;

Reply page(QByteArray body, QByteArray type = "text/html") {
    Reply r;
    r.body = std::move(body);
    r.withHeader("Content-Type", type);
    return r;
}

Reply redirect(QByteArray location) {
    Reply r;
    r.status = 302;
    r.withHeader("Location", location);
    return r;
}

OutboundFetchResult fetch(const QUrl& url, qint64 maxBytes = 1 << 20, bool truncate = false) {
    OutboundFetchRequest request;
    request.url = url;
    request.maxBytes = maxBytes;
    request.truncateAtCap = truncate;
    return test::runTask(fetchOutbound(request));
}

// Which addresses an outside link may reach, in every form an address can take.
TEST(OutboundFetchPolicy, RefusesEveryLocalFormOfAnAddress) {
    const char* const refused[] = {
        "127.0.0.1",       "127.9.9.9",     "10.1.2.3",        "172.16.0.1",     "172.31.255.255", "192.168.1.1",
        "169.254.10.1",    "100.64.0.1",    "100.127.255.254", "224.0.0.251",    "239.1.1.1",      "0.0.0.0",
        "255.255.255.255", "::",            "::1",             "fe80::1",        "fc00::1",        "fd12:3456::1",
        "ff02::1",         "::ffff:127.0.0.1", "::ffff:10.0.0.1", "::ffff:169.254.1.1", "64:ff9b::a00:1",
        "2002:7f00:1::1",  "::127.0.0.1",
    };
    for (const char* text : refused) EXPECT_FALSE(OutboundFetchPolicy::isPublicAddress(QHostAddress(QString::fromLatin1(text)))) << text;
    const char* const allowed[] = {"8.8.8.8", "1.1.1.1", "172.32.0.1", "100.128.0.1", "11.0.0.1",
                                   "2606:4700::1111", "::ffff:8.8.8.8", "2a00:1450::1"};
    for (const char* text : allowed) EXPECT_TRUE(OutboundFetchPolicy::isPublicAddress(QHostAddress(QString::fromLatin1(text)))) << text;
    EXPECT_TRUE(OutboundFetchPolicy::hostListed("media.giphy.example", {"giphy.example"}));
    EXPECT_FALSE(OutboundFetchPolicy::hostListed("evilgiphy.example", {"giphy.example"}));
}

class OutboundFetchTest : public ::testing::Test {
protected:
    ~OutboundFetchTest() override { OutboundFetchPolicy::allowLoopbackPortsForTests({}); }
    void allowServer() { OutboundFetchPolicy::allowLoopbackPortsForTests({server.port()}); }
    QUrl at(const QString& path) const { return QUrl(server.url().toString() + path); }
    test::ScriptedServer server;
};

TEST_F(OutboundFetchTest, LoopbackIsRefusedUnlessATestAllowsItsPort) {
    server.expect("GET", "/page", page("<html></html>"));
    for (const QUrl& url : {at("/page"), QUrl(QStringLiteral("http://localhost:%1/page").arg(server.port())),
                            QUrl(QStringLiteral("http://[::ffff:127.0.0.1]:%1/page").arg(server.port()))}) {
        const OutboundFetchResult r = fetch(url);
        EXPECT_FALSE(r.ok) << url.toString().toStdString();
        EXPECT_TRUE(r.error.startsWith("a refused address")) << r.error.toStdString();
    }
    EXPECT_TRUE(server.requests().isEmpty());
    allowServer();
    const OutboundFetchResult r = fetch(at("/page"));
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "<html></html>");
    EXPECT_EQ(r.contentType, "text/html");
    // A name is resolved here and the checked address connected to; the name still goes
    // out as the host.
    server.expect("GET", "/named", page("named"));
    const OutboundFetchResult named = fetch(QUrl(QStringLiteral("http://localhost:%1/named").arg(server.port())));
    ASSERT_TRUE(named.ok) << named.error.toStdString();
    EXPECT_EQ(server.requests().last().header("Host"), QStringLiteral("localhost:%1").arg(server.port()).toUtf8());
    EXPECT_EQ(named.finalUrl.host(), "localhost");
}

// Every hop is checked again: a redirect to another loopback port, a private address or a
// non-http scheme ends the fetch before anything connects there; more than five hops too.
TEST_F(OutboundFetchTest, EachRedirectIsCheckedAndTheirNumberIsBounded) {
    allowServer();
    struct Case {
        QByteArray location;
        const char* error;
    };
    const Case cases[] = {
        {"http://127.0.0.1:1/x", "a refused address"},
        {"http://10.0.0.1/x", "a refused address"},
        {"http://[fe80::1]/x", "a refused address"},
        {"file:///etc/passwd", "not an http(s) address"},
        {"http://user:secret@127.0.0.1/x", "an address with credentials"},
    };
    for (const Case& c : cases) {
        server.expect("GET", "/start", redirect(c.location));
        const OutboundFetchResult r = fetch(at("/start"));
        EXPECT_FALSE(r.ok) << c.location.toStdString();
        EXPECT_TRUE(r.error.startsWith(QLatin1String(c.error))) << r.error.toStdString();
    }
    EXPECT_EQ(server.requests().size(), int(std::size(cases)));

    for (int hop = 0; hop < 5; ++hop) server.expect("GET", QStringLiteral("/hop%1").arg(hop), redirect(QStringLiteral("/hop%1").arg(hop + 1).toUtf8()));
    server.expect("GET", "/hop5", page("end"));
    OutboundFetchResult five = fetch(at("/hop0"));
    ASSERT_TRUE(five.ok) << five.error.toStdString();
    EXPECT_EQ(five.body, "end");
    EXPECT_EQ(five.finalUrl.path(), "/hop5");

    for (int hop = 0; hop < 6; ++hop) server.expect("GET", QStringLiteral("/r%1").arg(hop), redirect(QStringLiteral("/r%1").arg(hop + 1).toUtf8()));
    const OutboundFetchResult six = fetch(at("/r0"));
    EXPECT_FALSE(six.ok);
    EXPECT_EQ(six.error, "too many redirects");
}

TEST_F(OutboundFetchTest, BodiesStayUnderTheirCapAndNoCookieGoesBack) {
    allowServer();
    server.expect("GET", "/big", page(QByteArray(3000, 'a')));
    EXPECT_EQ(fetch(at("/big"), 1000).error, "the body is over its limit");
    server.expect("GET", "/big", page(QByteArray(3 * 1024 * 1024, 'b')));
    const OutboundFetchResult cut = fetch(at("/big"), 1 << 20, true);
    ASSERT_TRUE(cut.ok) << cut.error.toStdString();
    EXPECT_TRUE(cut.truncated);
    EXPECT_EQ(cut.body.size(), 1 << 20);

    Reply cookie = page("x");
    cookie.withHeader("Set-Cookie", "session=1; Path=/");
    server.expect("GET", "/c1", cookie);
    server.expect("GET", "/c2", page("y"));
    ASSERT_TRUE(fetch(at("/c1")).ok);
    ASSERT_TRUE(fetch(at("/c2")).ok);
    EXPECT_TRUE(server.requests().last().header("Cookie").isEmpty());
    EXPECT_TRUE(server.requests().last().header("Authorization").isEmpty());
    EXPECT_EQ(server.requests().last().header("User-Agent"), "Mozilla/5.0 (compatible; VelmChat/1.0)");
}

}  // namespace
}  // namespace velm::chat
