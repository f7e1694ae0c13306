/*
 * Checks the refresh service's decisions with a scripted backend, an in-memory store and a fake
 * clock, without any network. A test seeds the store, queues Answers in the backend and calls
 * refresh(); the service reads the set, asks the backend if a refresh is due and writes the new
 * set. The result, the backend's recorded calls and the stored version then show which path was
 * taken. Table-driven tests share one store and backend across their cases, so state must be
 * reseeded between them.
 */
#include "velm_chat/services/session/token_refresh_service.h"

#include "core/async.h"
#include "platform/secure_store.h"
#include "supabase/errors.h"
#include "tests/support/fake_clock.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/support/qt_printers.h"
#include "tests/support/jwt_fixture.h"
#include "tests/velm_chat/services/refresh_scope.h"
#include "velm_chat/services/session/secure_token_manager.h"
#include "velm_chat/services/session/token_refresh_backend.h"

#include <gtest/gtest.h>

using namespace velm;
using chat::SecureTokenManager;
using chat::TokenRefreshBackend;
using chat::TokenRefreshService;
using test::runTask;

namespace {

using Answer = std::function<QCoro::Task<std::optional<TokenRefreshBackend::RefreshedSession>>(QString)>;

// Plays the backend from a script and records the refresh tokens it was sent, so tests can tell
// how often the service called and with what.
class FakeRefreshBackend final : public TokenRefreshBackend {
public:
    std::optional<CurrentSession> currentSession() const override { return std::nullopt; }
    QCoro::Task<std::optional<RefreshedSession>> refreshSession(QString refreshToken) override {
        calls << refreshToken;
        // The call is already recorded, so the first one uses index 0. Past the end, value() falls
        // back to the last answer: with one answer queued, call 2 gets it again. With none queued,
        // the empty function throws when called. The Answer is invoked through a temporary copy,
        // so a coroutine lambda must not touch its captures after it first suspends.
        return answers.value(calls.size() - 1, answers.isEmpty() ? Answer() : answers.back())(refreshToken);
    }
    QList<Answer> answers;  // one per call; the last one repeats
    QStringList calls;
};

Answer answering(QString access, std::optional<QString> refresh) {
    return [access, refresh](QString) -> QCoro::Task<std::optional<TokenRefreshBackend::RefreshedSession>> {
        co_return TokenRefreshBackend::RefreshedSession{access, refresh};
    };
}

// The backend answers normally but has no session to give; the service reports that as an auth
// error.
Answer withoutSession() {
    return [](QString) -> QCoro::Task<std::optional<TokenRefreshBackend::RefreshedSession>> { co_return std::nullopt; };
}

// Keeps the concrete exception type, so what is thrown is exactly what a handler for that type
// catches.
template <typename E>
Answer refusing(E error) {
    return [error](QString) -> QCoro::Task<std::optional<TokenRefreshBackend::RefreshedSession>> {
        throw error;
        // Never reached, but the keyword makes the lambda a coroutine: the exception is then
        // stored in the task and surfaces when it is awaited, not at the call.
        co_return std::nullopt;
    };
}

class TokenRefreshServiceTest : public ::testing::Test {
protected:
    // Stores a session whose access token expires `secondsLeft` from now and whose last
    // refresh lies `lastRefreshAgo` seconds back (negative: ahead), or is absent.
    void seed(qint64 secondsLeft, std::optional<qint64> lastRefreshAgo = std::nullopt, int version = 3) {
        // Cases in a loop share the store; without clearing, an earlier case's last-refresh stamp
        // would survive into a case that wants none.
        runTask(SecureTokenManager::clearTokens());
        // Keys are written one by one because writeTokens would set the version and the stamp
        // itself.
        put(SecureTokenManager::kAccessTokenKey, test::jwtExpiringIn(secondsLeft));
        put(SecureTokenManager::kRefreshTokenKey, "refresh-old-0001");
        put(SecureTokenManager::kTokenVersionKey, QString::number(version));
        if (lastRefreshAgo) {
            // The sign is turned round: 10 gives a stamp 10 seconds back, -3600 one an hour ahead.
            put(SecureTokenManager::kLastRefreshKey, core::DateTime::now().addSeconds(-*lastRefreshAgo).toIso8601String());
        }
    }
    void put(const char* key, const QString& value) { runTask(store.write(key, value)); }
    chat::TokenRefreshResult refresh(int bufferMinutes = 2) {
        // Given the fake clock, so polling pauses and the timeout pass in fake time.
        return runTask(TokenRefreshService::refreshTokens("user-1", bufferMinutes, "test"), &fake.clock);
    }
    // Dereferences without a check, so call it only while a set is stored.
    chat::SecureTokenData stored() { return *runTask(SecureTokenManager::readTokens()); }

