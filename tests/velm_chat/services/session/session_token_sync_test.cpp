#include "velm_chat/services/session/session_token_sync.h"

#include "platform/secure_store.h"
#include "supabase/auth_client.h"
#include "tests/support/event_wait.h"
#include "tests/support/fake_clock.h"
#include "tests/support/jwt_fixture.h"
#include "tests/support/scripted_server.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_chat/services/io_runner.h"
#include "tests/velm_chat/services/refresh_scope.h"
#include "velm_chat/services/session/auth_client_refresh_backend.h"
#include "velm_chat/services/session/secure_token_manager.h"
#include "velm_chat/services/session/token_refresh_service.h"

#include <QJsonObject>

#include <gtest/gtest.h>

using namespace velm;
using chat::SecureTokenManager;
using Reply = test::ScriptedServer::Reply;
constexpr auto session = &Reply::session;

namespace {

class SessionTokenSyncTest : public ::testing::Test {
protected:
    SessionTokenSyncTest() { platform::SecureStore::install(&store); }
    ~SessionTokenSyncTest() override { platform::SecureStore::install(nullptr); }

    platform::InMemorySecureStore store;
    test::ScriptedServer server;
    supabase::AuthClient client{server.url(), "anon-key", std::make_shared<supabase::QtHttpTransport>(), &store};
    chat::SessionTokenSync sync{&client};
};

TEST_F(SessionTokenSyncTest, SignInWritesTheSetAndSignOutClearsIt) {
    const QString access = test::jwtExpiringIn(3600, "user-1");
    server.expect("POST", "/auth/v1/token", session(access, "refresh-0001"));
    test::runTask(client.signInWithPassword("a@example.org", "a-long-password"));
    test::runTask(sync.settled());

    const auto stored = test::runTask(SecureTokenManager::readTokens());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->accessToken, access);
    EXPECT_EQ(stored->refreshToken, "refresh-0001");
    EXPECT_EQ(stored->userId, "user-1");
    EXPECT_EQ(stored->version, 1);

    server.expect("POST", "/auth/v1/logout", Reply::empty());
    test::runTask(client.signOut());
    test::runTask(sync.settled());
    EXPECT_FALSE(test::runTask(SecureTokenManager::hasTokens()));
    EXPECT_EQ(test::runTask(SecureTokenManager::getCurrentVersion()), 0);
}

// A renewal the client makes by itself (adopting an expired session) reaches the set; the
// token refresh's own renewal is left to it.
TEST_F(SessionTokenSyncTest, OnlyARenewalOutsideTheTokenRefreshIsWritten) {
    server.expect("POST", "/auth/v1/token", session(test::jwtExpiringIn(3600, "user-1"), "refresh-0001"));
    test::runTask(client.signInWithPassword("a@example.org", "a-long-password"));
    test::runTask(sync.settled());

    const QString renewed = test::jwtExpiringIn(3600, "user-1");
    server.expect("POST", "/auth/v1/token", session(renewed, "refresh-0002"));
    {
        chat::SessionTokenSync::OwnRefresh own(&client);
        test::runTask(client.refreshSession("refresh-0001"));
        own.claim(renewed, "refresh-0002");
    }
    test::runTask(sync.settled());
    EXPECT_EQ(test::runTask(SecureTokenManager::readTokens())->refreshToken, "refresh-0001");

    server.expect("POST", "/auth/v1/token", session(test::jwtExpiringIn(3600, "user-1"), "refresh-0003"));
    test::runTask(client.refreshSession("refresh-0002"));
    test::runTask(sync.settled());
    const auto stored = test::runTask(SecureTokenManager::readTokens());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->refreshToken, "refresh-0003");
    EXPECT_EQ(stored->version, 2);
}

// An account signed in before the sync existed: the client restores its saved session at
// start-up and the sync fills the empty set from it, whether the sync was made before the
// restore (the initialSession event) or after it (the client's current session).
TEST(SessionTokenSyncRestore, ARestoredSessionFillsAMissingSet) {
    test::TempDir tmp;
    platform::InMemorySecureStore store;
    platform::SecureStore::install(&store);
    test::ScriptedServer server;
    const QString access = test::jwtExpiringIn(3600, "user-1");
    {
        supabase::AuthClient earlier(server.url(), "anon-key", std::make_shared<supabase::QtHttpTransport>(), &store);
        server.expect("POST", "/auth/v1/token", session(access, "refresh-0001"));
        test::runTask(earlier.signInWithPassword("a@example.org", "a-long-password"));
    }
    ASSERT_FALSE(test::runTask(SecureTokenManager::hasTokens()));

    for (const bool syncFirst : {true, false}) {
        SCOPED_TRACE(syncFirst ? "sync made before the restore" : "sync made after the restore");
        test::runTask(SecureTokenManager::clearTokens());
        supabase::AuthClient client(server.url(), "anon-key", std::make_shared<supabase::QtHttpTransport>(), &store);
        std::unique_ptr<chat::SessionTokenSync> sync;
        if (syncFirst) sync = std::make_unique<chat::SessionTokenSync>(&client);
        test::runTask(client.initialize());
        if (!syncFirst) sync = std::make_unique<chat::SessionTokenSync>(&client);
        test::runTask(sync->settled());

        const auto stored = test::runTask(SecureTokenManager::readTokens());
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->accessToken, access);
        EXPECT_EQ(stored->refreshToken, "refresh-0001");
        EXPECT_EQ(stored->userId, "user-1");
        EXPECT_EQ(stored->version, 1);
    }
    EXPECT_TRUE(server.unexpected().isEmpty());
    platform::SecureStore::install(nullptr);
}

