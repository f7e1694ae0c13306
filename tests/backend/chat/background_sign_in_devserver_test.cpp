// A transfer status update that finds the backend client's session about to expire signs in
// in the background before it does its work, against a local backend whose tokens live ten
// minutes and which reads the test's clock: moving the clock ages the tokens for both sides.
#include "core/thread_context.h"
#include "platform/preferences.h"
#include "platform/secure_store.h"
#include "supabase/auth_client.h"
#include "supabase/http_transport.h"
#include "supabase/supabase_client.h"
#include "tests/backend/http/backend_client.h"
#include "tests/backend/http/local_server.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "velm_chat/database/account_id.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/media/upload_manager_hooks.h"
#include "velm_chat/services/session/auth_client_refresh_backend.h"
#include "velm_chat/services/session/secure_token_manager.h"
#include "velm_chat/services/session/session_token_sync.h"
#include "velm_chat/services/session/token_refresh_service.h"
#include "velm_chat/services/transfer/background_upload_manager.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_chat/services/transfer/transfer_callbacks.h"
#include "velm_chat/services/transfer/transfer_facility.h"

#include <QUuid>

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::chat;

namespace {

constexpr qint64 kRenewalTokenLifetimeSeconds = 600;
// A minute after the access token's end: the server refuses it.
constexpr qint64 kRenewalPastExpiryMs = (kRenewalTokenLifetimeSeconds + 60) * 1000;
// When another process signs in, so that its token has more than five minutes left then.
constexpr qint64 kRenewalOtherSignInMs = 400 * 1000;

class BackgroundSignInOnDevserver : public ::testing::Test {
protected:
    void SetUp() override {
        platform::SecureStore::install(&store);
        alice = backend.signUp("BgSignIn");
        supabase::SupabaseClientOptions options{transport, &store};
        run(supabase::SupabaseClient::initialize(QUrl(url), anonKey, options));
        TokenRefreshService::setBackend(std::make_shared<AuthClientRefreshBackend>(&client().auth()));
        sync = std::make_unique<SessionTokenSync>(&client().auth());
        run(client().auth().signInWithPassword(alice.email, alice.password));
        run(sync->settled());
        platform::Preferences::instance().setString(QStringLiteral("supabase_url"), url);
        platform::Preferences::instance().setString(QStringLiteral("supabase_anon_key"), anonKey);
        run(ChatSession::install(AccountId(alice.id), SessionOwner::host));
        run(MediaPathResolver::initialize());
        installUploadManagerHooks(DatabaseService::instance());
        core::ThreadContext::reset<BackgroundUploadManager>();
        ChatSession::requireDb().insert(MessagesCompanion::insert(messageId, QUuid::createUuid().toString(QUuid::WithoutBraces),
                                                                  alice.id, "image", "sending", "{}", "[]", "[]"));
        DatabaseService::instance().updateMessageUploadStatus(messageId, QStringLiteral("uploading"));
    }
    void TearDown() override {
        core::ThreadContext::reset<BackgroundUploadManager>();
        run(ChatSession::uninstall());
        sync.reset();
        TokenRefreshService::setBackend(nullptr);
        supabase::SupabaseClient::dispose();
        platform::SecureStore::install(nullptr);
    }

    // The clock moves only where a test moves it: a request's time-out never runs out while
    // the local backend answers on this thread.
    template <typename T>
    T run(QCoro::Task<T> task) {
        return test::runTask(std::move(task));
    }
    static supabase::SupabaseClient& client() { return supabase::SupabaseClient::instance(); }
    QString accessToken() const { return client().auth().currentSession()->accessToken; }

    // The upload's cancel arrives through the transfer callback; the row says whether it was
    // handled. With the clock running, the refresh's wait for another process passes too.
    void cancelArrives(bool clockRuns = false) {
        TaskStatusUpdate update;
        update.kind = TaskKind::upload;
        update.task = TransferTask{messageId, "{\"_owner\":\"" + alice.id + "\"}"};
        update.status = TaskStatus::canceled;
        test::runTask(background_callbacks::velmChatTaskStatusCallback(update), clockRuns ? &time.clock : nullptr);
    }
    QString uploadStatus() { return DatabaseService::instance().getMessageById(messageId)->uploadStatus.value_or("-"); }

    // GET /auth/v1/user with the token: the server's own word on it.
    int statusOfUserWith(const QString& token) {
        supabase::HttpRequest r;
        r.url = QUrl(url + "/auth/v1/user");
        r.setHeader("apikey", local.anonKey());
        r.setHeader("Authorization", "Bearer " + token.toUtf8());
        return run(transport->send(r)).status;
    }