    test::TempDir tmp;
    test::FakeClockScope fake;
    platform::InMemorySecureStore store;
    std::shared_ptr<FakeRefreshBackend> backend = std::make_shared<FakeRefreshBackend>();
    test::RefreshScope scope{store, backend};
};

TEST_F(TokenRefreshServiceTest, SkipsOnlyForARecentPastRefreshOrATokenStillValid) {
    struct Case {
        const char* name;
        std::optional<qint64> lastRefreshAgo;
        qint64 secondsLeft;
        int bufferMinutes;
        bool refreshes;
    };
    // A stamp counts as recent below 30 seconds, so 29 skips and 30 refreshes. A stamp ahead of
    // now is ignored and the expiry decides. An hour left is less than a buffer of 180 minutes,
    // hence a refresh, but more than one of 2 minutes.
    const Case cases[] = {
        {"refreshed 10 s ago", 10, -60, 2, false},
        {"refreshed 29 s ago", 29, -60, 2, false},
        {"refreshed 30 s ago", 30, -60, 2, true},
        {"last refresh an hour ahead", -3600, -60, 2, true},
        {"last refresh a second ahead", -1, -60, 2, true},
        {"ahead but the token is valid", -3600, 3600, 2, false},
        {"an hour left, buffer 180", std::nullopt, 3600, 180, true},
        {"an hour left, buffer 2", std::nullopt, 3600, 2, false},
    };
    // A zone that is never at UTC: if the stored stamp were read back in the wrong zone, "10 s
    // ago" would be off by an hour or more and the case would fail.
    test::ScopedTimeZone berlin("Europe/Berlin");
    backend->answers = {answering(test::jwtExpiringIn(3600), "refresh-new-0002")};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend->calls.clear();
        seed(c.secondsLeft, c.lastRefreshAgo);
        const auto before = stored();
        const auto result = refresh(c.bufferMinutes);
        EXPECT_TRUE(result.success);
        EXPECT_TRUE(result.error.isEmpty());
        // A skip still counts as success and returns the stored tokens; this flag is what tells it
        // from a real refresh.
        EXPECT_EQ(result.alreadyRefreshed, !c.refreshes);
        EXPECT_EQ(backend->calls.size(), c.refreshes ? 1 : 0);
        const auto after = stored();
        EXPECT_EQ(result.accessToken, after.accessToken);
        EXPECT_EQ(result.refreshToken, after.refreshToken);
        // Seeded at 3, the version becomes 4 after a refresh and stays 3 after a skip.
        EXPECT_EQ(after.version, before.version + (c.refreshes ? 1 : 0));
        if (c.refreshes) {
            EXPECT_EQ(backend->calls.value(0), "refresh-old-0001");
            EXPECT_EQ(after.refreshToken, "refresh-new-0002");
            // The seed stores no user ID, so this one was written by the refresh.
            EXPECT_EQ(after.userId, "user-1");
        }
    }
}

TEST_F(TokenRefreshServiceTest, AnAnswerWithoutRefreshTokenKeepsTheOldOneUnderANewVersion) {
    seed(-60);
    const QString access = test::jwtExpiringIn(3600);
    backend->answers = {answering(access, std::nullopt)};
    const auto result = refresh();
    EXPECT_TRUE(result.success);
    EXPECT_FALSE(result.alreadyRefreshed);
    EXPECT_EQ(result.accessToken, access);
    EXPECT_EQ(result.refreshToken, "refresh-old-0001");
    const auto after = stored();
    EXPECT_EQ(after.accessToken, access);
    EXPECT_EQ(after.refreshToken, "refresh-old-0001");
    EXPECT_EQ(after.version, 4);
}

TEST_F(TokenRefreshServiceTest, NoStoredTokensFailWithoutCallingTheBackend) {
    const auto result = refresh();
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error, "No tokens found in secure storage");
    EXPECT_TRUE(backend->calls.isEmpty());
}