// The set already holds a renewal newer than the restored session (another process
// refreshed): it stays. A set older than the session, or of another account, is replaced.
TEST(SessionTokenSyncRestore, OnlyALaggingSetIsReplaced) {
    test::TempDir tmp;
    test::FakeClockScope fake;
    platform::InMemorySecureStore store;
    platform::SecureStore::install(&store);
    test::ScriptedServer server;
    const QString access = test::jwtExpiringIn(3600, "user-1");
    {
        supabase::AuthClient earlier(server.url(), "anon-key", std::make_shared<supabase::QtHttpTransport>(), &store);
        server.expect("POST", "/auth/v1/token", session(access, "refresh-0001"));
        test::runTask(earlier.signInWithPassword("a@example.org", "a-long-password"));
    }
    auto restoreWith = [&](const QString& setAccess, const QString& setRefresh, const QString& setUser) {
        test::runTask(SecureTokenManager::clearTokens());
        EXPECT_TRUE(test::runTask(SecureTokenManager::writeTokens(setAccess, setRefresh, setUser)));
        supabase::AuthClient client(server.url(), "anon-key", std::make_shared<supabase::QtHttpTransport>(), &store);
        chat::SessionTokenSync sync(&client);
        test::runTask(client.initialize(), &fake.clock);
        test::runTask(sync.settled(), &fake.clock);
        return *test::runTask(SecureTokenManager::readTokens());
    };

    const QString newer = test::jwtExpiringIn(7200, "user-1");
    auto kept = restoreWith(newer, "refresh-0009", "user-1");
    EXPECT_EQ(kept.refreshToken, "refresh-0009");
    EXPECT_EQ(kept.version, 1);

    auto replaced = restoreWith(test::jwtExpiringIn(600, "user-1"), "refresh-0000", "user-1");
    EXPECT_EQ(replaced.accessToken, access);
    EXPECT_EQ(replaced.refreshToken, "refresh-0001");
    EXPECT_EQ(replaced.version, 2);

    auto otherAccount = restoreWith(newer, "refresh-of-user-2", "user-2");
    EXPECT_EQ(otherAccount.refreshToken, "refresh-0001");
    EXPECT_EQ(otherAccount.userId, "user-1");
    EXPECT_EQ(otherAccount.version, 2);
    platform::SecureStore::install(nullptr);
}

// The token refresh and the client side by side on one thread, over HTTP.
class SessionTokenSyncRefreshTest : public ::testing::Test {
protected:
    SessionTokenSyncRefreshTest() {
        server.expect("POST", "/auth/v1/token", session(test::jwtExpiringIn(60, "user-1"), "refresh-0001"));
        test::runTask(client.signInWithPassword("a@example.org", "a-long-password"));
        test::runTask(sync.settled());
        fake.clock.advance(120 * 1000);  // the access token has expired, the sign-in is not recent
    }
    ~SessionTokenSyncRefreshTest() override { EXPECT_TRUE(server.unexpected().isEmpty()); }

    // Runs the task, letting the fake clock stand while HTTP is under way.
    template <typename T>
    T run(test::PendingTask<T>& pending) {
        QElapsedTimer bound;
        bound.start();
        while (!pending.done() && bound.elapsed() < 30000) {
            if (transport->inFlight() > 0) {
                test::waitForEvents(20);
            } else {
                fake.clock.advance(10);
            }
        }
        return pending.value();
    }
    static std::function<bool(const test::ScriptedServer::Request&)> spending(const QString& refresh) {
        return [refresh](const test::ScriptedServer::Request& r) {
            return r.json().toObject().value("refresh_token").toString() == refresh;
        };
    }

    test::TempDir tmp;
    test::FakeClockScope fake;
    platform::InMemorySecureStore store;
    test::ScriptedServer server;
    std::shared_ptr<test::CountingTransport> transport =
        std::make_shared<test::CountingTransport>(std::make_shared<supabase::QtHttpTransport>());
    supabase::AuthClient client{server.url(), "anon-key", transport, &store};
    chat::SessionTokenSync sync{&client};
    test::RefreshScope scope{store, std::make_shared<chat::AuthClientRefreshBackend>(&client)};
};

