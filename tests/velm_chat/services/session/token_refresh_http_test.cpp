/*
 * Runs the token refresh against a scripted HTTP server, so request and answer pass through the
 * real auth client and transport. AuthBackend joins transport, client and refresh backend, and
 * RefreshScope makes that backend and a store available to the static refresh service. The order
 * matters: the expired set is stored and the server's answer queued before the refresh starts. The
 * last test runs TokenRefreshChild in a second process on the same store file and checks that one
 * request serves both processes.
 */
#include "velm_chat/services/session/token_refresh_service.h"

#include "core/async.h"
#include "platform/app_folders.h"
#include "platform/file_secure_store.h"
#include "platform/secure_store.h"
#include "supabase/auth_client.h"
#include "tests/support/event_wait.h"
#include "tests/support/fake_clock.h"
#include "tests/support/scripted_server.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_chat/services/child_process.h"
#include "tests/velm_chat/services/io_runner.h"
#include "tests/support/jwt_fixture.h"
#include "tests/velm_chat/services/refresh_scope.h"
#include "velm_chat/services/session/auth_client_refresh_backend.h"
#include "velm_chat/services/session/secure_token_manager.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <iostream>

using namespace velm;
using chat::SecureTokenManager;
using chat::TokenRefreshService;
using Reply = test::ScriptedServer::Reply;
constexpr auto session = &Reply::session;

namespace {

constexpr const char* kRefresherRole = "VELM_TEST_REFRESHER";
constexpr const char* kRootVariable = "VELM_TEST_ROOT";
constexpr const char* kUrlVariable = "VELM_TEST_AUTH_URL";
constexpr const char* kStoreVariable = "VELM_TEST_STORE";
constexpr const char* kAnonKey = "anon-key";
constexpr const char* kTokenPath = "/auth/v1/token";

// The backend client's auth service over real HTTP, as the token refresh sees it.
struct AuthBackend {
    // Members are built in declaration order: the client needs the transport, and the backend is
    // given the client's address. Keep that order, and keep the object in place while a refresh
    // can still use the backend.
    AuthBackend(const QUrl& url, platform::SecureStore& store)
        : transport(std::make_shared<test::CountingTransport>(std::make_shared<supabase::QtHttpTransport>())),
          client(url, kAnonKey, transport, &store),
          backend(std::make_shared<chat::AuthClientRefreshBackend>(&client)) {}
    std::shared_ptr<test::CountingTransport> transport;
    supabase::AuthClient client;
    std::shared_ptr<chat::AuthClientRefreshBackend> backend;
};

// Runs in the child: one refresh against the parent's server and the shared store file.
TEST(TokenRefreshChild, Refresh) {
    // Without the role variable, as in an ordinary run of the suite, there is no parent server to
    // talk to, so the test skips.
    if (qEnvironmentVariableIsEmpty(kRefresherRole)) GTEST_SKIP() << "runs only as a child process";
    platform::RootedAppFolders folders(qEnvironmentVariable(kRootVariable));
    // Rooted at the parent's directory, so both processes resolve their application folders to the
    // same place.
    platform::AppFolders::install(&folders);
    platform::FileSecureStore store(qEnvironmentVariable(kStoreVariable));
    AuthBackend auth(QUrl(qEnvironmentVariable(kUrlVariable)), store);
    test::RefreshScope scope(store, auth.backend);
    const auto result = test::runTask(TokenRefreshService::refreshTokens("user-1", 2, "child"));
    // The parent searches the child's output for this text. The flags print as 1 or 0, so a
    // refresh made by the child itself reads "success=1 already=0".
    std::cout << "CHILD_RESULT success=" << result.success << " already=" << result.alreadyRefreshed << std::endl;
    platform::AppFolders::install(nullptr);
}

// A fake clock that starts at the given instant.
struct ClockAt {
    // Takes microseconds since the epoch. The clock is installed after the member is built and
    // uninstalled before it is destroyed, so the global pointer does not outlive it.
    explicit ClockAt(qint64 micros) : clock(micros) { core::Clock::install(&clock); }
    ~ClockAt() { core::Clock::install(nullptr); }
    test::FakeClock clock;
};

class TokenRefreshHttpTest : public ::testing::Test {
protected:
    chat::TokenRefreshResult refresh(test::FakeClock& clock) {
        // The HTTP exchange takes real time that the fake clock knows nothing about; the predicate
        // tells the runner while a request is still in flight.
        return test::runWithIo(TokenRefreshService::refreshTokens("user-1", 2, "http"), clock,
                               [this]() { return auth.transport->inFlight() > 0; });
    }
    // Leaves version 1 of the set with an access token that expired a minute ago. The last-refresh
    // stamp is removed because a fresh one would make the service skip the refresh as already
    // done. A failed ASSERT here leaves this helper, not the calling test.
    void seedExpired() {
        ASSERT_TRUE(test::runTask(SecureTokenManager::writeTokens(test::jwtExpiringIn(-60), "refresh-old-0001", "user-1")));
        test::runTask(store.remove(SecureTokenManager::kLastRefreshKey));
    }

