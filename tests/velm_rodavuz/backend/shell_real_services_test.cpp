/*
 * Runs the shell over its real chat services against the local backend and checks what starts at
 * sign-in and what is gone after a sign-out, an account switch or an account deletion. The fixture
 * registers A and C, lets B ask A to be friends, and builds the provider, session and services;
 * each test then calls makeShell before it signs in through the provider. Much of the state looked
 * at is process-wide, such as the friendship cache, the current chat session and the client's
 * realtime channels, so the destructor resets part of it for the next case. Starts and stops
 * finish asynchronously, so tests wait for a condition first and then check the details once.
 */
#include "tests/backend/http/backend_client.h"

#include "core/provider_scope.h"
#include "platform/preferences.h"
#include "platform/secure_store.h"
#include "supabase/http_transport.h"
#include "supabase/realtime_channel.h"
#include "supabase/realtime_client.h"
#include "supabase/supabase_client.h"
#include "tests/support/event_wait.h"
#include "tests/support/recording_notifications.h"
#include "velm_chat/services/friendship/notification_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/providers/message_service_provider.h"
#include "velm_chat/providers/messaging_providers.h"
#include "velm_chat/services/friendship/friendship_service.h"
#include "velm_chat/services/messaging/message_channels.h"
#include "velm_chat/services/messaging/message_service.h"
#include "velm_chat/services/session/secure_token_manager.h"
#include "velm_chat/velm_chat.h"
#include "velm_login/core/auth_service.h"
#include "velm_login/providers/auth_provider.h"
#include "velm_rodavuz/main/persisted_session.h"
#include "velm_rodavuz/providers/sign_in_state.h"
#include "velm_rodavuz/shell/shell_state.h"
#include "velm_rodavuz/services/backend_session.h"
#include "velm_rodavuz/services/chat_shell_services.h"
#include "platform/app_folders.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/tables/messages_table.h"
#include "velm_login/models/user.h"
#include "velm_rodavuz/screens/settings/settings_backend.h"
#include "velm_rodavuz/screens/settings/settings_screen.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/theme/theme_notifier.h"

#include <QDir>
#include <QFile>

#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_chat/database/account_id.h"

#include <gtest/gtest.h>

