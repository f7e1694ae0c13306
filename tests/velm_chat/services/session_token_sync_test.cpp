/*
 * Checks that session changes in the auth client reach the stored token set. The client talks to a
 * scripted server; SessionTokenSync follows its sign-in, renewal and sign-out and writes or clears
 * the set through SecureTokenManager. Those writes finish separately from the client call, so
 * settled() must be awaited before the store is read.
 */
#include "velm_chat/services/session_token_sync.h"

#include "platform/secure_store.h"
#include "supabase/auth_client.h"
#include "tests/support/scripted_server.h"
#include "tests/support/task_runner.h"
#include "tests/support/jwt_fixture.h"
#include "velm_chat/services/secure_token_manager.h"

#include <QJsonObject>

#include <gtest/gtest.h>

using namespace velm;
using chat::SecureTokenManager;
using Reply = test::ScriptedServer::Reply;

namespace {

Reply session(const QString& access, const QString& refresh) {
    return Reply::json(200, QJsonObject{{"access_token", access},
                                        {"token_type", "bearer"},
                                        {"expires_in", 3600},
                                        {"refresh_token", refresh},
                                        {"user", QJsonObject{{"id", "user-1"}}}});
}

class SessionTokenSyncTest : public ::testing::Test {
protected:
    // SecureTokenManager's static functions take no store, so it is installed globally, and
    // uninstalled before the member is destroyed.
    SessionTokenSyncTest() { platform::SecureStore::install(&store); }
    ~SessionTokenSyncTest() override { platform::SecureStore::install(nullptr); }

    platform::InMemorySecureStore store;
    test::ScriptedServer server;
    // Uses the server's URL and the store, and the sync below takes its address, so the
    // declaration order has to stay.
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
    // The first write to an empty store gets version 1.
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

    server.expect("POST", "/auth/v1/token", session(test::jwtExpiringIn(3600, "user-1"), "refresh-0002"));
    {
        // While this guard lives, the sync leaves the client's renewal out of the set; it must
        // cover the whole refresh call.
        const chat::SessionTokenSync::OwnRefresh own;
        test::runTask(client.refreshSession("refresh-0001"));
    }
    test::runTask(sync.settled());
    // The client now holds refresh-0002, but the set keeps the token from sign-in.
    EXPECT_EQ(test::runTask(SecureTokenManager::readTokens())->refreshToken, "refresh-0001");

    server.expect("POST", "/auth/v1/token", session(test::jwtExpiringIn(3600, "user-1"), "refresh-0003"));
    test::runTask(client.refreshSession("refresh-0002"));
    test::runTask(sync.settled());
    const auto stored = test::runTask(SecureTokenManager::readTokens());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->refreshToken, "refresh-0003");
    // Sign-in wrote version 1 and this renewal version 2; the renewal under the guard used up no
    // number.
    EXPECT_EQ(stored->version, 2);
}

}  // namespace