    test::TempDir tmp;
    platform::InMemorySecureStore store;
    test::ScriptedServer server;
    // Needs the server's URL and the store, so both are declared above it; the scope below goes
    // first on destruction.
    AuthBackend auth{server.url(), store};
    test::RefreshScope scope{store, auth.backend};
};

TEST_F(TokenRefreshHttpTest, NoStoredTokensFailWithoutAnyHttpCall) {
    test::FakeClockScope fake;
    // An answer is ready, so a request made by mistake would be served and then show up in the
    // count below.
    server.expect("POST", kTokenPath, session("a", "r"));
    const auto result = refresh(fake.clock);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error, "No tokens found in secure storage");
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(TokenRefreshHttpTest, AnAlreadyUsedRefusalAdoptsTheNewerStoredVersion) {
    test::FakeClockScope fake;
    seedExpired();
    // The backend's own refusal of a spent token; half a second later another process
    // stores the next version.
    server.expect("POST", kTokenPath,
                  Reply::json(400, QJsonObject{{"code", 400},
                                               {"error_code", "refresh_token_already_used"},
                                               {"msg", "Invalid Refresh Token: Already Used"}}));
    // Armed on the fake clock before the refresh begins. The write raises the stored version from
    // 1 to 2, and that higher number is what lets the refused refresh adopt these tokens.
    core::TimerHandle other = core::clock().singleShot(500, []() {
        core::start(SecureTokenManager::writeTokens("other-access-token", "other-refresh-token", "user-1"), "other process");
    });
    const auto result = refresh(fake.clock);
    EXPECT_TRUE(result.success);
    EXPECT_TRUE(result.alreadyRefreshed);
    EXPECT_EQ(result.accessToken, "other-access-token");
    EXPECT_EQ(result.refreshToken, "other-refresh-token");

    // One request means the spent token was not sent a second time. ASSERT, since the first
    // element is read next.
    ASSERT_EQ(server.requests().size(), 1);
    const auto& request = server.requests()[0];
    EXPECT_EQ(request.rawQuery(), "grant_type=refresh_token");
    EXPECT_EQ(request.header("apikey"), kAnonKey);
    EXPECT_EQ(request.json().toObject().value("refresh_token").toString(), "refresh-old-0001");
}

TEST_F(TokenRefreshHttpTest, AnAnswerWithoutRefreshTokenKeepsTheOldOneUnderANewVersion) {
    test::FakeClockScope fake;
    seedExpired();
    const QString access = test::jwtExpiringIn(3600, "user-1");
    server.expect("POST", kTokenPath,
                  Reply::json(200, QJsonObject{{"access_token", access},
                                               {"token_type", "bearer"},
                                               {"expires_in", 3600},
                                               {"user", QJsonObject{{"id", "user-1"}}}}));
    const auto result = refresh(fake.clock);
    EXPECT_TRUE(result.success);
    EXPECT_FALSE(result.alreadyRefreshed);
    EXPECT_EQ(result.accessToken, access);
    EXPECT_EQ(result.refreshToken, "refresh-old-0001");
    const auto stored = test::runTask(SecureTokenManager::readTokens());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->refreshToken, "refresh-old-0001");
    // The seeding stored version 1; the refresh raises it to 2 although the refresh token is
    // unchanged.
    EXPECT_EQ(stored->version, 2);
}

