/*
 * Checks the backend's auth routes over HTTP: sign-up, password sign-in, refresh, logout and the
 * refusal of bad tokens. Each test makes its own BackendClient and registers a fresh account, so
 * the tests share no account. Tokens come from the server's replies and are read back with
 * claimsOf, except in the last test, which signs its own with the backend's secret to control
 * expiry and signature.
 */
#include "backend/devserver/jwt.h"
#include "tests/backend/http/backend_client.h"

#include "core/clock.h"
#include "tests/support/json_text.h"
#include "tests/support/jwt_fixture.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace velm;
using test::BackendClient;
using test::json;
using test::claimsOf;

namespace {

}  // namespace

TEST(BackendAuth, SignUpSignInAndTokenShape) {
    BackendClient backend;
    auto user = backend.signUp("Shape");
    auto claims = claimsOf(user.accessToken);
    EXPECT_EQ(claims["sub"].toString(), user.id);
    EXPECT_EQ(claims["role"].toString(), "authenticated");
    EXPECT_EQ(claims["aal"].toString(), "aal1");
    // Both claims are in seconds, so the access token lives for one hour, the same 3600 that
    // expires_in reports at sign-in below.
    EXPECT_EQ(claims["exp"].toInteger() - claims["iat"].toInteger(), 3600);

    auto signIn = backend.send("POST", "/auth/v1/token?grant_type=password",
                               json({{"email", user.email}, {"password", user.password}}));
    ASSERT_EQ(signIn.status, 200) << signIn.body.toStdString();
    EXPECT_EQ(signIn.json["token_type"].toString(), "bearer");
    EXPECT_EQ(signIn.json["expires_in"].toInteger(), 3600);
    // The reply repeats the expiry outside the token; comparing it with the token's own exp claim
    // catches the two drifting apart.
    EXPECT_EQ(signIn.json["expires_at"].toInteger(), claimsOf(signIn.json["access_token"].toString())["exp"].toInteger());
    EXPECT_EQ(signIn.json["user"]["id"].toString(), user.id);
    EXPECT_EQ(signIn.json["user"]["user_metadata"]["username"].toString(), user.username);
    EXPECT_FALSE(signIn.json["refresh_token"].toString().isEmpty());

    // The two empty arguments are body and headers; the new access token goes last, as the bearer.
    auto me = backend.send("GET", "/auth/v1/user", {}, {}, signIn.json["access_token"].toString());
    ASSERT_EQ(me.status, 200);
    EXPECT_EQ(me.json["email"].toString(), user.email);

    auto health = backend.send("GET", "/auth/v1/health");
    EXPECT_EQ(health.status, 200);
}