    test::TempDir dirs;
    test::FakeClockScope time;
    test::PreferencesScope prefs;
    test::LogCapture logs;
    test::BackendClient backend;
    test::LocalServer local{[](devserver::ServerConfig& c) { c.tokenLifetimeSeconds = kRenewalTokenLifetimeSeconds; }};
    QString url = QStringLiteral("http://127.0.0.1:%1").arg(local.port());
    QString anonKey = QString::fromLatin1(local.anonKey());
    std::shared_ptr<supabase::QtHttpTransport> transport = std::make_shared<supabase::QtHttpTransport>();
    platform::InMemorySecureStore store, otherStore;
    std::unique_ptr<SessionTokenSync> sync;
    test::BackendUser alice;
    QString messageId = QUuid::createUuid().toString(QUuid::WithoutBraces);
};

// The client's token has run out. Renewed here (the stored set is as old as the client's) or
// by another process of the account (the stored set is newer): either way the client holds
// a token the server takes before the update is handled.
TEST_F(BackgroundSignInOnDevserver, AnUpdateAfterTheTokenRanOutRenewsTheSessionFirst) {
    for (const bool elsewhere : {false, true}) {
        SCOPED_TRACE(elsewhere ? "renewed by another process" : "renewed here");
        if (elsewhere) {
            // The other process signs in on its own and stores its set.
            supabase::SupabaseClient other(QUrl(url), anonKey, {transport, &otherStore});
            time.clock.advance(kRenewalOtherSignInMs);
            const auto answer = run(other.auth().signInWithPassword(alice.email, alice.password));
            ASSERT_TRUE(answer.session);
            ASSERT_TRUE(run(SecureTokenManager::writeTokens(answer.session->accessToken, answer.session->refreshToken,
                                                            alice.id)));
            time.clock.advance(kRenewalPastExpiryMs - kRenewalOtherSignInMs);
        } else {
            time.clock.advance(kRenewalPastExpiryMs);
        }
        const QString before = accessToken();
        ASSERT_NE(statusOfUserWith(before), 200);
        const auto storedBefore = *run(SecureTokenManager::readTokens());
        DatabaseService::instance().updateMessageUploadStatus(messageId, QStringLiteral("uploading"));

        cancelArrives();

        EXPECT_EQ(uploadStatus(), QStringLiteral("cancelled"));
        EXPECT_NE(accessToken(), before);
        EXPECT_EQ(statusOfUserWith(accessToken()), 200);
        const auto stored = *run(SecureTokenManager::readTokens());
        EXPECT_EQ(stored.accessToken, accessToken());
        if (elsewhere) {
            // Taken as stored: no refresh was spent.
            EXPECT_EQ(stored.accessToken, storedBefore.accessToken);
            EXPECT_EQ(stored.refreshToken, storedBefore.refreshToken);
            EXPECT_TRUE(logs.contains("BACKGROUND AUTH: Token valid (version "));
        } else {
            EXPECT_GT(stored.version, storedBefore.version);
            EXPECT_TRUE(logs.contains("BACKGROUND AUTH: Token refreshed successfully"));
        }
        // Once renewed, the next update needs no sign-in.
        logs.reset();
        cancelArrives();
        EXPECT_FALSE(logs.contains("BG_INIT: Background handler started"));
    }
}

// The account's sessions were ended elsewhere: the refresh is refused, the update is left
// for the foreground with its warning, and nothing here signs the account out.
TEST_F(BackgroundSignInOnDevserver, AnUpdateWhoseRenewalIsRefusedIsLeftAndSignsNothingOut) {
    {
        supabase::SupabaseClient other(QUrl(url), anonKey, {transport, &otherStore});
        run(other.auth().signInWithPassword(alice.email, alice.password));
        run(other.auth().signOut(supabase::SignOutScope::global));
    }
    time.clock.advance(kRenewalPastExpiryMs);

    cancelArrives(true);

    EXPECT_EQ(uploadStatus(), QStringLiteral("uploading"));
    EXPECT_TRUE(logs.contains("BACKGROUND: no authenticated session — skipping task status work (foreground will "
                              "reconcile this transfer on resume)"));
    EXPECT_TRUE(logs.contains("BACKGROUND AUTH: Token refresh failed: "));
    EXPECT_TRUE(logs.contains("Background token refresh failed"));
    EXPECT_TRUE(client().auth().currentSession());
    EXPECT_TRUE(run(SecureTokenManager::hasTokens()));
}

}  // namespace
