/*
 * Puts the shell state over a real sign-in provider and backend client, with recording fakes in
 * place of its services, and checks in what order one account's services stop and the next one's
 * start. The fixture registers accounts through the auth service and signs each out again; the
 * test then sends both sign-ins through one provider, which the shell watches. The fakes write to
 * one shared call log, which the test takes once after A's start and again after B's, so the
 * second list covers the switch itself.
 */
#include "tests/backend/http/backend_client.h"

#include "platform/preferences.h"
#include "platform/secure_store.h"
#include "supabase/supabase_client.h"
#include "tests/support/event_wait.h"
#include "tests/support/log_capture.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_rodavuz/shell/shell_fakes.h"
#include "velm_chat/services/session/secure_token_manager.h"
#include "velm_login/core/auth_service.h"
#include "velm_login/providers/auth_provider.h"
#include "velm_rodavuz/shell/shell_state.h"

#include <QUuid>

#include <gtest/gtest.h>

namespace velm::test {
namespace {

// Two real accounts on the local backend, signed in one after the other through the
// sign-in provider: the switch from A to B must leave nothing of A running.
class ShellAccountSwitchTest : public ::testing::Test {
protected:
    // The client takes its URL, key and session store from other members, so backend and store
    // must stay declared before client, and client before service: members are built in
    // declaration order, not in the order of this list.
    ShellAccountSwitchTest()
        : client(QUrl(backend.url()), QString::fromUtf8(backend.anonKey()),
                 {std::make_shared<supabase::QtHttpTransport>(), &store}),
          service(std::make_shared<login::VelmAuthService>(client)) {
        platform::SecureStore::install(&store);
        app::SessionController::setBindingForTesting(&binding);
    }
    // The shell goes first, while the store and binding it may still use are installed. The global
    // pointers are cleared next, because both objects die with the fixture.
    ~ShellAccountSwitchTest() override {
        shell.reset();
        app::SessionController::setBindingForTesting(nullptr);
        platform::SecureStore::install(nullptr);
    }

    QString registerAccount() {
        // Twelve hex digits of a fresh UUID keep names apart on a backend that retains earlier
        // accounts.
        const QString username = "Switch_" + QUuid::createUuid().toString(QUuid::Id128).left(12);
        const auto registered = runTask(service->registerWithUsername(username, "a-long-password"));
        EXPECT_TRUE(registered.success) << registered.toString().toStdString();
        // Registration may leave a session behind, so signing out lets the next registration start
        // without one.
        runTask(service->signOut());
        return username;
    }
    bool started(const QString& msg) {
        // Both entries must be in the log as it stands now, so after log.take() the call service
        // has to be initialized again for the second account too.
        return waitUntil([&]() { return log.calls.contains("initializeCallService") && log.calls.contains(msg + ".initialize"); });
    }

    TempDir dir;
    LogCapture logs;
    PreferencesScope prefs;
    platform::InMemorySecureStore store;
    BackendClient backend;
    supabase::SupabaseClient client;
    std::shared_ptr<login::VelmAuthService> service;
    RecordingBinding binding;
    CallLog log;
    RecordingServices services{log};
    std::unique_ptr<app::ShellState> shell;
};

TEST_F(ShellAccountSwitchTest, ASwitchFromAToBLeavesNothingOfARunning) {
    const QString a = registerAccount();
    const QString b = registerAccount();
    login::VelmAuthProvider provider(service);
    ASSERT_TRUE(waitUntil([&]() { return !provider.isLoading(); }));
    app::ProviderSignInState signIn(provider);
    app::AuthClientSession session(&client.auth());
    app::ShellDependencies deps{&session, &signIn, &services, {}};
    shell = std::make_unique<app::ShellState>(deps);

    ASSERT_TRUE(runTask(provider.signInWithUsername(a, "a-long-password")));
    const QString idA = provider.user()->id;
    ASSERT_TRUE(started("msg1"));
    ASSERT_TRUE(waitUntil([&]() { return runTask(chat::SecureTokenManager::readTokens()).has_value(); }));
    EXPECT_EQ(runTask(chat::SecureTokenManager::readTokens())->userId, idA);
    // Drops the calls of A's start; the check below that no call names A would otherwise find
    // them.
    log.take();

    // B signs in while A is still signed in.
    ASSERT_TRUE(runTask(provider.signInWithUsername(b, "a-long-password")));
    const QString idB = provider.user()->id;
    ASSERT_NE(idA, idB);
    ASSERT_TRUE(started("msg2"));
    // Compares the user id, because tokens of A may still be stored when the wait begins.
    ASSERT_TRUE(waitUntil([&]() { return runTask(chat::SecureTokenManager::readTokens())->userId == idB; }));

    const QStringList calls = log.take();
    const int startOfB = int(calls.indexOf("msg2.initialize"));
    for (const char* stop : {"stopPlayback", "clearNotificationToken", "dropNotifications", "msg1.dispose", "resetBlockCache",
                             "resetFriendshipCache", "clearBadge", "clearAvatarCache"}) {
        SCOPED_TRACE(stop);
        // indexOf gives -1 for a call that was not made, and -1 is less than startOfB, so the
        // check for at least 0 is what catches a missing stop.
        const int at = int(calls.indexOf(stop));
        EXPECT_GE(at, 0);
        EXPECT_LT(at, startOfB);
    }
    EXPECT_TRUE(calls.contains("ensureNoteToSelfChat " + idB));
    EXPECT_TRUE(calls.contains("scheduleGroupKeyCatchup " + idB));
    for (const QString& call : calls) EXPECT_FALSE(call.contains(idA)) << call.toStdString();
    // Stops the test here if the count differs, since the next two lines index both entries.
    ASSERT_EQ(services.created.size(), 2u);
    EXPECT_TRUE(services.created[0]->disposed);
    EXPECT_FALSE(services.created[1]->disposed);
    EXPECT_EQ(platform::Preferences::instance().getString("current_username"), b);
    EXPECT_EQ(runTask(chat::SecureTokenManager::readTokens())->userId, idB);
    EXPECT_EQ(binding.calls.last(), "install " + idB);
    EXPECT_TRUE(shell->foregroundTimerActive());
    shell.reset();  // before the sign-in state it watches
}

}  // namespace
}  // namespace velm::test