TEST(BackendAuth, RefusesBadSignUpsAndSignIns) {
    BackendClient backend;
    auto taken = backend.signUp("Taken");
    struct Case {
        const char* name;
        const char* path;
        QJsonObject body;
        int status;
        QString errorCode;
    };
    // A wrong password and an unknown account must give the same status and code, so a caller
    // cannot tell from them which addresses are registered. In the upper-case username case the
    // address has another domain, so the clash has to come from the username and not from the
    // email. The password 12345 has five characters and is refused as weak, while the nine of
    // secret123 let the other sign-up cases fail for their own reason.
    const QList<Case> cases{
        {"wrong password", "/auth/v1/token?grant_type=password",
         {{"email", taken.email}, {"password", "not-the-password"}}, 400, "invalid_credentials"},
        {"unknown account", "/auth/v1/token?grant_type=password",
         {{"email", "nobody-here@velm.local"}, {"password", "whatever1"}}, 400, "invalid_credentials"},
        {"address taken", "/auth/v1/signup", {{"email", taken.email}, {"password", "secret123"}}, 422,
         "user_already_exists"},
        {"username taken in another case", "/auth/v1/signup",
         {{"email", taken.username.toUpper() + "@elsewhere.local"}, {"password", "secret123"},
          {"data", QJsonObject{{"username", taken.username.toUpper()}}}},
         422, "user_already_exists"},
        {"short password", "/auth/v1/signup", {{"email", "short@velm.local"}, {"password", "12345"}}, 422,
         "weak_password"},
        {"bad address", "/auth/v1/signup", {{"email", "no-at-sign"}, {"password", "secret123"}}, 400,
         "validation_failed"},
        {"unknown grant", "/auth/v1/token?grant_type=magic", {}, 400, "unsupported_grant_type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = backend.send("POST", c.path, json(c.body));
        EXPECT_EQ(response.status, c.status) << response.body.toStdString();
        EXPECT_EQ(response.json["error_code"].toString(), c.errorCode);
        EXPECT_FALSE(response.json["msg"].toString().isEmpty());
    }
}

TEST(BackendAuth, RefreshTokensAreSingleUseAndLogoutRevokesThem) {
    BackendClient backend;
    auto user = backend.signUp("Refresh");
    // Sends no bearer: the refresh token in the body is the sole proof of the session, so this
    // also works for tokens whose access token is of no interest.
    auto refresh = [&](const QString& token) {
        return backend.send("POST", "/auth/v1/token?grant_type=refresh_token", json({{"refresh_token", token}}));
    };
    auto first = refresh(user.refreshToken);
    ASSERT_EQ(first.status, 200) << first.body.toStdString();
    const QString next = first.json["refresh_token"].toString();
    // Each refresh hands out a new token; next is kept to see later what the reuse of the old one
    // does to it.
    EXPECT_NE(next, user.refreshToken);
    EXPECT_EQ(claimsOf(first.json["access_token"].toString())["sub"].toString(), user.id);

    // The first token was spent by the call above. Presenting it again is refused and also ends
    // the session, which is why this has to come after next was obtained.
    auto reused = refresh(user.refreshToken);
    EXPECT_EQ(reused.status, 400);
    EXPECT_TRUE(reused.json["msg"].toString().contains("already used")) << reused.body.toStdString();

    // A token the server does not know gets the same 400 as a spent one, so the message is what
    // tells the two apart.
    auto unknown = refresh("no-such-token");
    EXPECT_EQ(unknown.status, 400);
    EXPECT_FALSE(unknown.json["msg"].toString().contains("already used"));

    // The reuse ended the session: its newer token is gone too.
    EXPECT_EQ(refresh(next).status, 400);

    // The session from sign-up is over by now, so the logout half needs a new one from a password
    // sign-in.
    auto fresh = backend.send("POST", "/auth/v1/token?grant_type=password",
                              json({{"email", user.email}, {"password", user.password}}));
    auto second = refresh(fresh.json["refresh_token"].toString());
    ASSERT_EQ(second.status, 200);
    // Logout names the session by its access token; the refresh token issued along with it must
    // then fail although it was not used before.
    auto logout = backend.send("POST", "/auth/v1/logout", {}, {}, second.json["access_token"].toString());
    EXPECT_EQ(logout.status, 204);
    EXPECT_EQ(refresh(second.json["refresh_token"].toString()).status, 400);
}

TEST(BackendAuth, ExpiredForgedAndMissingKeysAreRefused) {
    BackendClient backend;
    auto user = backend.signUp("Expiry");
    const qint64 now = core::clock().nowMs() / 1000;
    // Issued two hours ago and expired one hour ago, by the clock read above. Since it is signed
    // with the real secret, expiry is the one thing wrong with it.
    QJsonObject claims{{"sub", user.id}, {"role", "authenticated"}, {"aal", "aal1"},
                       {"iat", now - 7200}, {"exp", now - 3600}};
    const QString expired = QString::fromLatin1(devserver::signJwt(claims, backend.secret()));
    // From here the claims are valid for another hour. The forged and the valid token carry the
    // same claims and differ only in the signing key.
    claims["exp"] = now + 3600;
    const QString forged = QString::fromLatin1(devserver::signJwt(claims, QByteArray(48, 'x')));
    const QString valid = QString::fromLatin1(devserver::signJwt(claims, backend.secret()));

    struct Case {
        const char* name;
        QString bearer;
        QList<QPair<QByteArray, QByteArray>> headers;
        int restStatus;
        QString restCode;
        int userStatus;
    };
    // The REST and auth routes refuse the same token with different statuses: 401 and 403 for an
    // expired or forged one. Without an API key both answer 401, even though the bearer is valid;
    // that case's header replaces the client's own apikey with an empty value.
    const QList<Case> cases{
        {"expired", expired, {}, 401, "PGRST303", 403},
        {"forged", forged, {}, 401, "PGRST301", 403},
        {"no api key", valid, {{"apikey", ""}}, 401, "PGRST301", 401},
        {"valid", valid, {}, 200, "", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto rest = backend.send("GET", "/rest/v1/profiles?select=id&id=eq." + user.id, {}, c.headers, c.bearer);
        EXPECT_EQ(rest.status, c.restStatus) << rest.body.toStdString();
        // An empty restCode marks the case that succeeds, whose answer holds no error to look at.
        if (!c.restCode.isEmpty()) {
            EXPECT_EQ(rest.json["code"].toString(), c.restCode);
        }
        EXPECT_EQ(backend.send("GET", "/auth/v1/user", {}, c.headers, c.bearer).status, c.userStatus);
    }
}
