/*
 * Runs the account calls against a test server and a fake clock: sign-in, sign-up, refresh,
 * adopting tokens, sign-out, restoring and the health probe. A test queues a reply with
 * server.expect, runs the call to its end with runTask, and then compares what was sent with what
 * the client now holds. A session lives in three places that must agree: the client's current
 * session, the secure store and the events sent to listeners.
 */
#include "tests/support/backend_fixture.h"

#include "supabase/errors.h"

namespace velm::test {
namespace {

using supabase::AuthChangeEvent;
using supabase::AuthState;

class AuthTest : public BackendTest {
protected:
    // Connected in the constructor, before a test body runs, so the list starts with the first
    // sign-in's event.
    AuthTest() {
        QObject::connect(&client.auth(), &supabase::AuthClient::authStateChanged, &client,
                         [this](const AuthState& s) { events.append(s.event); });
    }

    // Seconds of the fake clock.
    qint64 now() const { return clockScope.clock.nowMs() / 1000; }

    // A full answer of the token endpoint. Its expiry is counted from the fake clock, one hour
    // ahead, so the session is fresh whatever the real time is.
    QJsonObject sessionAnswer(const QString& access, const QString& refresh) const {
        return {{"access_token", access}, {"refresh_token", refresh}, {"token_type", "bearer"}, {"expires_in", 3600},
                {"expires_at", now() + 3600},
                {"user", QJsonObject{{"id", "user-1"}, {"email", "ann@velm.test"}, {"user_metadata", QJsonObject{{"username", "ann"}}}}}};
    }

    // Reads the store directly, past the client's own copy. A missing entry gives an empty object,
    // which is how the sign-out test sees that the session was erased.
    QJsonObject stored() {
        const auto text = runTask(store.read(client.auth().storageKey()));
        return text ? QJsonDocument::fromJson(text->toUtf8()).object() : QJsonObject();
    }

