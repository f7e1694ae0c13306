#include "core/clock.h"
#include "platform/secure_store.h"
#include "supabase/auth_client.h"
#include "supabase/supabase_client.h"
#include "tests/backend/http/local_server.h"
#include "tests/support/counting_secure_store.h"
#include "tests/support/fake_clock.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "velm_chat/services/session/auth_client_refresh_backend.h"
#include "velm_chat/services/session/secure_token_manager.h"
#include "velm_chat/services/session/session_token_sync.h"
#include "velm_chat/services/session/supabase_auth_provider.h"
#include "velm_chat/services/session/token_refresh_service.h"
#include "velm_login/core/auth_service.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <gtest/gtest.h>

using namespace velm;
using chat::SecureTokenManager;
using chat::TokenRefreshService;
using test::runTask;

namespace {

constexpr qint64 kLifetimeSeconds = 60;

// The session seam against a devserver whose access tokens live a minute. The devserver
// runs in the test on the backend fixture's database and reads the time of the fake clock,
// as the client does: moving the clock past the token's expiry expires it for both sides,
// and nothing waits for real seconds.
class SessionSeamOnDevserver : public ::testing::Test {
protected:
    SessionSeamOnDevserver() {
        platform::SecureStore::install(&store);
        TokenRefreshService::setBackend(std::make_shared<chat::AuthClientRefreshBackend>(&client.auth()));
    }
    ~SessionSeamOnDevserver() override {
        TokenRefreshService::setBackend(nullptr);
        platform::SecureStore::install(nullptr);
    }

    static QString freshUsername() { return "Seam_" + QUuid::createUuid().toString(QUuid::Id128).left(12); }

    // GET /auth/v1/user with the token: the server's own view of whether it is still valid.
    supabase::HttpResponse userWith(const QString& accessToken) {
        supabase::HttpRequest r;
        r.url = QUrl(url + "/auth/v1/user");
        r.setHeader("apikey", local.anonKey());
        r.setHeader("Authorization", "Bearer " + accessToken.toUtf8());
        return runTask(transport->send(r));
    }

    // The token set equals the client's session, entry for entry.
    void expectSetIsTheClientsSession(int version) {
        const auto& session = client.auth().currentSession();
        ASSERT_TRUE(session);
        const auto stored = runTask(SecureTokenManager::readTokens());
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->accessToken, session->accessToken);
        EXPECT_EQ(stored->refreshToken, session->refreshToken);
        EXPECT_EQ(stored->userId, session->user.id);
        EXPECT_EQ(stored->version, version);
        ASSERT_TRUE(stored->lastRefresh);
        EXPECT_EQ(stored->lastRefresh->microsecondsSinceEpoch() / 1000000, core::clock().nowMicros() / 1000000);
    }

    test::TempDir tmp;
    test::FakeClockScope fake;
    test::LocalServer local{[](devserver::ServerConfig& c) { c.tokenLifetimeSeconds = kLifetimeSeconds; }};
    QString url = QStringLiteral("http://127.0.0.1:%1").arg(local.port());
    test::CountingSecureStore store;
    std::shared_ptr<supabase::QtHttpTransport> transport = std::make_shared<supabase::QtHttpTransport>();
    supabase::SupabaseClient client{QUrl(url), QString::fromLatin1(local.anonKey()), {transport, &store}};
    chat::SessionTokenSync sync{&client.auth()};
    login::VelmAuthService service{client};
};

TEST_F(SessionSeamOnDevserver, SignInThroughTheLoginPackageLeavesTheSetThatARefreshAfterExpiryRenews) {
    const QString username = freshUsername();
    const auto registered = runTask(service.registerWithUsername(username, "a-long-password"));
    ASSERT_TRUE(registered.success) << registered.toString().toStdString();
    runTask(sync.settled());
    expectSetIsTheClientsSession(1);
    runTask(service.signOut());
    runTask(sync.settled());
    EXPECT_FALSE(runTask(SecureTokenManager::hasTokens()));

    // Sign-in: exactly the five entries of the set, beside the client's own saved session.
    const auto signedIn = runTask(service.signInWithUsername(username, "a-long-password"));
    ASSERT_TRUE(signedIn.success) << signedIn.toString().toStdString();
    runTask(sync.settled());
    expectSetIsTheClientsSession(1);
    EXPECT_EQ(chat::SupabaseAuthProvider::userIdOf(client.auth()), registered.user->id);
    QStringList keys = runTask(store.inner().keys());
    keys.sort();
    EXPECT_EQ(keys, (QStringList{client.auth().storageKey(), "secure_access_token", "secure_last_refresh",
                                 "secure_refresh_token", "secure_token_version", "secure_user_id"}));
    const auto first = *runTask(SecureTokenManager::readTokens());
    EXPECT_EQ(userWith(first.accessToken).status, 200);

    // Within the token's minute a refresh is not needed yet (the sign-in is recent).
    const auto early = runTask(TokenRefreshService::refreshTokens(registered.user->id, 2, "seam"));
    EXPECT_TRUE(early.success);
    EXPECT_TRUE(early.alreadyRefreshed);

    // The minute passes: the server refuses the stored access token.
    fake.clock.advance((kLifetimeSeconds + 30) * 1000);
    const auto refused = userWith(first.accessToken);
    EXPECT_EQ(refused.status, 403) << refused.body.toStdString();
    EXPECT_TRUE(refused.body.contains("token is expired")) << refused.body.toStdString();

    store.resetCounts();
    const auto renewed = runTask(TokenRefreshService::refreshTokens(registered.user->id, 2, "seam"));
    runTask(sync.settled());
    const auto cost = store.counts();
    const QStringList calls = store.calls();
    ASSERT_TRUE(renewed.success) << renewed.error.toStdString();
    EXPECT_FALSE(renewed.alreadyRefreshed);
    EXPECT_NE(renewed.accessToken, first.accessToken);
    EXPECT_NE(renewed.refreshToken, first.refreshToken);
    EXPECT_EQ(renewed.accessToken, client.auth().currentSession()->accessToken);
    expectSetIsTheClientsSession(2);
    // Read the set (5), write the client's session (1), read the version (1), write the set
    // (5), read both tokens back (2).
    EXPECT_EQ(cost.reads, 8) << calls.join(", ").toStdString();
    EXPECT_EQ(cost.writes, 6) << calls.join(", ").toStdString();
    EXPECT_EQ(cost.total(), 14);

    const auto accepted = userWith(renewed.accessToken);
    ASSERT_EQ(accepted.status, 200) << accepted.body.toStdString();
    EXPECT_EQ(QJsonDocument::fromJson(accepted.body).object().value("id").toString(), registered.user->id);

    runTask(service.signOut());
    runTask(sync.settled());
    EXPECT_FALSE(runTask(SecureTokenManager::hasTokens()));
}

}  // namespace
