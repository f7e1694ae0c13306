#include "velm_chat/services/session/token_refresh_service.h"

#include "platform/indexed_secure_store.h"
#include "supabase/auth_client.h"
#include "tests/support/counting_secure_store.h"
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
#include "velm_chat/services/session/session_token_sync.h"

#include <QJsonObject>

#include <gtest/gtest.h>

using namespace velm;
using chat::SecureTokenManager;
using chat::TokenRefreshService;
using Reply = test::ScriptedServer::Reply;
constexpr auto session = &Reply::session;

namespace {

// What one refresh costs the secure store, counted where the calls arrive: a client signed
// in with the session sync installed, its access token expired, one refresh.
class TokenRefreshCallsTest : public ::testing::Test {
protected:
    struct Cost {
        test::CountingSecureStore::Counts counts;
        QStringList calls;
    };
    Cost signInAndRefresh(platform::SecureStore& store, test::CountingSecureStore& counted) {
        auto transport = std::make_shared<test::CountingTransport>(std::make_shared<supabase::QtHttpTransport>());
        supabase::AuthClient client(server.url(), "anon-key", transport, &store);
        chat::SessionTokenSync sync(&client);
        test::RefreshScope scope(store, std::make_shared<chat::AuthClientRefreshBackend>(&client));
        server.expect("POST", "/auth/v1/token", session(test::jwtExpiringIn(60, "user-1"), "refresh-0001"));
        test::runTask(client.signInWithPassword("a@example.org", "a-long-password"));
        test::runTask(sync.settled());
        fake.clock.advance(120 * 1000);

        server.expect("POST", "/auth/v1/token", session(test::jwtExpiringIn(3600, "user-1"), "refresh-0002"));
        counted.resetCounts();
        const auto result = test::runWithIo(TokenRefreshService::refreshTokens("user-1", 2, "count"), fake.clock,
                                            [&]() { return transport->inFlight() > 0; });
        test::runTask(sync.settled());
        const Cost cost{counted.counts(), counted.calls()};
        EXPECT_TRUE(result.success) << result.error.toStdString();
        EXPECT_FALSE(result.alreadyRefreshed);
        EXPECT_EQ(test::runTask(SecureTokenManager::readTokens())->refreshToken, "refresh-0002");
        return cost;
    }

    test::TempDir tmp;
    test::FakeClockScope fake;
    test::ScriptedServer server;
};

// The stored set is read once (five entries); the client stores its own session; the
// version is read again just before the write (a sign-in may have stored a set during the
// network call, and the version must rise on every write); the new set is written (five
// entries) and both tokens are read back. Before, the write also read the refresh token
// again and the version was read once more for the log: 16 calls.
TEST_F(TokenRefreshCallsTest, OneRefreshReadsTheSetOnceWritesItOnceAndVerifiesBothTokens) {
    test::CountingSecureStore store;
    const Cost cost = signInAndRefresh(store, store);
    const QString clientKey = supabase::AuthClient::storageKeyFor(server.url());
    EXPECT_EQ(cost.calls, (QStringList{
                                 "read secure_access_token", "read secure_refresh_token", "read secure_user_id",
                                 "read secure_token_version", "read secure_last_refresh",
                                 "write " + clientKey,
                                 "read secure_token_version",
                                 "write secure_access_token", "write secure_refresh_token", "write secure_user_id",
                                 "write secure_token_version", "write secure_last_refresh",
                                 "read secure_access_token", "read secure_refresh_token",
                             }));
    const auto counts = cost.counts;
    EXPECT_EQ(counts.reads, 8);
    EXPECT_EQ(counts.writes, 6);
    EXPECT_EQ(counts.removes, 0);
    EXPECT_EQ(counts.total(), 14);
}

// Over the keychain's index (the production form): each write also reads the index, which
// changes only when a name is new. 22 calls before.
TEST_F(TokenRefreshCallsTest, OverTheIndexedStoreEachWriteAddsOneIndexRead) {
    auto counting = std::make_unique<test::CountingSecureStore>();
    test::CountingSecureStore& inner = *counting;
    platform::IndexedSecureStore store(std::move(counting));
    const auto counts = signInAndRefresh(store, inner).counts;
    EXPECT_EQ(counts.reads, 8 + 6);
    EXPECT_EQ(counts.writes, 6);
    EXPECT_EQ(counts.total(), 20);
}

}  // namespace