TEST_F(TokenRefreshServiceTest, FailuresBecomeResultsAndLeaveTheStoredTokens) {
    struct Case {
        const char* name;
        Answer answer;
        QString error;
    };
    const Case cases[] = {
        {"refused", refusing(supabase::AuthException("Invalid Refresh Token: Revoked", 400, "refresh_token_not_found")),
         "AuthError: Invalid Refresh Token: Revoked (status: 400, code: refresh_token_not_found)"},
        {"offline", refusing(supabase::SocketException("Connection refused")), "SocketFailure: Connection refused"},
        {"no session", withoutSession(), "AuthError: Auth session missing! (status: 400)"},
        {"no answer",
         [](QString) -> QCoro::Task<std::optional<TokenRefreshBackend::RefreshedSession>> {
             // Sleeps for 60 seconds, well past the 10-second limit, so the timeout ends the
             // refresh first.
             co_await core::sleep(60000);
             co_return std::nullopt;
         },
         "TimeoutFailure: Token refresh timed out after 10 seconds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seed(-60);
        // The recorded calls are not cleared here, so later cases ask for an index past this
        // one-element list and get its last, and only, answer.
        backend->answers = {c.answer};
        const auto before = stored();
        const auto result = refresh();
        EXPECT_FALSE(result.success);
        EXPECT_FALSE(result.alreadyRefreshed);
        EXPECT_TRUE(result.accessToken.isEmpty() && result.refreshToken.isEmpty());
        EXPECT_EQ(result.error, c.error);
        // An unchanged version and refresh token leave the next attempt with the same starting
        // point.
        EXPECT_EQ(stored().version, before.version);
        EXPECT_EQ(stored().refreshToken, before.refreshToken);
    }
}

TEST_F(TokenRefreshServiceTest, AStoreThatCannotSaveIsAFailure) {
    seed(-60);
    backend->answers = {[this](QString) -> QCoro::Task<std::optional<TokenRefreshBackend::RefreshedSession>> {
        // Switched on inside the answer, after the service has read the set. Failing from the
        // start would test the read instead of the save.
        store.setFailing(true);
        co_return TokenRefreshBackend::RefreshedSession{"new-access-token", "new-refresh-token"};
    }};
    const auto result = refresh();
    store.setFailing(false);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error, "Exception: Failed to save refreshed tokens");
}

TEST_F(TokenRefreshServiceTest, ASpentRefreshTokenWaitsForTheOtherProcessThenRetriesOnce) {
    struct Case {
        const char* name;
        Answer refusal;
        bool otherWrites;  // another process stores the next version while polling
        bool retrySucceeds;
        bool success;
        bool alreadyRefreshed;
        int calls;
    };
    // Three forms of the same refusal: message and code, code alone, and a plain exception with
    // lower-case text and no code. All three must be recognised as a spent token.
    const auto used = refusing(supabase::AuthException("Invalid Refresh Token: Already Used", 400, "refresh_token_already_used"));
    const auto usedByCode = refusing(supabase::AuthException("Invalid Refresh Token", 400, "refresh_token_already_used"));
    const auto usedLower = refusing(std::runtime_error("refresh token already used"));
    // One call means the other process's version was adopted; two mean none appeared while polling
    // and the token was sent once more. The last two rows differ in whether that retry is
    // answered.
    const Case cases[] = {
        {"adopts the newer version", used, true, false, true, true, 1},
        {"adopts it, code only", usedByCode, true, false, true, true, 1},
        {"adopts it, plain text", usedLower, true, false, true, true, 1},
        {"retry succeeds", used, false, true, true, false, 2},
        {"retry fails", used, false, false, false, false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seed(-60);
        backend->calls.clear();
        // Declared outside the lambda, so the handle lives until the refresh has returned.
        core::TimerHandle other;
        const Answer refuse = c.refusal;
        // The first entry answers the original call, the second the retry.
        backend->answers = {
            [&, refuse](QString token) -> QCoro::Task<std::optional<TokenRefreshBackend::RefreshedSession>> {
                if (c.otherWrites) {
                    // Timed from the backend call, so the write lands 500 ms after the refusal,
                    // while the service is polling for a newer version.
                    other = core::clock().singleShot(500, []() {
                        core::start(SecureTokenManager::writeTokens("other-access-token", "other-refresh-token", "user-1"),
                                    "other process");
                    });
                }
                co_return co_await refuse(token);
            },
            c.retrySucceeds ? answering("retry-access-token", "retry-refresh-token") : refuse,
        };
        const auto result = refresh();
        EXPECT_EQ(result.success, c.success);
        EXPECT_EQ(result.alreadyRefreshed, c.alreadyRefreshed);
        EXPECT_EQ(backend->calls.size(), c.calls);
        if (c.otherWrites) {
            EXPECT_EQ(result.accessToken, "other-access-token");
            EXPECT_EQ(result.refreshToken, "other-refresh-token");
        } else if (c.retrySucceeds) {
            EXPECT_EQ(result.refreshToken, "retry-refresh-token");
            EXPECT_EQ(stored().refreshToken, "retry-refresh-token");
        } else {
            // The service's own message replaces the backend's refusal once the retry has failed
            // too.
            EXPECT_EQ(result.error, "Refresh token already used and retry failed");
        }
    }
}

}  // namespace