// The refresh's own renewal is stored once, by the refresh: the sync does not write it again.
TEST_F(SessionTokenSyncRefreshTest, TheRefreshsOwnRenewalIsStoredOnce) {
    const QString renewed = test::jwtExpiringIn(3600, "user-1");
    server.expect("POST", "/auth/v1/token", session(renewed, "refresh-0002"), spending("refresh-0001"));
    test::PendingTask<chat::TokenRefreshResult> refresh(chat::TokenRefreshService::refreshTokens("user-1"));
    const auto result = run(refresh);
    test::runTask(sync.settled());
    ASSERT_TRUE(result.success) << result.error.toStdString();
    EXPECT_FALSE(result.alreadyRefreshed);
    const auto stored = test::runTask(SecureTokenManager::readTokens());
    EXPECT_EQ(stored->refreshToken, "refresh-0002");
    EXPECT_EQ(stored->version, 2);
}

// A set stored while the refresh's call is under way (a sign-in, outside the lock): the
// refresh's write still raises the version past it, so that readers comparing versions see
// the refresh's tokens as new.
TEST_F(SessionTokenSyncRefreshTest, ASetStoredDuringTheRefreshCallIsFollowedByAHigherVersion) {
    test::ScriptedServer::Reply held;
    held.hold = true;
    server.expect("POST", "/auth/v1/token", held, spending("refresh-0001"));
    test::PendingTask<chat::TokenRefreshResult> refresh(chat::TokenRefreshService::refreshTokens("user-1"));
    ASSERT_TRUE(test::waitUntil([this]() { return server.requests().size() == 2; }));  // the sign-in, the held refresh
    ASSERT_TRUE(test::runTask(SecureTokenManager::writeTokens(test::jwtExpiringIn(3600, "user-1"), "refresh-0201", "user-1")));
    EXPECT_EQ(test::runTask(SecureTokenManager::getCurrentVersion()), 2);

    server.releaseHeld(session(test::jwtExpiringIn(3600, "user-1"), "refresh-0002"));
    const auto result = run(refresh);
    ASSERT_TRUE(result.success) << result.error.toStdString();
    const auto stored = test::runTask(SecureTokenManager::readTokens());
    EXPECT_EQ(stored->refreshToken, "refresh-0002");
    EXPECT_EQ(stored->version, 3);
}

// While the refresh's call is under way, the client renews by itself (it adopts an expired
// session and spends that session's refresh token); then the refresh's call is refused.
// The client's renewal is not the refresh's: it reaches the set, and the set ends in step
// with the client. A thread-wide marker dropped it, leaving the set on a token the client
// no longer holds.
TEST_F(SessionTokenSyncRefreshTest, ARenewalOfTheClientDuringTheRefreshCallReachesTheSet) {
    test::ScriptedServer::Reply held;
    held.hold = true;
    server.expect("POST", "/auth/v1/token", held, spending("refresh-0001"));
    const QString adopted = test::jwtExpiringIn(3600, "user-1");
    server.expect("POST", "/auth/v1/token", session(adopted, "refresh-0102"), spending("refresh-0101"));
    // Should the refresh retry with what is stored then, it spends the client's token.
    server.expect("POST", "/auth/v1/token", session(test::jwtExpiringIn(3601, "user-1"), "refresh-0103"),
                  spending("refresh-0102"));

    test::PendingTask<chat::TokenRefreshResult> refresh(chat::TokenRefreshService::refreshTokens("user-1"));
    ASSERT_TRUE(test::waitUntil([this]() { return server.requests().size() == 2; }));  // the sign-in, the held refresh
    test::runTask(client.setSession(test::jwtExpiringIn(-60, "user-1"), "refresh-0101"));
    EXPECT_EQ(client.currentSession()->refreshToken, "refresh-0102");

    server.releaseHeld(Reply::json(400, QJsonObject{{"code", 400},
                                                    {"error_code", "refresh_token_already_used"},
                                                    {"msg", "Invalid Refresh Token: Already Used"}}));
    const auto result = run(refresh);
    test::runTask(sync.settled());
    EXPECT_TRUE(result.success) << result.error.toStdString();

    const auto stored = test::runTask(SecureTokenManager::readTokens());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->accessToken, client.currentSession()->accessToken);
    EXPECT_EQ(stored->refreshToken, client.currentSession()->refreshToken);
    EXPECT_EQ(result.refreshToken, client.currentSession()->refreshToken);
    QStringList spent;
    for (const auto& r : server.requests()) spent << r.json().toObject().value("refresh_token").toString();
    EXPECT_EQ(spent.count("refresh-0001"), 1) << spent.join(", ").toStdString();
}

}  // namespace
