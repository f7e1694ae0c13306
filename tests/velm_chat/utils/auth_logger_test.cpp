#include "velm_chat/utils/auth_logger.h"

#include "supabase/errors.h"
#include "tests/support/fake_clock.h"
#include "tests/support/jwt_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/qt_printers.h"
#include "tests/support/temp_dir.h"
#include "velm_chat/utils/logger.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

using namespace velm;
using chat::AuthLogger;
using chat::AuthSessionSnapshot;

namespace {

// The fake clock's start, in seconds since the epoch (2025-03-01T10:00:00Z).
constexpr qint64 kNow = 1740823200;

QByteArray base64Url(const QByteArray& bytes) {
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QString jwtExpiringAt(qint64 exp) {
    return test::makeJwt({{"exp", exp}, {"sub", "0123456789abcdef"}, {"role", "authenticated"}, {"aal", "aal1"}});
}

const QString kFrame(42, QLatin1Char('='));

}  // namespace

class AuthLoggerTest : public ::testing::Test {
protected:
    void TearDown() override {
        AuthLogger::setSessionProvider(nullptr);
        AuthLogger::setConnectivityProvider(nullptr);
    }
    // The stored texts, checking that every line went in as an "AUTH" info line.
    QStringList trail() {
        QStringList texts;
        for (const auto& e : logs.entries()) {
            EXPECT_EQ(e.level, "INFO");
            EXPECT_EQ(e.tag, "AUTH");
            texts.append(e.text);
        }
        return texts;
    }
    static void withSession(std::optional<AuthSessionSnapshot> session) {
        AuthLogger::setSessionProvider([session] { return session; });
    }
    static void withConnectivity(QStringList kinds) {
        AuthLogger::setConnectivityProvider([kinds] { return kinds; });
    }

