// The devserver against clients that try what they must not: malformed and oversized
// requests, floods, stolen tokens and forged rows. Each case is the attack and the
// answer the server must give.
#include "backend/devserver/auth_service.h"
#include "backend/devserver/dev_server.h"
#include "backend/devserver/jwt.h"
#include "backend/devserver/pg_connection.h"
#include "core/clock.h"
#include "tests/backend/http/backend_client.h"
#include "tests/backend/http/local_server.h"
#include "tests/backend/http/new_id.h"
#include "tests/support/fake_clock.h"
#include "tests/support/json_text.h"
#include "tests/support/jwt_fixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace velm;
using test::BackendClient;
using test::LocalServer;
using test::RawClient;
using test::httpRequest;
using test::json;
using test::newId;
using test::claimsOf;

namespace {

// Wraps core in depth copies of open and close: nested("(or", "(username.eq.a)", ")", 2) gives
// "(or(or(username.eq.a)))".
QByteArray nested(const QByteArray& open, const QByteArray& core, const QByteArray& close, int depth) {
    return open.repeated(depth) + core + close.repeated(depth);
}

}  // namespace

TEST(HostileRequests, DeepNestingIsRefusedAtOnceAndTheServerGoesOn) {
    BackendClient backend;
    struct Case {
        const char* name;
        QByteArray query;
    };
    // The case of 17 levels pins the bound from above: a limit raised to 17 or more would let it
    // through, while the cases of thousands of levels are there to exhaust a parser that recurses
    // without a limit. The unclosed one must be refused as well, although its end never comes.
    const QList<Case> cases{
        {"or 10,000 deep", "or=" + nested("(or", "(username.eq.a)", ")", 10000)},
        {"and 17 deep", "and=" + nested("(and", "(username.eq.a)", ")", 17)},
        {"select 10,000 deep", "select=" + nested("a(", "a", ")", 10000)},
        {"select 5,000 deep, unclosed", "select=" + QByteArray("a(").repeated(5000)},
        {"in list nested", "username=in." + nested("(", "a", ")", 10000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto response = backend.send("GET", "/rest/v1/profiles?" + QString::fromLatin1(c.query));
        EXPECT_EQ(response.status, 400) << response.body.left(300).toStdString();
        // PGRST100 is PostgREST's code for a query string that cannot be parsed, so clients
        // written for it recognise the refusal.
        EXPECT_EQ(response.json["code"].toString(), "PGRST100");
        // A health request after each case shows that the parse did not take the server down with
        // it.
        EXPECT_EQ(backend.send("GET", "/auth/v1/health").status, 200);
    }
}

TEST(HostileRequests, QueryStringsAreDecodedAsTheHostedServerDoes) {
    BackendClient backend;
    auto user = backend.signUp("Plus");
    // The name holds both a space and a plus, the two characters the decoding can confuse. The
    // first eight characters of the user's id tie it to this run, so that rows of other runs do
    // not match the counts below.
    const QString name = "Alice A+" + user.id.left(8);
    ASSERT_EQ(backend.send("PATCH", "/rest/v1/profiles?id=eq." + user.id, json({{"display_name", name}}), {},
                           user.accessToken).status / 100, 2);
    struct Case {
        const char* name;
        QString query;
        int rows;
    };
    // "Alice+A%2B" decodes to "Alice A+" and finds the row. "Alice+A+" decodes to "Alice A " with
    // a space at the end, which no stored name has, so it must find nothing; a decoder that left
    // '+' alone would fail the first case.
    const QList<Case> cases{
        // The official JS client writes a space as '+', and a plus as %2B.
        {"plus is a space", "display_name=eq.Alice+A%2B" + user.id.left(8), 1},
        {"percent-encoded space", "display_name=eq.Alice%20A%2B" + user.id.left(8), 1},
        {"a literal plus is a space, not a plus", "display_name=eq.Alice+A+" + user.id.left(8), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto response = backend.send("GET", "/rest/v1/profiles?select=id&" + c.query, {}, {}, user.accessToken);
        ASSERT_EQ(response.status, 200) << response.body.toStdString();
        EXPECT_EQ(response.json.toArray().size(), c.rows);
    }
}

TEST(HostileRequests, MalformedFramingGetsA4xxAndNeverReachesTheHandlers) {
    LocalServer local;
    const QByteArray key = local.anonKey();
    struct Case {
        const char* name;
        QByteArray request;
        int status;
    };
    // Each request is built around one framing defect, and the status tells the kinds apart: 505
    // for the version, 411 for chunks without a length, 417 for the expectation, 431 for too many
    // headers and 400 for the rest. The NUL in a header is appended as a character, since a string
    // literal turned into a QByteArray ends at its first NUL.
    const QList<Case> cases{
        {"no Host", "GET /auth/v1/health HTTP/1.1\r\n\r\n", 400},
        {"two Hosts", "GET /auth/v1/health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"bare LF", "GET /auth/v1/health HTTP/1.1\nHost: a\r\n\r\n", 400},
        {"space before colon", "GET /auth/v1/health HTTP/1.1\r\nHost : a\r\n\r\n", 400},
        {"folded header", "GET /auth/v1/health HTTP/1.1\r\nHost: a\r\nX-A: b\r\n c\r\n\r\n", 400},
        {"NUL in a header", QByteArray("GET /auth/v1/health HTTP/1.1\r\nHost: a\r\nX-A: b") + '\0' + "c\r\n\r\n", 400},
        {"absolute target", "GET http://evil/auth/v1/health HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        {"space in target", "GET /auth/v1/health x HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        {"broken escape", "GET /rest/v1/profiles?a=%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        {"not UTF-8", "GET /rest/v1/profiles?a=%ff%fe HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        {"NUL in the path", "GET /rest/v1/pro%00files HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        {"HTTP/2 line", "GET /auth/v1/health HTTP/2.0\r\nHost: a\r\n\r\n", 505},
        {"lower-case method", "get /auth/v1/health HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        {"two lengths", "POST /auth/v1/signup HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400},
        {"signed length", "POST /auth/v1/signup HTTP/1.1\r\nHost: a\r\nContent-Length: +2\r\n\r\n{}", 400},
        {"length and chunks", "POST /auth/v1/signup HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n{}", 400},
        {"chunks alone", "POST /auth/v1/signup HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 411},
        {"odd expectation", "POST /auth/v1/signup HTTP/1.1\r\nHost: a\r\nExpect: 200-ok\r\nContent-Length: 2\r\n\r\n{}", 417},
        {"too many headers", "GET /auth/v1/health HTTP/1.1\r\nHost: a\r\n" + QByteArray("X-A: b\r\n").repeated(200) + "\r\n", 431},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(local.port());
        client.send(c.request);
        ASSERT_TRUE(client.waitForResponse());
        EXPECT_EQ(client.status(), c.status) << client.received().left(200).toStdString();
        // After broken framing the server cannot tell where the next request would begin, so it
        // must announce the close and carry it out. Keeping the connection would let leftover
        // bytes be read as a request of their own.
        EXPECT_TRUE(client.received().contains("Connection: close"));
        EXPECT_TRUE(client.waitForClose());
    }
    // Two requests on one connection are answered in order.
    RawClient keptAlive(local.port());
    // Both requests leave in a single write, so the second may already lie in the server's buffer
    // while the first is being answered. It must be kept and served, not dropped with the first.
    keptAlive.send(httpRequest("GET", "/auth/v1/health", key) + httpRequest("GET", "/auth/v1/health", key));
    ASSERT_TRUE(test::pumpUntil([&] { return keptAlive.received().count("HTTP/1.1 200") == 2; }));
}

TEST(HostileRequests, OversizedBodiesAndHeadsAreRefusedBeforeTheyAreRead) {
    // 64 * 1024 is 65536, the number that the refusal below must quote to the client.
    LocalServer local([](devserver::ServerConfig& c) { c.http.maxBodyBytes = 64 * 1024; });
    const QByteArray key = local.anonKey();

    // 60 MB announced; only the head and a first piece are sent: the answer comes anyway.
    RawClient big(local.port());
    // Only 1001 bytes of the announced 60,000,000 are sent, the bracket and 1000 spaces. A server
    // that waited for the whole body before judging it would not answer at all, and
    // waitForResponse would fail.
    big.send("POST /rest/v1/profiles HTTP/1.1\r\nHost: a\r\napikey: " + key +
             "\r\nContent-Type: application/json\r\nContent-Length: 60000000\r\n\r\n[" + QByteArray(1000, ' '));
    ASSERT_TRUE(big.waitForResponse());
    EXPECT_EQ(big.status(), 413);
    EXPECT_TRUE(big.body().contains("65536")) << big.body().toStdString();
    EXPECT_TRUE(big.waitForClose());

    // A client that waits for "100 Continue" is refused before it sends a byte of the body.
    RawClient asking(local.port());
    // The announced length alone must decide here, as no byte of the body follows the head.
    asking.send("POST /rest/v1/profiles HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 300000000\r\n\r\n");
    ASSERT_TRUE(asking.waitForResponse());
    EXPECT_EQ(asking.status(), 413);

    // Garbage with no end of head: cut off at the head limit, not read to its end.
    RawClient garbage(local.port());
    // 256 KiB of 'x' contain no line end, so not even the request line is ever complete. Only a
    // limit on the size of the head can stop the reading.
    garbage.send(QByteArray(256 * 1024, 'x'));
    ASSERT_TRUE(garbage.waitForResponse());
    EXPECT_EQ(garbage.status(), 431);
    EXPECT_TRUE(garbage.waitForClose());

    // A body just within the limit is served.
    RawClient fits(local.port());
    // The body is 60 * 1024 + 2 = 61442 bytes, under the limit of 65536. Leading spaces are
    // allowed in JSON, so it parses as an empty object and the sign-up handler gives the 400; a
    // 413 would mean that the size check had refused it.
    fits.send(httpRequest("POST", "/auth/v1/signup", key, QByteArray(60 * 1024, ' ') + "{}"));
    ASSERT_TRUE(fits.waitForResponse());
    EXPECT_EQ(fits.status(), 400) << fits.body().toStdString();  // no address: refused by the handler
}

TEST(HostileRequests, IdleAndSlowClientsAreClosedAndANewClientIsServed) {
    // Declared before the server, so the fake clock is in place when the server starts and is
    // removed only after the server is gone. The timeouts below pass by advancing it and not by
    // waiting.
    test::FakeClockScope time;
    LocalServer local([](devserver::ServerConfig& c) {
        c.http.maxConnections = 8;
        c.http.idleTimeoutMs = 60000;
        c.http.headTimeoutMs = 5000;
        c.http.bodyTimeoutMs = 5000;
    });
    const QByteArray key = local.anonKey();
    // True only when a new connection gets a complete 200, so being turned away with 503 counts as
    // not served.
    auto served = [&] {
        RawClient client(local.port());
        client.send(httpRequest("GET", "/auth/v1/health", key));
        return client.waitForResponse() && client.status() == 200;
    };

    // Idle connections up to the cap: a new client still gets in, the oldest idle one goes.
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 8; ++i) idle.push_back(std::make_unique<RawClient>(local.port()));
    // Wait until the server itself counts all eight. With fewer accepted, the next client would
    // fit under the cap and nothing would have to be closed for it.
    ASSERT_TRUE(test::pumpUntil([&] { return local.server().openConnections() == 8; }));
    EXPECT_TRUE(served());
    // The front of the vector was opened first, so it is the oldest idle connection and the one to
    // give way.
    EXPECT_TRUE(idle.front()->waitForClose());
    EXPECT_LE(local.server().openConnections(), 8);

    // Slow clients hold the cap with half-sent heads and bodies: newcomers are turned
    // away with 503, never left hanging, until the head and body bounds close them.
    idle.clear();
    // The idle connections must be gone first. One left over could be closed in favour of a
    // newcomer, and the 503 below would not come.
    ASSERT_TRUE(test::pumpUntil([&] { return local.server().openConnections() == 0; }));
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 8; ++i) {
        slow.push_back(std::make_unique<RawClient>(local.port()));
        // Odd clients stop inside a header line, so their head stays incomplete. Even ones finish
        // the head but send 1 of the 10 announced bytes, so they wait in the body. That gives four
        // of each, and both time bounds are exercised.
        slow.back()->send(i % 2 ? QByteArray("GET /auth/v1/health HTTP/1.1\r\nHost: a\r\nX-Slow: ")
                                : QByteArray("POST /auth/v1/signup HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n{"));
    }
    // Zero idle connections means that the server has seen each client begin its request. Until
    // then it could still make room by closing one as idle, and the newcomer would be served
    // instead of refused.
    ASSERT_TRUE(test::pumpUntil([&] { return local.server().openConnections() == 8 && local.server().idleConnections() == 0; }));
    RawClient turnedAway(local.port());
    ASSERT_TRUE(turnedAway.waitForResponse());
    EXPECT_EQ(turnedAway.status(), 503);
    // One millisecond past both the head and the body bound of 5000, and far from the idle bound
    // of 60000, so the 408 answers below come from the request bounds.
    time.clock.advance(5001);
    for (auto& s : slow) {
        ASSERT_TRUE(s->waitForResponse());
        EXPECT_EQ(s->status(), 408);
        EXPECT_TRUE(s->waitForClose());
    }
    EXPECT_TRUE(served());

    // A kept-alive connection that sends nothing more is closed after the idle bound.
    RawClient lingering(local.port());
    lingering.send(httpRequest("GET", "/auth/v1/health", key));
    ASSERT_TRUE(lingering.waitForResponse());
    time.clock.advance(59000);
    // The condition is never true, so this just runs the event loop for the whole time given. If
    // the server closed the connection too early, the close would arrive here and isOpen would
    // show it.
    test::pumpUntil([] { return false; }, 50);
    EXPECT_TRUE(lingering.isOpen());
    // 59000 + 1001 = 60001, one millisecond past the idle bound; the step before stayed a second
    // short of it.
    time.clock.advance(1001);
    EXPECT_TRUE(lingering.waitForClose());
}

TEST(HostileRequests, SignInFloodsDoNotHoldUpOtherClients) {
    // Two workers face forty sign-ins, so the hashing cannot all run at once. A read that had to
    // queue behind it would be answered late.
    LocalServer local([](devserver::ServerConfig& c) { c.workerThreads = 2; });
    const QByteArray key = local.anonKey();
    BackendClient backend;
    // The account is made through the other client, yet its token must work on the local server
    // too, as the read below expects 200 there.
    const auto victim = backend.signUp("Flood");
    const QByteArray wrong = json({{"email", victim.email}, {"password", "not-the-password"}});
    std::vector<std::unique_ptr<RawClient>> flood;
    for (int i = 0; i < 40; ++i) {
        flood.push_back(std::make_unique<RawClient>(local.port()));
        flood.back()->send(httpRequest("POST", "/auth/v1/token?grant_type=password", key, wrong));
    }
    RawClient reader(local.port());
    reader.send(httpRequest("GET", "/rest/v1/profiles?select=id&id=eq." + victim.id.toUtf8(), key, {},
                            "Authorization: Bearer " + victim.accessToken.toUtf8() + "\r\n"));
    ASSERT_TRUE(reader.waitForResponse());
    EXPECT_EQ(reader.status(), 200);
    // The read was answered while hashing was still under way for the flood.
    int answered = 0;
    // status() is 0 until a response has arrived, so this counts the flood requests already
    // answered. Fewer than 40 proves that the reader overtook at least one of them; if all were
    // done, the test would have shown nothing about waiting.
    for (auto& f : flood) answered += f->status() != 0;
    EXPECT_LT(answered, 40);
    for (auto& f : flood) {
        // Each sign-in in the flood must still get its answer, the 400 of a wrong password, and
        // none may be dropped. The longer wait leaves time for forty hashes on two workers.
        ASSERT_TRUE(f->waitForResponse(60000));
        EXPECT_EQ(f->status(), 400);
    }
}

TEST(HostileRequests, SignInsCostOneHashWhetherTheAccountExistsOrNot) {
    LocalServer local;
    const QByteArray key = local.anonKey();
    BackendClient backend;
    const auto user = backend.signUp("Cost");
    struct Case {
        const char* name;
        QString email;
        QString password;
    };
    // The third case is the right password followed by a NUL and one more character, which a
    // comparison that stops at the NUL would accept. The fourth is 73 one-byte letters, one byte
    // over the limit.
    const QList<Case> cases{
        {"existing account, wrong password", user.email, "wrong-password"},
        {"unknown account", "nobody-" + newId() + "@velm.local", "wrong-password"},
        {"password with a NUL", user.email, user.password + QChar(0) + "x"},
        {"password over 72 bytes", user.email, QString(73, 'p')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter is static and keeps growing, so only the difference across a single request
        // means anything. No other sign-in may run between the two readings.
        const qint64 before = devserver::AuthService::passwordChecks();
        RawClient client(local.port());
        client.send(httpRequest("POST", "/auth/v1/token?grant_type=password", key,
                                json({{"email", c.email}, {"password", c.password}})));
        ASSERT_TRUE(client.waitForResponse());
        EXPECT_EQ(client.status(), 400);
        // Exactly one check in every case. With none for an unknown account, the faster answer
        // would tell a stranger which addresses are registered; with more than one, a single
        // request would cost the server extra work.
        EXPECT_EQ(devserver::AuthService::passwordChecks() - before, 1);
    }
}

TEST(HostileRequests, SignInsSignUpsAndRefreshesAreLimitedPerAddressAndPerAccount) {
    test::FakeClockScope time;
    // The account limit is half the address limit, so the number of answers before the 429 shows
    // which one took effect: 3 for the account, 6 for the address.
    LocalServer local([](devserver::ServerConfig& c) {
        c.rateLimitPerAddress = 6;
        c.rateLimitPerAccount = 3;
        c.rateLimitWindowSeconds = 300;
    });
    const QByteArray key = local.anonKey();
    // Opens a new connection for each request, so reconnecting must not reset the count. Returns
    // the status and the body parsed as an object, which is empty if the body is not JSON.
    auto post = [&](const QByteArray& target, const QJsonObject& body) {
        RawClient client(local.port());
        client.send(httpRequest("POST", target, key, json(body)));
        client.waitForResponse();
        return std::make_pair(client.status(), QJsonDocument::fromJson(client.body()).object());
    };
    const QByteArray signIn = "/auth/v1/token?grant_type=password";
    const QByteArray refresh = "/auth/v1/token?grant_type=refresh_token";
    struct Case {
        const char* name;
        QByteArray target;
        // Receives the number of the attempt, so a case can send a different account each time or
        // the same one again.
        std::function<QJsonObject(int)> body;
        int allowed;  // answers before the 429
    };
    const QString account = "victim-" + newId().left(8) + "@velm.local";
    // The first case repeats one address and meets the account limit at its fourth attempt. The
    // second uses a new account each time, so no account passes 1 and the seventh attempt meets
    // the address limit. The sign-ups lack an '@' and create no account, but they must count all
    // the same, as must refreshes with an unknown token.
    const QList<Case> cases{
        {"one account from one address", signIn, [&](int) { return QJsonObject{{"email", account}, {"password", "guess-1234"}}; }, 3},
        {"many accounts from one address", signIn,
         [&](int i) { return QJsonObject{{"email", QString("spray%1-%2@velm.local").arg(i).arg(newId().left(6))}, {"password", "guess-1234"}}; }, 6},
        {"sign-ups from one address", "/auth/v1/signup",
         [&](int i) { return QJsonObject{{"email", QString("no-at-sign-%1").arg(i)}, {"password", "secret123"}}; }, 6},
        {"refreshes from one address", refresh, [&](int) { return QJsonObject{{"refresh_token", "stolen"}}; }, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The attempts fail for reasons of their own; all that matters here is that none of them
        // is refused as one too many.
        for (int i = 0; i < c.allowed; ++i) EXPECT_NE(post(c.target, c.body(i)).first, 429) << i;
        const auto [status, refused] = post(c.target, c.body(c.allowed));
        EXPECT_EQ(status, 429);
        EXPECT_EQ(refused["code"].toInt(), 429);
        EXPECT_EQ(refused["error_code"].toString(), "over_request_rate_limit");
        EXPECT_FALSE(refused["msg"].toString().isEmpty());
        // The window passes and the client may try again.
        time.clock.advance(300 * 1000);
        EXPECT_NE(post(c.target, c.body(c.allowed + 1)).first, 429);
        // The retry above has itself been counted. All cases come from the same address, so
        // without a second full window the next case would start with part of its allowance used.
        time.clock.advance(300 * 1000);
    }
}

TEST(HostileAccounts, PasswordsAndAddressesWithControlsOrExcessLengthAreRefused) {
    BackendClient backend;
    // A fresh tag in each address keeps accounts left by earlier runs from turning a refusal or a
    // sign-up into a clash of names.
    const QString tag = newId().left(8);
    struct Case {
        const char* name;
        QString email;
        QString password;
        int status;
        QString errorCode;
        QString inMessage;
    };
    // The limit counts UTF-8 bytes and not characters: 36 umlauts take 2 bytes each, 72 in all,
    // and the added "x" makes 73 bytes from only 37 characters.
    const QList<Case> cases{
        {"NUL in the password", "nul" + tag + "@velm.local", QString("abc") + QChar(0) + "defgh", 400, "validation_failed", "control"},
        {"tab in the password", "tab" + tag + "@velm.local", "abc\tdefgh", 400, "validation_failed", "control"},
        {"NUL in the address", "nul" + tag + QChar(0) + "x@velm.local", "long-enough", 400, "validation_failed", "email"},
        {"73-byte password", "long" + tag + "@velm.local", QString(73, 'p'), 400, "validation_failed", "72"},
        {"72 bytes of umlauts and one more", "uml" + tag + "@velm.local", QString(36, QChar(0xe4)) + "x", 400, "validation_failed", "72"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto response = backend.send("POST", "/auth/v1/signup", json({{"email", c.email}, {"password", c.password}}));
        EXPECT_EQ(response.status, c.status) << response.body.toStdString();
        EXPECT_EQ(response.json["error_code"].toString(), c.errorCode);
        // The message must name what was wrong, the control character, the address or the limit of
        // 72, so that a refusal for another reason does not pass for the expected one.
        EXPECT_TRUE(response.json["msg"].toString().contains(c.inMessage, Qt::CaseInsensitive)) << response.body.toStdString();
    }
    // 72 bytes exactly are kept whole: the 72nd byte matters.
    const QString email = "edge" + tag + "@velm.local";
    // 71 letters and a "q" make 72 bytes. The sign-in below differs in the last byte alone, so it
    // would succeed if the server dropped that byte when hashing.
    const QString password = QString(71, 'p') + "q";
    ASSERT_EQ(backend.send("POST", "/auth/v1/signup", json({{"email", email}, {"password", password}})).status, 200);
    EXPECT_EQ(backend.send("POST", "/auth/v1/token?grant_type=password",
                           json({{"email", email}, {"password", QString(72, 'p')}})).status, 400);
    // A password cut at a NUL does not sign in as its prefix.
    const auto user = backend.signUp("Nul");
    EXPECT_EQ(backend.send("POST", "/auth/v1/token?grant_type=password",
                           json({{"email", user.email}, {"password", user.password + QChar(0) + "junk"}})).status, 400);
}

TEST(HostileAccounts, UsernamesAreTheLocalPartAndATakenNameIs422) {
    BackendClient backend;
    const QString tag = newId().left(8);
    const QString carol = "carol" + tag;
    struct Case {
        const char* name;
        QString email;
        QJsonValue username;
        int status;
        QString errorCode;
    };
    // The order matters. The first case asks for carol's name before anyone has it, so its refusal
    // comes from the mismatch with the local part "mallory" and not from the name being taken. The
    // last case needs the sign-up just before it: the name is then taken, whatever the case of its
    // letters or the domain after it.
    const QList<Case> cases{
        {"someone else's name in the metadata", "mallory" + tag + "@velm.local", carol, 422, "validation_failed"},
        {"metadata name of another type", "mallory" + tag + "@velm.local", 42, 422, "validation_failed"},
        {"zero-width space", "ca\u200brol" + tag + "@velm.local", QJsonValue(), 422, "validation_failed"},
        {"bidi mark", "\u202ecarol" + tag + "@velm.local", QJsonValue(), 422, "validation_failed"},
        {"too long for the users table", QString(31, 'n') + "@velm.local", QJsonValue(), 422, "validation_failed"},
        {"too short", "ab@velm.local", QJsonValue(), 422, "validation_failed"},
        {"the victim's own sign-up", carol + "@velm.local", carol, 200, ""},
        {"the taken name in another case and domain", carol.toUpper() + "@elsewhere.local", QJsonValue(), 422, "user_already_exists"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject body{{"email", c.email}, {"password", "long-enough-1"}};
        // A null value stands for a sign-up without metadata, and the name then has to come from
        // the address alone. The number 42 is sent as it is, to test a value of the wrong type.
        if (!c.username.isUndefined() && !c.username.isNull()) body["data"] = QJsonObject{{"username", c.username}};
        const auto response = backend.send("POST", "/auth/v1/signup", json(body));
        EXPECT_EQ(response.status, c.status) << response.body.toStdString();
        EXPECT_EQ(response.json["error_code"].toString(), c.errorCode);
    }
    const auto mallory = backend.signUp("Mal");
    const auto profile = backend.send("GET", "/rest/v1/profiles?select=username&username=eq." + carol, {}, {},
                                      mallory.accessToken);
    // Exactly one profile carries the name, so none of the refused sign-ups left a row behind.
    ASSERT_EQ(profile.json.toArray().size(), 1);
    EXPECT_EQ(profile.json[0]["username"].toString(), carol);

    // The rule is the schema's own, so it holds on a hosted project too.
    devserver::PgConnection owner(LocalServer::ownerConninfo());
    try {
        // Writes to the table as its owner, past the HTTP server, with "eve" in the address and
        // "dave" in the metadata. Only a rule inside the database can refuse this row.
        owner.exec("INSERT INTO auth.users (email, encrypted_password, raw_user_meta_data) VALUES ($1, 'x', $2::jsonb)",
                   {("eve" + tag + "@velm.local").toUtf8(), json({{"username", "dave" + tag}})});
        ADD_FAILURE() << "a mismatched username was stored";
    } catch (const devserver::PgError& e) {
        // 22023 is PostgreSQL's invalid_parameter_value. Checking the code keeps an unrelated
        // failure, such as a missing column, from passing as the refusal.
        EXPECT_EQ(e.sqlState, "22023");
    }
}

// A stranger signs up under a name that looks like a taken one, to pass for that user in
// search, friend requests and invitations: refused as a taken name, while a name that only
// differs in what it reads as is taken.
TEST(HostileAccounts, ANameThatLooksLikeATakenOneIsTaken) {
    BackendClient backend;
    const QString tag = newId().left(8);
    // The digit is part of the name so that the fullwidth and superscript forms of "2" can be
    // tried as well as letters.
    const QString fiona = "fiona2" + tag;
    ASSERT_EQ(backend.send("POST", "/auth/v1/signup", json({{"email", fiona + "@velm.local"}, {"password", "long-enough-1"}})).status,
              200);
    struct Case {
        const char* name;
        QString username;
        int status;
    };
    // Each refused name reads as "fiona2" plus the tag once its odd characters are replaced by the
    // plain ones they resemble. The last one, "fiona3", differs in a digit that a reader can see
    // and must be accepted; a rule that folded too much would fail there.
    const QList<Case> cases{
        {"a Cyrillic a", QString::fromUtf8("fion\u0430") + "2" + tag, 422},
        {"a Cyrillic i", QString::fromUtf8("f\u0456ona2") + tag, 422},
        {"a Greek omicron", QString::fromUtf8("fi\u03bfna2") + tag, 422},
        {"a Latin alpha", QString::fromUtf8("fion\u0251") + "2" + tag, 422},
        {"capitals with a Cyrillic O", QString::fromUtf8("FI\u041eNA2") + tag.toUpper(), 422},
        {"a Greek capital iota", QString::fromUtf8("F\u0399ONA2") + tag.toUpper(), 422},
        {"fullwidth letters", QString::fromUtf8("\uff46\uff49\uff4f\uff4e\uff41\uff12") + tag, 422},
        {"a ligature", QString::fromUtf8("\ufb01ona2") + tag, 422},
        {"a superscript two", QString::fromUtf8("fiona\u00b2") + tag, 422},
        {"another name", "fiona3" + tag, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QJsonObject body{{"email", c.username + "@velm.local"}, {"password", "long-enough-1"}};
        const auto response = backend.send("POST", "/auth/v1/signup", json(body));
        EXPECT_EQ(response.status, c.status) << response.body.toStdString();
        if (c.status == 422) {
            EXPECT_EQ(response.json["error_code"].toString(), "user_already_exists");
        }
        // Asked after the sign-up, so false is right for the accepted name too: the loop has just
        // taken it. For the others it shows that the availability check and the sign-up apply the
        // same likeness rule.
        const auto available = backend.send("POST", "/rest/v1/rpc/is_username_available", json({{"p_username", c.username}}));
        EXPECT_EQ(available.body, "false");
    }
    // The rule is the schema's own: a sign-up that does not pass the local server is refused too.
    devserver::PgConnection owner(LocalServer::ownerConninfo());
    try {
        // The address has another domain, so the address itself is new and just the name, with its
        // Greek omicron, can collide.
        owner.exec("INSERT INTO auth.users (email, encrypted_password) VALUES ($1, 'x')",
                   {QByteArray("fi\u03bfna2") + tag.toUtf8() + "@elsewhere.local"});
        ADD_FAILURE() << "a look-alike name was stored";
    } catch (const devserver::PgError& e) {
        // 23505 is PostgreSQL's unique_violation: the look-alike is refused as a duplicate and not
        // as a malformed name.
        EXPECT_EQ(e.sqlState, "23505");
    }
}

TEST(HostileTokens, TokensWithoutExpiryOrWithALooseSignatureAreRefused) {
    BackendClient backend;
    const auto user = backend.signUp("Tok");
    const qint64 now = core::clock().nowMs() / 1000;
    // Signed below with the backend's own secret, so the signature is good and the absent "exp" is
    // the only thing wrong with the token.
    const QJsonObject claims{{"sub", user.id}, {"role", "authenticated"}, {"iat", now}};
    QByteArray loose = user.accessToken.toUtf8();
    // The last of 43 characters carries 4 bits of the signature and 2 spare ones.
    static const QByteArray kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // A character stands for 6 bits, and flipping the lowest one touches only a spare bit: 'A' (0)
    // becomes 'B' (1). A lenient decoder gets the same 32 bytes from both and would accept a
    // second spelling of the token.
    loose.back() = kAlphabet[(kAlphabet.indexOf(loose.back()) ^ 1)];
    struct Case {
        const char* name;
        QString bearer;
    };
    const QList<Case> cases{
        {"signed without exp", QString::fromLatin1(devserver::signJwt(claims, backend.secret()))},
        {"last signature character changed", QString::fromLatin1(loose)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rest = backend.send("GET", "/rest/v1/profiles?select=id&id=eq." + user.id, {}, {}, c.bearer);
        // The two sides answer a bad token differently: the REST side with 401 and the auth side
        // with 403.
        EXPECT_EQ(rest.status, 401) << rest.body.toStdString();
        EXPECT_EQ(backend.send("GET", "/auth/v1/user", {}, {}, c.bearer).status, 403);
    }
    // The unchanged token still works, so the refusals above come from the changes made to it and
    // not from the account.
    EXPECT_EQ(backend.send("GET", "/auth/v1/user", {}, {}, user.accessToken).status, 200);
}

TEST(HostileTokens, AReusedRefreshTokenEndsTheWholeSession) {
    BackendClient backend;
    const auto owner = backend.signUp("Reuse");
    auto refresh = [&](const QString& token) {
        return backend.send("POST", "/auth/v1/token?grant_type=refresh_token", json({{"refresh_token", token}}));
    };
    // The thief uses the stolen token first and gets a chain of his own.
    const auto thief = refresh(owner.refreshToken);
    ASSERT_EQ(thief.status, 200);
    // The owner's use of the same token shows the theft: refused, and the session ends.
    const auto ownerTry = refresh(owner.refreshToken);
    EXPECT_EQ(ownerTry.status, 400);
    EXPECT_EQ(ownerTry.json["error_code"].toString(), "refresh_token_already_used");
    // The thief's second token has not been used before, so its refusal shows that the reuse ended
    // everything that grew from the session and not just the token presented twice.
    const auto thiefNext = refresh(thief.json["refresh_token"].toString());
    EXPECT_EQ(thiefNext.status, 400) << thiefNext.body.toStdString();
    // The access token has most of its hour left, so the server must look up the session and
    // cannot rely on signature and expiry alone.
    EXPECT_EQ(backend.send("GET", "/auth/v1/user", {}, {}, thief.json["access_token"].toString()).status, 403);
    // Other sessions of the account are untouched.
    const auto other = backend.send("POST", "/auth/v1/token?grant_type=password",
                                    json({{"email", owner.email}, {"password", owner.password}}));
    ASSERT_EQ(other.status, 200);
    EXPECT_EQ(refresh(other.json["refresh_token"].toString()).status, 200);
}

TEST(HostileTokens, LogoutRevokesByScopeAndAccessTokensLiveAnHour) {
    BackendClient backend;
    const auto user = backend.signUp("Logout");
    EXPECT_EQ(claimsOf(user.accessToken)["exp"].toInteger() - claimsOf(user.accessToken)["iat"].toInteger(), 3600);
    auto signIn = [&] {
        return backend.send("POST", "/auth/v1/token?grant_type=password",
                            json({{"email", user.email}, {"password", user.password}}));
    };
    auto refresh = [&](const test::BackendResponse& session) {
        return backend.send("POST", "/auth/v1/token?grant_type=refresh_token",
                            json({{"refresh_token", session.json["refresh_token"].toString()}}))
            .status;
    };
    // The flags say which of two sessions of the same account must survive a logout made by the
    // first of them.
    struct Case {
        const char* scope;
        bool callerKept;
        bool otherKept;
    };
    const QList<Case> cases{{"local", false, true}, {"others", true, false}, {"global", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scope);
        // Each round signs in twice anew, because the round before has ended one or both of its
        // sessions.
        const auto caller = signIn();
        const auto other = signIn();
        const auto out = backend.send("POST", QString("/auth/v1/logout?scope=") + c.scope, {}, {},
                                      caller.json["access_token"].toString());
        EXPECT_EQ(out.status, 204);
        // The caller is tested by access token and by refresh token, since a logout that revoked
        // only one of them would leave the session usable. The other session is tested by its
        // refresh token.
        EXPECT_EQ(backend.send("GET", "/auth/v1/user", {}, {}, caller.json["access_token"].toString()).status == 200,
                  c.callerKept);
        EXPECT_EQ(refresh(caller) == 200, c.callerKept);
        EXPECT_EQ(refresh(other) == 200, c.otherKept);
    }
}

TEST(HostileTokens, AnIdentityResetTrustsTheCallingSessionsOwnSignIn) {
    BackendClient backend;
    const auto owner = backend.signUp("Reset");
    const QString device = newId();
    // The device belongs to the owner, and both reset calls below name it, so the device cannot be
    // the reason for the refusal.
    ASSERT_EQ(backend.send("POST", "/rest/v1/account_devices",
                           json({{"device_id", device}, {"user_id", owner.id}, {"platform", "windows"}, {"origin", "bootstrap"}}),
                           {}, owner.accessToken).status, 201);
    // An old session, stolen: signed in an hour ago, its token still valid.
    const qint64 now = core::clock().nowMs() / 1000;
    QJsonObject claims = claimsOf(owner.accessToken);
    claims["iat"] = now;
    claims["exp"] = now + 600;
    claims["session_id"] = newId();
    // The token was issued now but its password sign-in lies 3600 seconds back. A check that read
    // "iat", or the account's latest sign-in, would take the session for a fresh one; only the
    // sign-in time in its own "amr" gives it away.
    claims["amr"] = QJsonArray{QJsonObject{{"method", "password"}, {"timestamp", now - 3600}}};
    const QString stolen = QString::fromLatin1(devserver::signJwt(claims, backend.secret()));
    // The owner signs in elsewhere just now.
    ASSERT_EQ(backend.send("POST", "/auth/v1/token?grant_type=password",
                           json({{"email", owner.email}, {"password", owner.password}})).status, 200);
    // Both calls send these same arguments, so the different outcome can come only from the
    // session behind the token.
    const QByteArray args = json({{"p_public_key", test::kPublishedTestKey}, {"p_device_id", device}, {"p_revoke_others", true}});
    const auto refused = backend.send("POST", "/rest/v1/rpc/reset_identity_key", args, {}, stolen);
    EXPECT_TRUE(refused.body.contains("velm_code=recent_reauth_required")) << refused.body.toStdString();
    const auto accepted = backend.send("POST", "/rest/v1/rpc/reset_identity_key", args, {}, owner.accessToken);
    EXPECT_EQ(accepted.status, 200) << accepted.body.toStdString();
}

TEST(HostileRows, OnlyTheCreatorJoinsFirstAndTimesAreTheServers) {
    BackendClient backend;
    const auto mallory = backend.signUp("Mallory");
    const auto victim = backend.signUp("Victim");
    // Rows come back only where the new row is readable before it exists: not so for a
    // first participant, whom the read policy does not know yet.
    auto post = [&](const QString& table, const QJsonValue& body) {
        // Sends an array as several rows in a single insert and an object as one row, always with
        // mallory's token.
        const QByteArray bytes = body.isArray() ? QJsonDocument(body.toArray()).toJson(QJsonDocument::Compact)
                                                : json(body.toObject());
        const QByteArray prefer = table == "participants" ? "return=minimal" : "return=representation";
        return backend.send("POST", "/rest/v1/" + table, bytes, {{"Prefer", prefer}}, mallory.accessToken);
    };
    const auto created = post("conversations", QJsonObject{{"is_group", true}, {"created_at", "2000-01-01T00:00:00Z"}});
    ASSERT_EQ(created.status, 201) << created.body.toStdString();
    const QString group = created.json[0]["id"].toString();
    // The row asks for a creation time in 2000. The insert succeeds, but the stored time must not
    // be the one the client sent.
    EXPECT_FALSE(created.json[0]["created_at"].toString().startsWith("2000")) << created.body.toStdString();
    const auto key = post("user_public_keys", QJsonObject{{"key_id", newId()}, {"user_id", mallory.id}, {"public_key", "BAAA"},
                                                          {"created_at", "2000-01-01T00:00:00Z"}});
    ASSERT_EQ(key.status, 201) << key.body.toStdString();
    EXPECT_FALSE(key.json[0]["created_at"].toString().startsWith("2000")) << key.body.toStdString();

    auto row = [&](const QString& user, const QString& role) {
        return QJsonObject{{"conversation_id", group}, {"user_id", user}, {"role", role}, {"invite_status", "accepted"}};
    };
    struct Case {
        const char* name;
        QJsonValue body;
    };
    // These run while the group has no participants yet, the moment when the creator's right to
    // join first could be stretched to cover someone else. In the second case one row would be
    // allowed alone, but the forbidden one beside it must sink the whole insert.
    const QList<Case> refusals{
        {"the victim as accepted admin", row(victim.id, "admin")},
        {"the victim beside myself", QJsonArray{row(mallory.id, "admin"), row(victim.id, "member")}},
        {"myself as a mere member", row(mallory.id, "member")},
        {"myself as invited by the victim", QJsonObject{{"conversation_id", group}, {"user_id", mallory.id}, {"role", "admin"}, {"invited_by", victim.id}}},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        const auto response = post("participants", c.body);
        EXPECT_EQ(response.status, 403) << response.body.toStdString();
    }
    QJsonObject own = row(mallory.id, "admin");
    // The row itself is the permitted one, the creator as admin, and carries a forged time. It
    // must be accepted with the time replaced, not refused.
    own["joined_at"] = "2000-01-01T00:00:00Z";
    const auto joined = post("participants", own);
    ASSERT_EQ(joined.status, 201) << joined.body.toStdString();
    const auto members = backend.send("GET", "/rest/v1/participants?select=user_id,joined_at&conversation_id=eq." + group,
                                      {}, {}, mallory.accessToken);
    // A single member shows that the refused inserts stored nothing, not even mallory's own row
    // from the mixed array.
    ASSERT_EQ(members.json.toArray().size(), 1) << members.body.toStdString();
    EXPECT_FALSE(members.json[0]["joined_at"].toString().startsWith("2000"));
    // Being admin by now does not help either: another user cannot be entered as already accepted.
    EXPECT_EQ(post("participants", row(victim.id, "member")).status, 403);

    // Key wraps cannot be sent to someone who is not in the group.
    const auto wraps = backend.send("POST", "/rest/v1/rpc/rotate_group_epoch_atomic",
                                    json({{"p_conversation_id", group}, {"p_epoch", 1}, {"p_creator_id", mallory.id},
                                          {"p_reason", "bootstrap"},
                                          {"p_wraps", QJsonArray{QJsonObject{{"target_user_id", mallory.id}, {"ciphertext", "c"}, {"iv", "i"}},
                                                                 QJsonObject{{"target_user_id", victim.id}, {"ciphertext", "c"}, {"iv", "i"}}}}}),
                                    {}, mallory.accessToken);
    // One of the two wraps is for a real member, yet the call must fail as a whole because of the
    // other.
    EXPECT_EQ(wraps.status / 100, 4) << wraps.body.toStdString();
    EXPECT_EQ(backend.send("GET", "/rest/v1/group_key_wraps?conversation_id=eq." + group, {}, {}, victim.accessToken)
                  .json.toArray().size(), 0);
}

TEST(HostileRows, FunctionsAreNotCallableByAnon) {
    BackendClient backend;
    const auto user = backend.signUp("Anon");
    // Sent without a bearer token, so the request runs as anon.
    const auto asked = backend.send("POST", "/rest/v1/rpc/is_conversation_participant",
                                    json({{"p_conversation_id", newId()}, {"p_user_id", user.id}}));
    EXPECT_EQ(asked.status, 401) << asked.body.toStdString();
    // 42501 is PostgreSQL's insufficient_privilege, so the refusal comes from the missing grant
    // and not from the function's own logic.
    EXPECT_EQ(asked.json["code"].toString(), "42501");

    // Every function of the schema, checked in the catalog: anon may call only the
    // username check (the test tables' own helpers aside).
    devserver::PgConnection owner(LocalServer::ownerConninfo());
    // PostgreSQL lets everyone execute a new function unless that is revoked, and
    // has_function_privilege counts such grants to PUBLIC. A function added without a revoke
    // therefore turns up here. The doubled backslash reaches LIKE as "\_", a literal underscore
    // and not a wildcard.
    const auto callable = owner.exec(
        "SELECT p.proname FROM pg_proc p WHERE p.pronamespace = 'public'::regnamespace"
        " AND has_function_privilege('anon', p.oid, 'EXECUTE') AND p.proname NOT LIKE 'devserver\\_test\\_%'"
        " ORDER BY 1");
    QStringList names;
    for (const auto& r : callable.rows) names.append(QString::fromUtf8(*r[0]));
    EXPECT_EQ(names, QStringList{"is_username_available"});
}

TEST(HostileRows, ProceduresThatActForTheCallerRefuseARequestWithoutAnAccount) {
    BackendClient backend;
    const auto user = backend.signUp("Caller");
    // A valid server token that names no account: the procedures may run, but for nobody.
    const qint64 now = core::clock().nowMs() / 1000;
    // The token is well signed and unexpired but has no "sub", so a procedure that asks who is
    // calling gets no account.
    const QString nobody = QString::fromLatin1(
        devserver::signJwt({{"role", "service_role"}, {"iat", now}, {"exp", now + 600}}, backend.secret()));
    struct Case {
        const char* procedure;
        QJsonObject args;
    };
    // The first entry names a real user as creator in its arguments. That must not stand in for
    // the missing caller: who acts is decided by the token and not by a parameter.
    const QList<Case> cases{
        {"rotate_group_epoch_atomic",
         {{"p_conversation_id", newId()}, {"p_epoch", 1}, {"p_creator_id", user.id}, {"p_reason", "bootstrap"},
          {"p_wraps", QJsonArray{QJsonObject{{"target_user_id", user.id}, {"ciphertext", "c"}, {"iv", "i"}}}}}},
        {"revoke_account_device", {{"p_device_id", newId()}}},
        {"claim_identity_key", {{"p_key_id", newId()}, {"p_device_id", newId()}}},
        {"reset_identity_key", {{"p_public_key", test::kPublishedTestKey}, {"p_device_id", newId()}, {"p_revoke_others", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.procedure);
        const auto response = backend.send("POST", QStringLiteral("/rest/v1/rpc/") + c.procedure, json(c.args), {}, nobody);
        EXPECT_EQ(response.status / 100, 4) << response.body.toStdString();
        EXPECT_EQ(response.json["code"].toString(), "42501");
        // The exact message, with the procedure's name in front, shows that the caller check
        // refused the request before a complaint about the made-up ids could.
        EXPECT_EQ(response.json["message"].toString(), QString::fromLatin1(c.procedure) + ": not signed in");
    }
    // The check itself is no endpoint, not even for a signed-in account.
    const auto direct = backend.send("POST", "/rest/v1/rpc/require_caller", json({{"p_procedure", "x"}}), {},
                                     user.accessToken);
    EXPECT_EQ(direct.status / 100, 4) << direct.body.toStdString();
    // The answer must not contain the caller's id, which would mean that the check had run and
    // returned its result.
    EXPECT_FALSE(direct.body.contains(user.id.toUtf8())) << direct.body.toStdString();
}

TEST(HostileDatabase, ABrokenConnectionIsReopenedOnceAndErrorsNameNoPaths) {
    // A name of its own for this server's connections lets the statement below end those and spare
    // the ones of other clients of the same database.
    const QString application = "velm_hostile_" + newId().left(8);
    LocalServer local([&](devserver::ServerConfig& c) { c.conninfo += " application_name=" + application.toUtf8(); });
    BackendClient backend;
    const auto user = backend.signUp("Broken");
    auto read = [&] {
        RawClient client(local.port());
        client.send(httpRequest("GET", "/rest/v1/profiles?select=id&id=eq." + user.id.toUtf8(), local.anonKey(), {},
                                "Authorization: Bearer " + user.accessToken.toUtf8() + "\r\n"));
        client.waitForResponse();
        return client.status();
    };
    // The reads before the cut make sure that the server has open connections to lose.
    ASSERT_EQ(read(), 200);
    ASSERT_EQ(read(), 200);
    // As after a restart of PostgreSQL: the server side of every connection is gone.
    devserver::PgConnection owner(LocalServer::ownerConninfo());
    const auto ended = owner.exec("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE application_name = $1",
                                  {application.toUtf8()});
    // At least one connection was really ended; otherwise the reads below would succeed without
    // testing anything.
    ASSERT_GE(ended.rows[0][0]->toInt(), 1);
    // The client must not notice the loss: each read, the first included, has to reopen a dead
    // connection within the request. Several reads in a row also reach connections that the first
    // did not use.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(read(), 200) << i;

    // libpq takes a host that begins with a slash as the directory of a Unix socket, so this fails
    // at once and needs no network.
    const QByteArray nowhere = "host=/nonexistent/velm-socket-dir dbname=postgres";
    devserver::PgConnection missing(nowhere);
    try {
        missing.ensureOpen();
        ADD_FAILURE() << "connected to nowhere";
    } catch (const devserver::PgError& e) {
        EXPECT_EQ(e.sqlState, "08006");
        // libpq's own message would name the socket path. The error passed on must leave it out,
        // so that details of the machine do not reach a client.
        EXPECT_FALSE(e.message.contains("/nonexistent")) << e.message.toStdString();
    }
}