    QList<AuthChangeEvent> events;
};

TEST_F(AuthTest, SignInSendsThePasswordGrantAndKeepsTheSessionInTheSecureStore) {
    server.expect("POST", "/auth/v1/token", Reply::json(200, sessionAnswer("acc-1", "ref-1")));
    // The quote and the ampersand in the password would break a body pasted together by hand. The
    // JSON comparison below shows they arrive unchanged.
    const auto response = runTask(client.auth().signInWithPassword("ann@velm.test", "pw\"&"));
    const auto& sent = lastRequest();
    EXPECT_EQ(sent.rawQuery(), "grant_type=password");
    EXPECT_EQ(sent.header("apikey"), "anon-key");
    EXPECT_EQ(sent.json(), (QJsonObject{{"email", "ann@velm.test"}, {"password", "pw\"&"}}));
    ASSERT_TRUE(response.session);
    EXPECT_EQ(response.user->id, QStringLiteral("user-1"));
    EXPECT_EQ(response.user->userMetadata.value("username").toString(), QStringLiteral("ann"));
    EXPECT_EQ(client.auth().currentSession()->accessToken, QStringLiteral("acc-1"));
    // InitializeRestoresTheStoredSession writes under this same literal key, so a change in how
    // the key is formed has to be made in both tests.
    EXPECT_EQ(client.auth().storageKey(), QStringLiteral("sb-127-auth-token"));
    EXPECT_EQ(stored().value("refresh_token").toString(), QStringLiteral("ref-1"));
    EXPECT_EQ(events, QList<AuthChangeEvent>{AuthChangeEvent::signedIn});

    // Every later call carries the session's token.
    server.expect("GET", "/rest/v1/t", Reply::json(200, QJsonArray()));
    runTask(client.from("t").execute());
    EXPECT_EQ(lastRequest().header("Authorization"), "Bearer acc-1");
    EXPECT_EQ(lastRequest().header("apikey"), "anon-key");
}

TEST_F(AuthTest, SignUpSendsTheMetadataAndMayAnswerWithoutASession) {
    struct Case {
        QJsonObject answer;
        bool session;
    };
    const QJsonObject user{{"id", "user-2"}, {"email", "bob@velm.test"}};
    // The first answer is a bare user, the second a session with the user inside; response.user is
    // filled from both. The client is shared by the two rounds, so the round without a session
    // must come first, while no session exists yet.
    for (const Case& c : {Case{user, false}, Case{sessionAnswer("acc-2", "ref-2"), true}}) {
        server.expect("POST", "/auth/v1/signup", Reply::json(200, c.answer));
        const auto response = runTask(client.auth().signUp("bob@velm.test", "pw", QJsonObject{{"username", "bob"}}));
        EXPECT_EQ(lastRequest().json(),
                  (QJsonObject{{"email", "bob@velm.test"}, {"password", "pw"}, {"data", QJsonObject{{"username", "bob"}}}}));
        EXPECT_TRUE(response.user);
        EXPECT_EQ(bool(response.session), c.session);
        EXPECT_EQ(bool(client.auth().currentSession()), c.session);
    }
}

TEST_F(AuthTest, RefusalsAreAuthErrorsAndKeepTheSession) {
    // Signs in first, so that there is a session for the refusals to leave alone.
    server.expect("POST", "/auth/v1/token", Reply::json(200, sessionAnswer("acc-1", "ref-1")));
    runTask(client.auth().signInWithPassword("ann@velm.test", "pw"));
    struct Case {
        QJsonObject body;
        QString needle;
    };
    // The first message says "Already Used", which does not match "already_used". That needle is
    // found only if toString() includes the error code; the second is found in the message.
    const Case cases[] = {
        {{{"error_code", "refresh_token_already_used"}, {"msg", "Invalid Refresh Token: Already Used"}}, "already_used"},
        {{{"error_code", "invalid_credentials"}, {"msg", "Invalid login credentials"}}, "Invalid login credentials"},
    };
    for (const Case& c : cases) {
        server.expect("POST", "/auth/v1/token", Reply::json(400, c.body));
        try {
            // Spends a token other than the session's own ref-1, so the check after the catch can
            // tell that the session was neither replaced nor cleared.
            runTask(client.auth().refreshSession("ref-0"));
            FAIL();
        } catch (const supabase::AuthException& e) {
            EXPECT_EQ(e.statusCode(), 400);
            EXPECT_TRUE(e.toString().contains(c.needle)) << e.what();
        }
        EXPECT_EQ(client.auth().currentSession()->refreshToken, QStringLiteral("ref-1"));
    }
    // An empty refresh token is an AuthException as well, so callers need only one catch.
    EXPECT_THROW(runTask(client.auth().refreshSession("")), supabase::AuthException);
}

TEST_F(AuthTest, RefreshSpendsTheGivenTokenAndReplacesTheSession) {
    server.expect("POST", "/auth/v1/token", Reply::json(200, sessionAnswer("acc-1", "ref-1")));
    runTask(client.auth().signInWithPassword("ann@velm.test", "pw"));
    QJsonObject answer = sessionAnswer("acc-2", "ref-2");
    answer.remove("user");  // the service may leave the user out: the token names it
    // A plain "acc-2" has no claims to read, so a real JWT takes its place and its sub becomes the
    // user's id.
    answer.insert("access_token", makeJwt({{"sub", "user-1"}, {"exp", now() + 3600}}));
    server.expect("POST", "/auth/v1/token", Reply::json(200, answer));
    // The argument differs from the session's ref-1, so the request body shows which of the two
    // was spent.
    const auto response = runTask(client.auth().refreshSession("stored-ref"));
    EXPECT_EQ(lastRequest().rawQuery(), "grant_type=refresh_token");
    EXPECT_EQ(lastRequest().json(), (QJsonObject{{"refresh_token", "stored-ref"}}));
    ASSERT_TRUE(response.session);
    EXPECT_EQ(response.session->refreshToken, QStringLiteral("ref-2"));
    EXPECT_EQ(client.auth().currentUser()->id, QStringLiteral("user-1"));
    EXPECT_EQ(stored().value("refresh_token").toString(), QStringLiteral("ref-2"));
    // A refresh has its own event, so listeners can tell it from a new sign-in.
    EXPECT_EQ(events, (QList<AuthChangeEvent>{AuthChangeEvent::signedIn, AuthChangeEvent::tokenRefreshed}));
}

TEST_F(AuthTest, SetSessionAdoptsValidTokensAndRenewsExpiredOnes) {
    // 600 seconds of life left: the pair is adopted as it is and the user is read from the token's
    // claims, with no request to the server.
    const QString valid = makeJwt({{"sub", "user-9"}, {"exp", now() + 600}, {"email", "z@velm.test"}});
    const auto adopted = runTask(client.auth().setSession(valid, "ref-9"));
    EXPECT_TRUE(server.requests().isEmpty());
    EXPECT_EQ(adopted.user->id, QStringLiteral("user-9"));
    EXPECT_EQ(client.auth().currentSession()->refreshToken, QStringLiteral("ref-9"));
    EXPECT_EQ(stored().value("access_token").toString(), valid);

    // One second past its end, so the refresh token given along with it is spent and the server's
    // new pair becomes the session.
    const QString expired = makeJwt({{"sub", "user-9"}, {"exp", now() - 1}});
    server.expect("POST", "/auth/v1/token", Reply::json(200, sessionAnswer("acc-10", "ref-10")));
    runTask(client.auth().setSession(expired, "ref-9"));
    EXPECT_EQ(lastRequest().json(), (QJsonObject{{"refresh_token", "ref-9"}}));
    EXPECT_EQ(client.auth().currentSession()->accessToken, QStringLiteral("acc-10"));
    EXPECT_THROW(runTask(client.auth().setSession("not-a-jwt", "r")), supabase::AuthException);
}

// A server that fails the logout still leaves this device signed out: the failure is
// thrown only after the session here is gone.
TEST_F(AuthTest, SignOutEndsThisSessionAndForgetsIt) {
    struct Case {
        Reply answer;
        bool throws;
    };
    // 401 counts as success: a token the server no longer accepts has nothing left to end. 500 and
    // 503 are reported to the caller.
    const Case cases[] = {
        {Reply::empty(204), false},
        {Reply::json(401, QJsonObject{{"msg", "invalid JWT"}}), false},
        {Reply::json(500, QJsonObject{{"msg", "down"}}), true},
        {Reply::json(503, QJsonObject{{"msg", "unavailable"}}), true},
    };
    for (const Case& c : cases) {
        // Each round signs in again, because the round before ended the session.
        server.expect("POST", "/auth/v1/token", Reply::json(200, sessionAnswer("acc-1", "ref-1")));
        runTask(client.auth().signInWithPassword("ann@velm.test", "pw"));
        server.expect("POST", "/auth/v1/logout", c.answer);
        if (!c.throws) runTask(client.auth().signOut());
        else EXPECT_THROW(runTask(client.auth().signOut()), supabase::AuthException);
        // From here on the checks are the same for rounds that threw and rounds that did not. The
        // logout request still carries the old token, so it must be built before the session is
        // dropped.
        EXPECT_EQ(lastRequest().rawQuery(), "scope=local");
        EXPECT_EQ(lastRequest().header("Authorization"), "Bearer acc-1");
        EXPECT_FALSE(client.auth().currentSession().has_value());
        EXPECT_TRUE(stored().isEmpty());
        EXPECT_EQ(events.last(), AuthChangeEvent::signedOut);
    }
}

TEST_F(AuthTest, InitializeRestoresTheStoredSession) {
    struct Case {
        std::optional<QString> stored;
        bool session;
    };
    const QString good = QString::fromUtf8(QJsonDocument(sessionAnswer("acc-s", "ref-s")).toJson());
    // Nothing stored and unreadable JSON end alike: initialize() does not throw and there is no
    // session.
    for (const Case& c : {Case{std::nullopt, false}, Case{good, true}, Case{QStringLiteral("{broken"), false}}) {
        // A store and a client of their own for each round, so no session carries over. The store
        // is declared first because the client holds a pointer to it and must be destroyed before
        // it.
        platform::InMemorySecureStore fresh;
        if (c.stored) runTask(fresh.write("sb-127-auth-token", *c.stored));
        supabase::AuthClient auth(server.url(), "anon-key", client.transport(), &fresh);
        std::optional<AuthState> seen;
        // Connected before initialize(), which sends the event while it runs.
        QObject::connect(&auth, &supabase::AuthClient::authStateChanged, [&](const AuthState& s) { seen = s; });
        runTask(auth.initialize());
        // The initial event comes even without a session, so a listener waiting for it is not left
        // hanging.
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->event, AuthChangeEvent::initialSession);
        EXPECT_EQ(seen->session.has_value(), c.session);
        EXPECT_EQ(auth.lastState()->session.has_value(), c.session);
    }
}

TEST_F(AuthTest, HealthProbeAnswersAnyStatus) {
    // A 503 is returned as a status and not thrown, unlike the refusals of the other calls.
    for (int status : {200, 503}) {
        server.expect("GET", "/auth/v1/health", Reply::json(status, QJsonObject()));
        EXPECT_EQ(runTask(client.auth().health()).status, status);
        EXPECT_EQ(lastRequest().header("apikey"), "anon-key");
    }
}

}  // namespace
}  // namespace velm::test
