/*
 * Tests the HTTP transport alone and pins down how it sorts outcomes. Any HTTP status is a normal
 * response, while timeouts, connection failures and other request failures each throw their own
 * exception type. The timeouts run on a fake clock.
 */
#include "supabase/errors.h"
#include "supabase/http_transport.h"

#include "tests/support/event_wait.h"
#include "tests/support/fake_clock.h"
#include "tests/support/scripted_server.h"
#include "tests/support/task_runner.h"

#include <QTcpServer>

#include <gtest/gtest.h>

namespace velm::test {
namespace {

using supabase::HttpRequest;
using supabase::QtHttpTransport;
using Reply = ScriptedServer::Reply;

class TransportTest : public ::testing::Test {
protected:
    // Fills in only the address; the method stays at its default, which the slow and dropped
    // requests below expect to be GET.
    HttpRequest get(const QString& path) {
        HttpRequest r;
        r.url = server.url();
        r.url.setPath(path);
        return r;
    }
    // Declared first, so it is built before the server and the transport and destroyed after them.
    FakeClockScope clockScope;
    ScriptedServer server;
    // The 5000 ms are the limit for requests that set none themselves.
    QtHttpTransport transport{5000};
};

TEST_F(TransportTest, SendsTheRequestAndAnswersAnyStatus) {
    struct Case {
        int status;
        QByteArray body;
    };
    for (const Case& c : {Case{200, "[1]"}, Case{400, "bad"}, Case{404, "missing"}, Case{409, "dup"}, Case{422, "taken"}, Case{429, "slow"}, Case{503, ""}}) {
        Reply reply;
        reply.status = c.status;
        reply.body = c.body;
        reply.withHeader("Content-Range", "0-0/1");
        server.expect("PATCH", "/x", reply);
        HttpRequest r = get(QStringLiteral("/x"));
        r.method = "PATCH";
        r.setHeader("apikey", "k");
        r.body = "{\"a\":1}";
        const auto response = runTask(transport.send(r));
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
        // The reply was given "Content-Range", so this lookup also checks that case does not
        // matter.
        EXPECT_EQ(response.header("content-range"), "0-0/1");
        const auto& sent = server.requests().last();
        EXPECT_EQ(sent.method, "PATCH");
        EXPECT_EQ(sent.header("apikey"), "k");
        EXPECT_EQ(sent.body, "{\"a\":1}");
    }
}

TEST_F(TransportTest, TimeOutAbortsAndThrows) {
    struct Case {
        std::optional<qint64> override;
        qint64 expires;
    };
    // Without an override the transport's 5000 ms apply; with one, the request's 800 ms do. In the
    // second case the task is still open at 799 and fails at 800.
    for (const Case& c : {Case{std::nullopt, 5000}, Case{800, 800}}) {
        Reply hold;
        hold.hold = true;
        server.expect("GET", "/slow", hold);
        HttpRequest r = get(QStringLiteral("/slow"));
        r.timeoutMs = c.override;
        const int before = int(server.requests().size());
        PendingTask<supabase::HttpResponse> task(transport.send(r));
        // The request must have reached the server before the clock moves, so that the timeout
        // hits a request in flight.
        ASSERT_TRUE(waitUntil([&] { return server.requests().size() > before; }));
        clockScope.clock.advance(c.expires - 1);
        drainEvents();
        EXPECT_FALSE(task.done());
        clockScope.clock.advance(1);
        ASSERT_TRUE(task.wait());
        // The task ends normally as far as wait is concerned; the exception comes out when its
        // value is read.
        EXPECT_THROW(task.value(), supabase::TimeoutException);
    }
}

TEST_F(TransportTest, ConnectionFailuresAreSocketFailures) {
    // Listening on port 0 gets a free port from the system. Closing the server again leaves a port
    // where a connection is refused.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 port = closed.serverPort();
    closed.close();
    HttpRequest refused;
    refused.url = QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(port));
    EXPECT_THROW(runTask(transport.send(refused)), supabase::SocketException);

    Reply drop;
    drop.drop = true;
    server.expect("GET", "/drop", drop);
    server.expect("GET", "/drop", drop);  // the client may resend once on a fresh connection
    EXPECT_THROW(runTask(transport.send(get(QStringLiteral("/drop")))), supabase::SocketException);
}

TEST_F(TransportTest, OtherRequestFailuresAreClientFailures) {
    HttpRequest r;
    // No handler exists for this scheme, so the request fails without any connection being tried.
    r.url = QUrl(QStringLiteral("nosuchscheme://127.0.0.1/x"));
    EXPECT_THROW(runTask(transport.send(r)), supabase::ClientException);
}

}  // namespace
}  // namespace velm::test