    test::FakeClockScope fake;
    test::TempDir dir;
    test::LogCapture logs;
};

TEST_F(AuthLoggerTest, TokenHashIsAOneWayFingerprint) {
    EXPECT_EQ(AuthLogger::tokenHash(std::nullopt), "null/short");
    EXPECT_EQ(AuthLogger::tokenHash(QString(11, 'a')), "null/short");

    const QStringList tokens = {
        "abcdefghijkl",
        "0123456789abcdef0123456789abcdef0123456789abcdef",
        jwtExpiringAt(kNow),
        "v1.refresh-token-with-some-length",
    };
    QStringList seen;
    for (const QString& token : tokens) {
        const QString fp = AuthLogger::tokenHash(token);
        EXPECT_TRUE(fp.startsWith("sha256:")) << fp.toStdString();
        EXPECT_EQ(fp.size(), 7 + 16);
        EXPECT_EQ(AuthLogger::tokenHash(token), fp);
        for (qsizetype i = 0; i + 8 <= token.size(); ++i) {
            EXPECT_FALSE(fp.contains(token.mid(i, 8))) << token.toStdString();
        }
        EXPECT_FALSE(seen.contains(fp));
        seen.append(fp);
    }
}

TEST_F(AuthLoggerTest, JwtInfoShowsClaimsAndTimeLeft) {
    struct Case {
        const char* name;
        QString token;
        QStringList lines;
        bool prefixOnly = false;  // failures: only the start of the single line is fixed
    };
    const QString tail = " sub=01234567... role=authenticated aal=aal1";
    const std::vector<Case> cases = {
        {"4 min 30 s ahead", jwtExpiringAt(kNow + 270),
         {"L: exp=2025-03-01 10:04:30.000Z (EXPIRING in 4min 30sec)" + tail}},
        {"5 min ahead", jwtExpiringAt(kNow + 300), {"L: exp=2025-03-01 10:05:00.000Z (valid for 5min)" + tail}},
        {"30 s past", jwtExpiringAt(kNow - 30), {"L: exp=2025-03-01 09:59:30.000Z (EXPIRED 0min ago)" + tail}},
        {"90 s past", jwtExpiringAt(kNow - 90), {"L: exp=2025-03-01 09:58:30.000Z (EXPIRED 1min ago)" + tail}},
        {"with iat", test::makeJwt({{"exp", kNow + 3600}, {"iat", kNow - 600}}),
         {"L: exp=2025-03-01 11:00:00.000Z (valid for 60min) sub=null... role=null aal=null",
          "L: issued=2025-03-01T09:50:00.000Z age=10min"}},
        {"two parts", "header.payload", {"L: Invalid JWT format (2 parts)"}},
        {"no exp", test::makeJwt({{"sub", "0123456789abcdef"}}), {"L: No exp claim in JWT"}},
        {"bad base64", "a.!!!!.c", {"L: Failed to parse JWT: "}, true},
        {"not JSON", "a." + QString::fromLatin1(base64Url("not json")) + ".c", {"L: Failed to parse JWT: "}, true},
        {"exp of the wrong type", test::makeJwt({{"exp", "soon"}}), {"L: Failed to parse JWT: "}, true},
    };
    for (const Case& c : cases) {
        logs.reset();
        AuthLogger::logJwtInfo(c.token, "L");
        const QStringList lines = trail();
        if (c.prefixOnly) {
            ASSERT_EQ(lines.size(), 1) << c.name;
            EXPECT_TRUE(lines[0].startsWith(c.lines[0])) << c.name << ": " << lines[0].toStdString();
        } else {
            EXPECT_EQ(lines, c.lines) << c.name;
        }
    }
}

TEST_F(AuthLoggerTest, SessionStateAndDiagnostics) {
    const QString access = jwtExpiringAt(kNow + 600);
    struct Case {
        const char* name;
        std::function<void()> setUp;
        std::function<void()> call;
        QStringList lines;
    };
    const std::vector<Case> cases = {
        {"dump without a session",
         [] {
             withSession(std::nullopt);
             withConnectivity({"wifi", "ethernet"});
         },
         [] { AuthLogger::dumpDiagnostics("refreshSession returned null"); },
         {"========== DIAGNOSTIC DUMP: refreshSession returned null ==========", "DIAG_SESSION: session=NULL user=NULL",
          "DIAG_NETWORK: connectivity=[wifi, ethernet]", "========== END DIAGNOSTIC DUMP =========="}},
        {"client not initialised", [] {}, [] { AuthLogger::logSessionState("S"); },
         {"S: ERROR reading session: the backend client is not initialised"}},
        {"session present",
         [access] { withSession(AuthSessionSnapshot{access, std::nullopt, "abcdefgh-1234", std::nullopt}); },
         [] { AuthLogger::logSessionState("S"); },
         {"S: session=PRESENT access=" + AuthLogger::tokenHash(access) + " refresh=null/short",
          "S: user=abcdefgh... email=none",
          "S: exp=2025-03-01 10:10:00.000Z (valid for 10min) sub=01234567... role=authenticated aal=aal1"}},
        {"user id too short",
         [access] { withSession(AuthSessionSnapshot{access, QString(20, 'r'), "abc", QString("a@b.c")}); },
         [] { AuthLogger::logSessionState("S"); },
         {"S: session=PRESENT access=" + AuthLogger::tokenHash(access) + " refresh=" +
              AuthLogger::tokenHash(QString(20, 'r')),
          "S: ERROR reading session: the user id is shorter than 8 characters"}},
        {"connectivity not initialised", [] {}, [] { AuthLogger::logNetworkState("N"); },
         {"N: ERROR checking connectivity: the connectivity service is not initialised"}},
        {"connectivity fails",
         [] { AuthLogger::setConnectivityProvider([]() -> QStringList { throw std::runtime_error("no bus"); }); },
         [] { AuthLogger::logNetworkState("N"); }, {"N: ERROR checking connectivity: no bus"}},
        {"signed out",
         [] {
             withSession(std::nullopt);
             withConnectivity({"none"});
         },
         [] { AuthLogger::logAuthEvent("signedOut", std::nullopt); },
         {"AUTH_EVENT: signedOut (session=null)", kFrame, "SIGNOUT_DETECTED: trigger=AuthChangeEvent.signedOut",
          "SIGNOUT_STATE: session=NULL user=NULL", "SIGNOUT_NETWORK: connectivity=[none]", kFrame}},
        {"token refreshed", [] {},
         [access] {
             AuthLogger::logAuthEvent("tokenRefreshed", AuthSessionSnapshot{access, std::nullopt, "abcdefgh", {}});
         },
         {"AUTH_EVENT: tokenRefreshed (session=present)",
          "TOKEN_REFRESHED: exp=2025-03-01 10:10:00.000Z (valid for 10min) sub=01234567... role=authenticated aal=aal1"}},
        {"signed in", [] {},
         [access] { AuthLogger::logAuthEvent("signedIn", AuthSessionSnapshot{access, std::nullopt, "abcdefgh", {}}); },
         {"AUTH_EVENT: signedIn (session=present)"}},
    };
    for (const Case& c : cases) {
        logs.reset();
        TearDown();
        c.setUp();
        c.call();
        EXPECT_EQ(trail(), c.lines) << c.name;
    }
}

TEST_F(AuthLoggerTest, OneLineEventsShowTokensOnlyAsFingerprints) {
    const QString oldToken = "old-refresh-token-0001";
    const QString newToken = "new-refresh-token-0002";
    AuthLogger::logSetSession(newToken, 7);
    AuthLogger::logLock("acquired", "main_setSupabaseSession");
    AuthLogger::logLifecycle("App resumed, _isInForeground=true");
    AuthLogger::logRefresh("resume", newToken, 8, oldToken, 7);
    AuthLogger::log("TOKEN_READ: access present");
    const QStringList lines = trail();
    EXPECT_EQ(lines, (QStringList{
                         "SET_SESSION: [main_setSupabaseSession] refresh=" + AuthLogger::tokenHash(newToken) +
                             " version=7 reason=\"Token version changed, syncing main isolate\"",
                         "SET_SESSION: WARNING - setSession() ALWAYS consumes the refresh token!",
                         "LOCK: acquired by main_setSupabaseSession",
                         "LIFECYCLE: App resumed, _isInForeground=true",
                         "REFRESH: [resume] OK old=" + AuthLogger::tokenHash(oldToken) + "(v7) -> new=" +
                             AuthLogger::tokenHash(newToken) + "(v8)",
                         "TOKEN_READ: access present",
                     }));
    for (const QString& line : lines) {
        EXPECT_FALSE(line.contains("refresh-token")) << line.toStdString();
    }
}

TEST_F(AuthLoggerTest, AuthTrailSurvivesTheNoiseFilter) {
    AuthLogger::log("TOKEN_READ: from the secure store");
    chat::Logger::info("TOKEN_READ: from the secure store (chat)");
    EXPECT_EQ(logs.summaries(), QStringList{"INFO AUTH TOKEN_READ: from the secure store"});
}

TEST_F(AuthLoggerTest, ErrorsKeepFiveStackLinesAndAuthDetail) {
    QStringList frames;
    for (int i = 1; i <= 7; ++i) frames.append(QStringLiteral("#%1 frame").arg(i));
    const supabase::AuthException authError("Invalid Refresh Token: Already Used", 400);
    AuthLogger::logError("refreshTokens/resume", authError.toString(), frames.join('\n'), &authError);
    AuthLogger::logError("session_recovery", "SocketFailure: gone", "#1 only");
    EXPECT_EQ(trail(), (QStringList{
                           "ERROR: [refreshTokens/resume] AuthError: Invalid Refresh Token: Already Used (status: 400)",
                           "ERROR_STACK: #1 frame\\n#2 frame\\n#3 frame\\n#4 frame\\n#5 frame",
                           "ERROR_DETAIL: AuthError statusCode=400 message=Invalid Refresh Token: Already Used",
                           "ERROR: [session_recovery] SocketFailure: gone",
                           "ERROR_STACK: #1 only",
                       }));
}