namespace velm::test {
namespace {

const QString kPassword = QStringLiteral("a-long-password");

// The session store of this thread's backend client, which lives as long as the process.
platform::InMemorySecureStore& clientSessionStore() {
    // A store owned by the fixture would leave the client with a pointer to a dead object as soon
    // as the first case ended.
    static platform::InMemorySecureStore store;
    return store;
}

// The root state over the real services, the process's backend client and a real chat
// database binding, with A signed in through the shared sign-in provider and B, a second
// account, having asked A to be friends.
class ShellRealServicesTest : public ::testing::Test {
protected:
    // Ends with nobody signed in: A and C are each signed out after registering, and B is made
    // through the backend helper, apart from the auth service. The provider is built last, so it
    // does not begin with one of these accounts.
    ShellRealServicesTest() {
        platform::SecureStore::install(&store);
        const QString anonKey = QString::fromLatin1(backend.anonKey());
        platform::Preferences& p = platform::Preferences::instance();
        p.setString("supabase_url", backend.url());
        p.setString("supabase_anon_key", anonKey);
        supabase::SupabaseClientOptions options{std::make_shared<supabase::QtHttpTransport>(), &clientSessionStore()};
        runTask(supabase::SupabaseClient::initialize(QUrl(backend.url()), anonKey, options));
        service = std::make_shared<login::VelmAuthService>(supabase::SupabaseClient::instance());

        usernameA = "Shell_" + QUuid::createUuid().toString(QUuid::Id128).left(12);
        const auto registered = runTask(service->registerWithUsername(usernameA, kPassword));
        EXPECT_TRUE(registered.success) << registered.toString().toStdString();
        // A failed registration leaves the id empty instead of dereferencing a missing user; the
        // failed expectation above has already recorded the error.
        idA = registered.user ? registered.user->id : QString();
        runTask(service->signOut());
        usernameC = "Shell_" + QUuid::createUuid().toString(QUuid::Id128).left(12);
        const auto other = runTask(service->registerWithUsername(usernameC, kPassword));
        EXPECT_TRUE(other.success) << other.toString().toStdString();
        idC = other.user ? other.user->id : QString();
        runTask(service->signOut());
        b = backend.signUp("ShellB");
        // A default QJsonValue is JSON null, so the request names its target and carries no intro
        // text, iv or metadata.
        const QJsonObject request{{"p_target", idA}, {"p_encrypted_content", QJsonValue()}, {"p_iv", QJsonValue()},
                                  {"p_metadata", QJsonValue()}};
        // Sent with B's token, so B is the one asking. It happens before A signs in, so A has to
        // find the request by loading it and not as a realtime event.
        const auto asked = backend.send("POST", "/rest/v1/rpc/send_friend_request_with_intro",
                                        QJsonDocument(request).toJson(QJsonDocument::Compact),
                                        {{"Content-Type", "application/json"}}, b.accessToken);
        EXPECT_EQ(asked.status, 200) << asked.body.toStdString();

        provider = std::make_unique<login::VelmAuthProvider>(service);
        // Waits for the provider to finish its own start-up, so that the shell does not begin with
        // a sign-in state that is still loading.
        EXPECT_TRUE(waitUntil([&]() { return !provider->isLoading(); }));
        signIn = std::make_unique<app::ProviderSignInState>(*provider);
        session = std::make_unique<app::AuthClientSession>(&supabase::SupabaseClient::instance().auth());
        // Shares the fixture's scope, which is how running() can look up the message service that
        // the shell's services create.
        services = std::make_unique<app::ChatShellServices>(scope);
    }
    // The shell holds raw pointers to the services, session and sign-in state, so it is destroyed
    // before them. The store is uninstalled last, after the resets that may still want it, and
    // before the member itself dies.
    ~ShellRealServicesTest() override {
        shell.reset();
        services.reset();
        // The friendship state is static and would outlive the fixture, so B's request to this
        // case's A could show up in the next case.
        chat::FriendshipService::resetCacheForSignOut();
        // The process's messaging façade started the chat library; both go, so the next case
        // starts them again as a new process would.
        chat::setGlobalMessagingServiceForProviders(nullptr);
        chat::VelmChat::reset();
        platform::SecureStore::install(nullptr);
    }

    // The shell borrows the three dependencies while the fixture keeps owning them. Running
    // afterFirstFrame to its end means that the start-up work awaited there is done when this
    // returns. A test may call it again after shell.reset() to play a second program start over
    // the same provider and stores.
    void makeShell() {
        app::ShellDependencies deps;
        deps.backend = session.get();
        deps.signIn = signIn.get();
        deps.services = services.get();
        shell = std::make_unique<app::ShellState>(std::move(deps));
        runTask(shell->afterFirstFrame());
    }
    // The message service the shell runs, none before it made one.
    std::shared_ptr<chat::MessageService> running() {
        // Asks whether the entry exists before reading it, so polling ahead of the shell's own
        // start does not bring the service into being.
        if (!scope.contains(chat::messageServiceProvider)) return nullptr;
        return scope.read(chat::messageServiceProvider);
    }
    // The message service and the friendship channel of the user run, joined.
    bool startedFor(const QString& userId) {
        // Each poll holds its own shared pointer, so the service cannot vanish between two checks.
        // The pointer and the channel are tested before they are used, since both can be null
        // while the account is starting. For a user id of u1 the two names looked for are
        // messages_u1 and friendship-u1.
        return waitUntil([&]() {
            const auto messages = running();
            return messages && !messages->isDisposed() && messages->messagesChannel() &&
                   messages->messagesChannel()->name() == "messages_" + userId &&
                   messages->messagesChannel()->isJoined() && chat::FriendshipService::realtimeJoined() &&
                   channelNames().contains("friendship-" + userId) && chat::FriendshipService::isLoaded();
        }, 20000);
    }
    // For A it also waits until B's request is in the loaded list. Tests that sign in C use
    // startedFor instead, as B asked only A and this second wait would run out.
    bool started() {
        return startedFor(idA) &&
               waitUntil([&]() { return chat::FriendshipService::incomingPendingIds().contains(b.id); }, 20000);
    }
    // Matches the id anywhere in the name, so one call covers both messages_u1 and friendship-u1
    // for the user u1. The id must not be empty: an empty string is contained in every name, so
    // one open channel would be enough to make the wait fail.
    bool noChannelNames(const QString& userId) {
        return waitUntil([&]() {
            for (const QString& name : channelNames())
                if (name.contains(userId)) return false;
            return true;
        });
    }
    QStringList channelNames() {
        QStringList names;
        for (const auto& channel : supabase::SupabaseClient::instance().realtime().channels()) names << channel->name();
        return names;
    }
    bool storedTokens() { return runTask(chat::SecureTokenManager::hasTokens()); }
    // The settings page over the program's own settings services, signing out through the shell.
    std::unique_ptr<app::SettingsScreen> settingsPage() {
        // The host's functions capture the fixture, so the page must be destroyed before it; the
        // tests hold the page in a local variable. The shell must exist by the time the page signs
        // out.
        app::SettingsHost host;
        // The return type is spelled out because a lambda without it would return the notifier by
        // value and not by reference.
        host.theme = [this]() -> app::ThemeNotifier& { return theme; };
        host.snackBars = [this]() -> app::SnackBarHost& { return snackBars; };
        host.dialogs = [this]() -> app::DialogService& { return dialogs; };
        host.navigator = [this]() -> app::Navigator& { return navigator; };
        // One backend is built here and the closure below keeps it alive, so the page gets the
        // same object on every request. The sign-out function looks up the shell when it is
        // called, not when the page is made.
        std::shared_ptr<app::SettingsBackend> settings =
            app::chatSettingsBackend(scope, [this]() { return shell->signOutByUser(); });
        host.backend = [settings]() { return settings; };
        // The copies fix the page's user as A, whatever the provider reports later, so the user is
        // still named while a sign-out or deletion is under way.
        const QString id = idA;
        const QString name = usernameA;
        host.currentUser = [id, name]() { return std::optional<login::User>(login::User{id, {}, name, name, std::nullopt}); };
        // Puts the settings page on top of a home route, so a test can tell from the remaining
        // names whether the page was left.
        navigator.push(QStringLiteral("home"));
        navigator.push(QStringLiteral("SettingsScreen"));
        return std::make_unique<app::SettingsScreen>(scope, host);
    }

