#include "velm_chat/services/token_refresh_service.h"

#include "core/async.h"
#include "platform/app_folders.h"
#include "platform/file_secure_store.h"
#include "platform/secure_store.h"
#include "tests/support/fake_clock.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_chat/child_process.h"
#include "tests/velm_chat/http_token_refresh_backend.h"
#include "tests/velm_chat/io_runner.h"
#include "tests/velm_chat/jwt_fixture.h"
#include "tests/velm_chat/loopback_transport.h"
#include "tests/velm_chat/refresh_scope.h"
#include "tests/velm_chat/scripted_auth_server.h"
#include "velm_chat/services/secure_token_manager.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <iostream>

using namespace velm;
using chat::SecureTokenManager;
using chat::TokenRefreshService;

namespace {

constexpr const char* kRefresherRole = "VELM_TEST_REFRESHER";
constexpr const char* kRootVariable = "VELM_TEST_ROOT";
constexpr const char* kUrlVariable = "VELM_TEST_AUTH_URL";
constexpr const char* kStoreVariable = "VELM_TEST_STORE";
constexpr const char* kAnonKey = "anon-key";
constexpr const char* kTokenTarget = "/auth/v1/token?grant_type=refresh_token";

// The refresh grant's answer as the backend writes it.
QByteArray sessionBody(const QString& access, const QString& refresh) {
    return QJsonDocument(QJsonObject{{"access_token", access},
                                     {"token_type", "bearer"},
                                     {"expires_in", 3600},
                                     {"refresh_token", refresh},
                                     {"user", QJsonObject{{"id", "user-1"}}}})
        .toJson(QJsonDocument::Compact);
}

// Runs in the child: one refresh against the parent's server and the shared store file.
TEST(TokenRefreshChild, Refresh) {
    if (qEnvironmentVariableIsEmpty(kRefresherRole)) GTEST_SKIP() << "runs only as a child process";
    platform::RootedAppFolders folders(qEnvironmentVariable(kRootVariable));
    platform::AppFolders::install(&folders);
    platform::FileSecureStore store(qEnvironmentVariable(kStoreVariable));
    test::RefreshScope scope(store, std::make_shared<test::HttpTokenRefreshBackend>(std::make_shared<test::LoopbackTransport>(),
                                                                                  qEnvironmentVariable(kUrlVariable), kAnonKey));
    const auto result = test::runTask(TokenRefreshService::refreshTokens("user-1", 2, "child"));
    std::cout << "CHILD_RESULT success=" << result.success << " already=" << result.alreadyRefreshed << std::endl;
    platform::AppFolders::install(nullptr);
}

// A fake clock that starts at the given instant.
struct ClockAt {
    explicit ClockAt(qint64 micros) : clock(micros) { core::Clock::install(&clock); }
    ~ClockAt() { core::Clock::install(nullptr); }
    test::FakeClock clock;
};

class TokenRefreshHttpTest : public ::testing::Test {
protected:
    chat::TokenRefreshResult refresh(test::FakeClock& clock) {
        return test::runWithIo(TokenRefreshService::refreshTokens("user-1", 2, "http"), clock,
                               [this]() { return transport->inFlight() > 0; });
    }
    void seedExpired() {
        ASSERT_TRUE(test::runTask(SecureTokenManager::writeTokens(test::jwtExpiringIn(-60), "refresh-old-0001", "user-1")));
        test::runTask(store.remove(SecureTokenManager::kLastRefreshKey));
    }