TEST_F(TokenRefreshHttpTest, TwoProcessesRefreshingAtOnceMakeOneBackendRefresh) {
    // Both processes share a store file. This process's clock runs a little ahead of the
    // child's real one, so the child's refresh lies in its recent past.
    const QString storePath = tmp.folders()->applicationSupport() + "/secure_store.json";
    platform::FileSecureStore shared(storePath);
    AuthBackend mineAuth(server.url(), shared);
    // Must be in place before the set is written below, so that the static token manager writes to
    // the shared file and not to the fixture's in-memory store.
    test::RefreshScope sharedScope(shared, mineAuth.backend);
    // Milliseconds become microseconds, plus 15 seconds. This clock then stands still until
    // advanced: if the child refreshes 3 real seconds later, its stamp lies about 12 seconds back,
    // inside the 30-second window. A stamp ahead of this clock would not count as recent.
    ClockAt at(QDateTime::currentMSecsSinceEpoch() * 1000 + 15LL * 1000000);
    ASSERT_TRUE(test::runTask(SecureTokenManager::writeTokens(test::jwtExpiringIn(-60), "refresh-old-0001", "user-1")));
    test::runTask(shared.remove(SecureTokenManager::kLastRefreshKey));

    // A new access token that is itself near expiry: only the recent refresh may stop a second call.
    const QString childAccess = test::jwtWithPayload(
        R"({"sub":"user-1","exp":)" + QByteArray::number(QDateTime::currentSecsSinceEpoch() + 60) + "}");
    Reply held;
    held.hold = true;  // until both are under way
    server.expect("POST", kTokenPath, held);
    test::ChildProcess child("TokenRefreshChild.Refresh", kRefresherRole,
                             {{kRootVariable, tmp.path()}, {kUrlVariable, server.url().toString()}, {kStoreVariable, storePath}});
    // The child's request shows that its refresh is under way. Starting the parent's refresh
    // earlier could let the parent go first and swap the roles.
    ASSERT_TRUE(test::waitUntil([this]() { return server.requests().size() == 1; }, 30000)) << child.output().constData();

    test::PendingTask<chat::TokenRefreshResult> mine(TokenRefreshService::refreshTokens("user-1", 2, "parent"));
    at.clock.advance(300);
    EXPECT_FALSE(mine.done());  // waiting for the child's lock

    server.releaseHeld(session(childAccess, "refresh-new-0002"));
    // The answer leaves through this thread's events, so keep them flowing.
    ASSERT_TRUE(test::waitUntil([&child]() { return !child.running(); }, 30000));
    ASSERT_TRUE(child.waitForExit());
    EXPECT_TRUE(child.output().contains("CHILD_RESULT success=1 already=0")) << child.output().constData();

    // The parent's wait runs on its fake clock, which does not move by itself, so each poll
    // advances it by 10 ms until the task ends.
    ASSERT_TRUE(test::waitUntil(
        [&]() {
            at.clock.advance(10);
            return mine.done();
        },
        30000));
    const auto result = mine.value();
    EXPECT_TRUE(result.success);
    // The child's token has 60 seconds left, less than the 2-minute buffer, so its expiry alone
    // would call for another refresh.
    EXPECT_TRUE(result.alreadyRefreshed);
    EXPECT_EQ(result.accessToken, childAccess);
    EXPECT_EQ(result.refreshToken, "refresh-new-0002");
    EXPECT_EQ(server.requests().size(), 1);
}

}  // namespace