    TempDir dir;
    LogCapture logs;
    PreferencesScope prefs;
    // Holds the chat tokens and is new for each case, unlike the process-wide store that keeps the
    // client's own session.
    platform::InMemorySecureStore store;
    BackendClient backend;
    std::shared_ptr<login::VelmAuthService> service;
    QString usernameA;
    QString idA;
    // A second account of the same sign-in road, for the switch.
    QString usernameC;
    QString idC;
    BackendUser b;
    // Declared ahead of the services built on it, so it is destroyed after them.
    core::ProviderScope scope;
    std::unique_ptr<login::VelmAuthProvider> provider;
    std::unique_ptr<app::ProviderSignInState> signIn;
    std::unique_ptr<app::AuthClientSession> session;
    std::unique_ptr<app::ChatShellServices> services;
    std::unique_ptr<app::ShellState> shell;
    app::ThemeNotifier theme;
    app::SnackBarHost snackBars;
    app::Navigator navigator;
    // Built over the navigator, so it has to stay declared after it.
    app::DialogService dialogs{navigator};
};

// Takes one account through a full sign-in and sign-out, and looks at the same services, channels
// and stored values on both sides of it.
TEST_F(ShellRealServicesTest, SignInStartsTheAccountsServicesAndSignOutLeavesNothingOfIt) {
    makeShell();
    ASSERT_FALSE(idA.isEmpty());
    ASSERT_TRUE(runTask(provider->signInWithUsername(usernameA, kPassword)));
    ASSERT_TRUE(started());

    // Keeps the service alive past the sign-out, so that its disposed state and its channels can
    // still be examined.
    const std::shared_ptr<chat::MessageService> messages = running();
    EXPECT_EQ(messages->messagesChannel()->name(), "messages_" + idA);
    EXPECT_TRUE(messages->heartbeatRunning());
    EXPECT_EQ(chat::FriendshipService::relationshipFor(b.id), "incoming");
    ASSERT_NE(services->statusRetryQueue(), nullptr);
    ASSERT_NE(chat::ChatSession::current(), nullptr);
    EXPECT_EQ(chat::ChatSession::current()->account().owner(), idA);
    EXPECT_TRUE(channelNames().contains("friendship-" + idA)) << channelNames().join(", ").toStdString();
    // The refresh starts once the account's services have all started.
    EXPECT_TRUE(waitUntil([&]() { return shell->foregroundTimerActive(); }));
    ASSERT_TRUE(waitUntil([&]() { return storedTokens(); }));

    runTask(shell->signOutByUser());
    // Waits for the end of the teardown first; the expectations below look once and would
    // otherwise race with it.
    ASSERT_TRUE(waitUntil([&]() { return messages->isDisposed() && !chat::ChatSession::current(); }, 20000));
    // The channels are checked at the client too, because a disposed service could have let go of
    // a channel that the client still holds.
    ASSERT_TRUE(noChannelNames(idA)) << channelNames().join(", ").toStdString();

    EXPECT_FALSE(provider->isAuthenticated());
    EXPECT_FALSE(supabase::SupabaseClient::instance().auth().currentSession().has_value());
    EXPECT_EQ(messages->messagesChannel(), nullptr);
    EXPECT_EQ(messages->receiptsChannel(), nullptr);
    EXPECT_FALSE(messages->heartbeatRunning());
    EXPECT_FALSE(messages->reconciliationRunning());
    EXPECT_FALSE(chat::FriendshipService::isLoaded());
    EXPECT_FALSE(chat::FriendshipService::realtimeJoined());
    EXPECT_TRUE(chat::FriendshipService::incomingPendingIds().isEmpty());
    // Nobody withdrew the request, so the change from "incoming" to "stranger" comes from the
    // emptied cache.
    EXPECT_EQ(chat::FriendshipService::relationshipFor(b.id), "stranger");
    EXPECT_FALSE(storedTokens());
    EXPECT_FALSE(platform::Preferences::instance().getString("current_username").has_value());
    EXPECT_FALSE(shell->foregroundTimerActive());
    // The durable status queue belongs to the process, not to the account.
    EXPECT_NE(services->statusRetryQueue(), nullptr);
}

TEST_F(ShellRealServicesTest, ASwitchToAnotherAccountRunsOnlyItsServices) {
    makeShell();
    // With an empty id the wait below would look for a channel named just "messages_" and fail
    // without showing that the registration was the cause.
    ASSERT_FALSE(idC.isEmpty());
    ASSERT_TRUE(runTask(provider->signInWithUsername(usernameA, kPassword)));
    ASSERT_TRUE(started());
    // Held until the end, so the first service's address cannot be reused and the comparison with
    // the running service below means that a new one was made.
    const std::shared_ptr<chat::MessageService> first = running();

    // C signs in while A is still signed in.
    ASSERT_TRUE(runTask(provider->signInWithUsername(usernameC, kPassword)));
    ASSERT_TRUE(startedFor(idC));
    ASSERT_TRUE(noChannelNames(idA)) << channelNames().join(", ").toStdString();
    EXPECT_TRUE(first->isDisposed());
    EXPECT_NE(running(), first);
    EXPECT_EQ(chat::ChatSession::current()->account().owner(), idC);
    // B asked A, not C: nothing of A's cache reaches C's.
    EXPECT_FALSE(chat::FriendshipService::incomingPendingIds().contains(b.id));
    EXPECT_EQ(chat::FriendshipService::relationshipFor(b.id), "stranger");
    // Waits for the owner of the tokens to change, since finding some tokens would not tell C's
    // from A's. An empty result counts as not yet.
    ASSERT_TRUE(waitUntil([&]() {
        const auto stored = runTask(chat::SecureTokenManager::readTokens());
        return stored && stored->userId == idC;
    }));
}

// Tries the roads by which a session could come back after the user signed out: the signed-out
// event, a resume from the background, a new program start with recovery pending, and the old
// refresh token.
TEST_F(ShellRealServicesTest, NoRecoveryUndoesTheUsersOwnSignOut) {
    makeShell();
    ASSERT_TRUE(runTask(provider->signInWithUsername(usernameA, kPassword)));
    ASSERT_TRUE(started());
    ASSERT_TRUE(waitUntil([&]() { return storedTokens(); }));
    // Read now because the sign-out removes it from the store; the last step of the test offers it
    // to the server.
    const QString oldRefresh = runTask(chat::SecureTokenManager::readTokens())->refreshToken;

    runTask(shell->signOutByUser());
    // The client's signed-out event reaches the listener, which must not restore the session.
    ASSERT_TRUE(waitUntil([&]() { return logs.contains("SIGNED_OUT: the user signed out — no recovery"); }));
    // A trip to the background and back runs the resume refresh and the resume chain.
    shell->didChangeAppLifecycleState(app::AppLifecycleState::paused);
    shell->didChangeAppLifecycleState(app::AppLifecycleState::resumed);
    // This log line shows that the resume chain reached its sign-in check and stopped there.
    // Without the wait, the expectations below could pass before the chain had run.
    ASSERT_TRUE(waitUntil([&]() { return logs.contains("Skipping resume sync: Auth=false"); }, 20000));
    EXPECT_FALSE(provider->isAuthenticated());
    EXPECT_FALSE(supabase::SupabaseClient::instance().auth().currentSession().has_value());
    EXPECT_FALSE(storedTokens());

    // The next start of the program finds nothing to recover and shows the sign-in form.
    shell.reset();
    // Set by hand so that the new shell has a reason to attempt a recovery; with the flag unset,
    // the next checks would say little.
    platform::Preferences::instance().setBool(QString::fromLatin1(app::kSessionRecoveryPending), true);
    makeShell();
    EXPECT_FALSE(shell->recoveryPending());
    EXPECT_FALSE(provider->isAuthenticated());
    EXPECT_FALSE(storedTokens());
    // Holds both when no message service exists and when the one left in the scope is disposed.
    EXPECT_FALSE(running() && !running()->isDisposed());

    // And the server ended the session: the old refresh token opens nothing any more.
    const QJsonObject grant{{"refresh_token", oldRefresh}};
    // Sent without an access token, so the refresh token is all there is to authorize the grant.
    const auto refreshed = backend.send("POST", "/auth/v1/token?grant_type=refresh_token",
                                        QJsonDocument(grant).toJson(QJsonDocument::Compact),
                                        {{"Content-Type", "application/json"}});
    // Requires a refusal without fixing which error status the server picks.
    EXPECT_NE(refreshed.status, 200) << refreshed.body.toStdString();
}

TEST_F(ShellRealServicesTest, TheSettingsPagesSignOutLeavesNoTokenAndTheSignInFormIsNext) {
    makeShell();
    ASSERT_TRUE(runTask(provider->signInWithUsername(usernameA, kPassword)));
    ASSERT_TRUE(started());
    ASSERT_TRUE(waitUntil([&]() { return storedTokens(); }));

    // Answers whatever dialog is shown with the label of the confirming button, so the sign-out
    // goes ahead without a user.
    dialogs.setScript([](const app::DialogRequest&) { return std::optional<QString>(QStringLiteral("Sign Out")); });
    const std::shared_ptr<chat::MessageService> messages = running();
    auto page = settingsPage();
    // The confirmed dialog leads through the settings backend to the function given in
    // settingsPage, and so to the shell's signOutByUser.
    runTask(page->showSignOutDialog());
    ASSERT_TRUE(waitUntil([&]() { return messages->isDisposed() && !chat::ChatSession::current(); }, 20000));
    ASSERT_TRUE(noChannelNames(idA)) << channelNames().join(", ").toStdString();
    // Signed out, which is what routes to the sign-in form, and nothing to sign in again with.
    EXPECT_FALSE(provider->isAuthenticated());
    EXPECT_FALSE(supabase::SupabaseClient::instance().auth().currentSession().has_value());
    EXPECT_FALSE(storedTokens());
    // The settings route is gone and the home route pushed beneath it is what remains.
    EXPECT_EQ(navigator.routeNames(), QStringList{"home"});
}

// Deleting the account from the settings page removes it on the server and every file of it
// on this device: its database with the side files, the media its messages name, its
// preference keys and its tokens.
TEST_F(ShellRealServicesTest, AccountDeletionFromSettingsRemovesTheAccountAndEveryLocalFileOfIt) {
    makeShell();
    ASSERT_TRUE(runTask(provider->signInWithUsername(usernameA, kPassword)));
    ASSERT_TRUE(started());
    ASSERT_TRUE(waitUntil([&]() { return storedTokens(); }));

    const QDir support(platform::AppFolders::instance().applicationSupport());
    // The name is spelled out here and not taken from the database code; the existence check
    // before the deletion proves that it is the right one.
    const QString database = support.filePath("velm_chat_" + idA + ".db");
    const QDir mediaFolder(chat::MediaPathResolver::accountMediaPath(chat::AccountId(idA)));
    ASSERT_TRUE(mediaFolder.mkpath("image_messages"));
    const QString media = mediaFolder.filePath("image_messages/photo_1.jpg");
    {
        // The inner block closes the file, which flushes its bytes and leaves no open handle in
        // the way of the deletion.
        QFile file(media);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("jpeg");
    }
    auto row = chat::MessagesCompanion::insert(QUuid::createUuid().toString(QUuid::WithoutBraces),
                                               QUuid::createUuid().toString(QUuid::WithoutBraces), idA, "image", "sent",
                                               "{}", "[]", "[]");
    // A relative path, which belongs under the account's media folder, so the row names the
    // photo_1.jpg written above.
    row.mediaPath = QStringLiteral("image_messages/photo_1.jpg");
    chat::ChatSession::requireDb().insert(row);
    // A file of the user's own outside the app's folders stays, whatever a row names.
    const QString outside = QDir(dir.path()).filePath("mine.txt");
    {
        QFile file(outside);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("keep");
    }
    auto foreign = chat::MessagesCompanion::insert(QUuid::createUuid().toString(QUuid::WithoutBraces),
                                                   QUuid::createUuid().toString(QUuid::WithoutBraces), idA, "document",
                                                   "sent", "{}", "[]", "[]");
    // An absolute path in the test's own folder. The deletion must tell it from a media path of
    // the app, although the row belongs to A just as the first one does.
    foreign.mediaPath = outside;
    chat::ChatSession::requireDb().insert(foreign);
    // Plants a key with A's id in each of the two preference stores and one with C's id. The
    // deletion has to remove the first two and leave the third, so clearing the whole store would
    // fail the test.
    platform::Preferences::instance().setString("chat_draft_" + idA, "half a sentence");
    runTask(platform::AsyncPreferences::instance().setString("last_sync_" + idA, "1"));
    platform::Preferences::instance().setString("other_account_" + idC, "kept");
    // Without this, a wrong file name would let the check for a missing database pass after the
    // deletion.
    ASSERT_TRUE(QFileInfo::exists(database));

    auto page = settingsPage();
    // Calls the deletion itself, so no dialog answer has to be scripted.
    runTask(page->performAccountDeletion());
    ASSERT_TRUE(waitUntil([&]() { return !chat::ChatSession::current(); }, 20000));

    // The empty suffix stands for the database file; -wal and -shm are the side files SQLite keeps
    // beside it in write-ahead mode, and the first can hold message data too.
    for (const QString& suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
        EXPECT_FALSE(QFileInfo::exists(database + suffix)) << (database + suffix).toStdString();
    EXPECT_FALSE(QFileInfo::exists(media)) << logs.texts().filter("ACCOUNT_WIPE").join('\n').toStdString()
                                           << logs.texts().filter("DELETE_ACCOUNT").join('\n').toStdString();
    EXPECT_TRUE(QFileInfo::exists(outside));
    EXPECT_FALSE(platform::Preferences::instance().getString("chat_draft_" + idA).has_value());
    EXPECT_FALSE(runTask(platform::AsyncPreferences::instance().getString("last_sync_" + idA)).has_value());
    EXPECT_TRUE(platform::Preferences::instance().getString("other_account_" + idC).has_value());
    EXPECT_FALSE(storedTokens());
    EXPECT_FALSE(provider->isAuthenticated());
    // The page must not have reported a deletion that succeeded just in part.
    EXPECT_FALSE(snackBars.text().startsWith(QStringLiteral("Your account was deleted, but"))) << snackBars.text().toStdString();

    // The server no longer knows the account.
    EXPECT_FALSE(runTask(provider->signInWithUsername(usernameA, kPassword)));
}

// With A signed in, a friend request and a group invitation that arrive over the realtime
// channel are notified with their texts, and a click on each reaches the social handler;
// B's request from before the sign-in says nothing.
TEST_F(ShellRealServicesTest, AFriendRequestAndAGroupInvitationThatArriveNotifyAndRoute) {
    // Created before the shell, so it is in place to record when the services begin to notify.
    RecordingNotifications facility;
    std::vector<std::tuple<QString, QString, std::optional<QString>>> routed;
    // The handler is process-wide and captures routed by reference, so the last line of the test
    // clears it before that vector goes out of scope.
    chat::NotificationService::socialTapHandler() = [&](QString kind, QString actor, std::optional<QString> group) {
        routed.emplace_back(kind, actor, group);
    };
    makeShell();
    ASSERT_TRUE(runTask(provider->signInWithUsername(usernameA, kPassword)));
    ASSERT_TRUE(started());
    // Calls a server function as the given user; the access token decides who is acting.
    const auto rpc = [&](const BackendUser& who, const QString& name, const QJsonObject& args) {
        return backend.send("POST", "/rest/v1/rpc/" + name, QJsonDocument(args).toJson(QJsonDocument::Compact),
                            {{"Content-Type", "application/json"}}, who.accessToken);
    };
    // Finds the first notification with exactly this payload and returns a copy, or nothing, so a
    // wait can poll it and an expectation can read its body.
    const auto shownWith = [&](const QString& payload) {
        for (const auto& n : facility.shown)
            if (n.payload == payload) return std::optional<platform::LocalNotification>(n);
        return std::optional<platform::LocalNotification>();
    };

    // D signs up after A's services have started, so D's request has to come in over the realtime
    // channel, whereas B's was there before.
    const BackendUser d = backend.signUp("ShellD");
    ASSERT_EQ(rpc(d, "send_friend_request_with_intro", {{"p_target", idA}, {"p_encrypted_content", QJsonValue()},
                                                        {"p_iv", QJsonValue()}, {"p_metadata", QJsonValue()}}).status, 200);
    ASSERT_TRUE(waitUntil([&] { return shownWith("social:friend_request:" + d.id).has_value(); }, 20000))
        << logs.texts().filter("SOCIAL").join("\n").toStdString();
    EXPECT_EQ(shownWith("social:friend_request:" + d.id)->body, "sent you a friend request");
    // Checked after D's notification has come, when B's older request has had its chance to be
    // announced.
    EXPECT_FALSE(shownWith("social:friend_request:" + b.id)) << "the request from before the sign-in";

    // The Prefer header makes the server return the created row, and it comes as an array, which
    // is why the id is read from the first element.
    const auto created = backend.send("POST", "/rest/v1/conversations",
                                      QJsonDocument(QJsonObject{{"is_group", true}, {"name", "Chor 3a"}}).toJson(),
                                      {{"Prefer", "return=representation"}, {"Content-Type", "application/json"}},
                                      d.accessToken);
    ASSERT_EQ(created.status, 201) << created.body.toStdString();
    const QString group = created.json.toArray().first()["id"].toString();
    // D joins its own group as admin before inviting, so the invitation comes from a member of the
    // group.
    ASSERT_EQ(backend.send("POST", "/rest/v1/participants",
                           QJsonDocument(QJsonObject{{"conversation_id", group}, {"user_id", d.id}, {"role", "admin"}}).toJson(),
                           {{"Content-Type", "application/json"}}, d.accessToken).status, 201);
    ASSERT_EQ(rpc(d, "invite_to_group", {{"p_conversation_id", group}, {"p_invitee", idA}}).json.toString(), "invited");
    // The group comes before the actor in this payload, while the handler receives the actor
    // first. With group g1 and actor d1, social:group_invite:g1:d1 must arrive as group_invite,
    // d1, g1.
    const QString invitePayload = "social:group_invite:" + group + ":" + d.id;
    ASSERT_TRUE(waitUntil([&] { return shownWith(invitePayload).has_value(); }, 20000))
        << logs.texts().filter("SOCIAL").join("\n").toStdString();
    EXPECT_EQ(shownWith(invitePayload)->body, "invited you to \"Chor 3a\"");

    facility.tap("social:friend_request:" + d.id, 1);
    facility.tap(invitePayload, 2);
    ASSERT_EQ(routed.size(), 2u);
    // A friend request has no group, so the third value must be an empty optional and not an empty
    // string.
    EXPECT_EQ(routed[0], std::make_tuple(QString("friend_request"), d.id, std::optional<QString>()));
    EXPECT_EQ(routed[1], std::make_tuple(QString("group_invite"), d.id, std::optional<QString>(group)));
    chat::NotificationService::socialTapHandler() = {};
}

}  // namespace
}  // namespace velm::test