    test::TempDir tmp;
    platform::InMemorySecureStore store;
    test::ScriptedAuthServer server;
    std::shared_ptr<test::LoopbackTransport> transport = std::make_shared<test::LoopbackTransport>();
    std::shared_ptr<test::HttpTokenRefreshBackend> backend =
        std::make_shared<test::HttpTokenRefreshBackend>(transport, server.url(), kAnonKey);
    test::RefreshScope scope{store, backend};
};

TEST_F(TokenRefreshHttpTest, NoStoredTokensFailWithoutAnyHttpCall) {
    test::FakeClockScope fake;
    server.handler = [](const auto&) { return test::ScriptedAuthServer::Reply{200, sessionBody("a", "r")}; };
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
    core::TimerHandle other;
    server.handler = [&other](const auto&) {
        other = core::clock().singleShot(500, []() {
            core::start(SecureTokenManager::writeTokens("other-access-token", "other-refresh-token", "user-1"), "other process");
        });
        return test::ScriptedAuthServer::Reply{
            400, R"({"code":400,"error_code":"refresh_token_already_used","msg":"Invalid Refresh Token: Already Used"})"};
    };
    const auto result = refresh(fake.clock);
    EXPECT_TRUE(result.success);
    EXPECT_TRUE(result.alreadyRefreshed);
    EXPECT_EQ(result.accessToken, "other-access-token");
    EXPECT_EQ(result.refreshToken, "other-refresh-token");

    ASSERT_EQ(server.requests().size(), 1);
    const auto& request = server.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, kTokenTarget);
    EXPECT_EQ(request.header("apikey"), kAnonKey);
    EXPECT_EQ(QJsonDocument::fromJson(request.body).object().value("refresh_token").toString(), "refresh-old-0001");
}

TEST_F(TokenRefreshHttpTest, TwoProcessesRefreshingAtOnceMakeOneBackendRefresh) {
    // Both processes share a store file. This process's clock runs a little ahead of the
    // child's real one, so the child's refresh lies in its recent past.
    const QString storePath = tmp.folders()->applicationSupport() + "/secure_store.json";
    platform::FileSecureStore shared(storePath);
    platform::SecureStore::install(&shared);
    ClockAt at(QDateTime::currentMSecsSinceEpoch() * 1000 + 15LL * 1000000);
    ASSERT_TRUE(test::runTask(SecureTokenManager::writeTokens(test::jwtExpiringIn(-60), "refresh-old-0001", "user-1")));
    test::runTask(shared.remove(SecureTokenManager::kLastRefreshKey));

    // A new access token that is itself near expiry: only the recent refresh may stop a second call.
    const QString childAccess = test::jwtWithPayload(
        R"({"sub":"user-1","exp":)" + QByteArray::number(QDateTime::currentSecsSinceEpoch() + 60) + "}");
    server.handler = [](const auto&) { return std::nullopt; };  // held until both are under way
    test::ChildProcess child("TokenRefreshChild.Refresh", kRefresherRole,
                             {{kRootVariable, tmp.path()}, {kUrlVariable, server.url()}, {kStoreVariable, storePath}});
    ASSERT_TRUE(test::waitForEvents([this]() { return server.requests().size() == 1; })) << child.output().constData();

    auto mine = test::startTask(TokenRefreshService::refreshTokens("user-1", 2, "parent"));
    at.clock.advance(300);
    EXPECT_FALSE(mine->done());  // waiting for the child's lock

    server.answer(0, {200, sessionBody(childAccess, "refresh-new-0002")});
    ASSERT_TRUE(child.waitForExit());
    EXPECT_TRUE(child.output().contains("CHILD_RESULT success=1 already=0")) << child.output().constData();

    ASSERT_TRUE(test::waitForEvents([&]() {
        at.clock.advance(10);
        return mine->done();
    }));
    ASSERT_TRUE(mine->value) << "the refresh threw";
    EXPECT_TRUE(mine->value->success);
    EXPECT_TRUE(mine->value->alreadyRefreshed);
    EXPECT_EQ(mine->value->accessToken, childAccess);
    EXPECT_EQ(mine->value->refreshToken, "refresh-new-0002");
    EXPECT_EQ(server.count(kTokenTarget), 1);
    platform::SecureStore::install(&store);
}

}  // namespace
