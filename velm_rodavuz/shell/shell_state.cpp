/*
 * Runs the app's start-up, account changes and sign-out as coroutines around one long-lived
 * object. The first frame triggers the guarded start-up steps, which recover the session, settle
 * the recovery flag and then start the signed-in user's services. Later changes reported by the
 * sign-in provider go through one path: stop the old account's services, rebind the chat database,
 * store the tokens, start services again. Coroutines overlap at their waits, so they re-check the
 * shared alive flag, and where it matters that the message service they began with is still the
 * installed one. Disposal clears that flag, which ends the waiting coroutines at their next check.
 */
#include "velm_rodavuz/shell/shell_state.h"

#include "platform/preferences.h"
#include "supabase/auth_session.h"
#include "velm_chat/database/account_id.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/session/secure_token_manager.h"
#include "velm_chat/services/data/session_maintenance.h"
#include "velm_chat/services/session/token_refresh_service.h"
#include "velm_chat/services/sync/sync_prevention_manager.h"
#include "velm_rodavuz/main/persisted_session.h"
#include "velm_rodavuz/providers/session_controller.h"
#include "velm_rodavuz/providers/sign_in_state.h"
#include "velm_chat/services/background/push_source.h"
#include "velm_rodavuz/shell/foreground_push_dispatch.h"
#include "velm_rodavuz/shell/shell_steps.h"
#include "velm_rodavuz/services/backend_session.h"
#include "velm_rodavuz/services/shell_services.h"
#include "velm_rodavuz/services/token_migration.h"
#include "velm_rodavuz/utils/frame_scheduler.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace velm::app {

using namespace shell_steps;
using chat::SecureTokenManager;

namespace {

const QString kPendingSync = QStringLiteral("pending_sync_conversations");

// Reads through update() with a function that hands the value back unchanged. A missing value or
// one that is no array counts as 0; an array of three entries gives 3.
int pendingSyncCount() {
    platform::Preferences& prefs = platform::Preferences::instance();
    const std::optional<QJsonValue> value = prefs.update(kPendingSync, [](const std::optional<QJsonValue>& v) { return v; });
    if (!value || !value->isArray()) return 0;
    return int(value->toArray().size());
}

// The local friendships first, then the server's, one after the other.
// The "sub" of an access token, none when it is no readable token.
std::optional<QString> subjectOf(const QString& accessToken) {
    const std::optional<supabase::AuthUser> user = supabase::AuthUser::fromAccessToken(accessToken);
    if (!user) return std::nullopt;
    return user->id;
}

// Neither result is looked at, so a failed local load does not keep the server step from running.
// The raw pointer must stay valid until both steps have ended.
QCoro::Task<> primeFriendships(ShellServices* services) {
    co_await attempt(services->hydrateFriendships(), QStringLiteral("Friendship local hydrate skipped: "));
    co_await attempt(services->ensureFriendshipCache(false), QStringLiteral("Friendship cache prime skipped: "));
}

// Takes the pointer by value: the coroutine then holds the service object until reconciling ends,
// even when messageService_ is released meanwhile.
QCoro::Task<> reconcileAtStartup(std::shared_ptr<UserMessageService> messages) {
    Logger::info(QStringLiteral("🚀 APP STARTUP: Reconciling ALL message statuses (fire-and-forget)..."));
    const bool ok = co_await attempt(messages->reconcileMessageStatuses(),
                                     QStringLiteral("❌ APP STARTUP: Failed to reconcile statuses: "), Severity::error);
    if (ok) Logger::info(QStringLiteral("✅ APP STARTUP: Status reconciliation complete - local database updated"));
}

}  // namespace

// The signal is connected here, before initState, so an account change can arrive while start-up
// is still waiting on a step. The marks that initUserServices sets before its waits keep the two
// paths from starting the same group twice.
ShellState::ShellState(ShellDependencies deps, QObject* parent) : QObject(parent), deps_(std::move(deps)) {
    connect(deps_.signIn, &SignInState::userChanged, this,
            [this](const std::optional<login::User>& previous, const std::optional<login::User>& user) {
                // onUserChanged takes both users by value, so the coroutine works on its own
                // copies once the signal's references are gone.
                launch(onUserChanged(previous, user), "account change");
            });
}

ShellState::~ShellState() { dispose(); }

void ShellState::initState(FrameScheduler& frames) {
    std::weak_ptr<bool> alive = alive_;
    frames.afterNextFrame([this, alive]() {
        // The lock fails once the object is destroyed, and the flag is false once it is disposed;
        // both are tested before any member is touched.
        if (auto a = alive.lock(); !a || !*a) return;
        // The rest of the swap's reports (the chat list's first-frame line) are handled in
        // this turn; the start-up's first synchronous steps wait for the next. So does the
        // connectivity feed: the system's loads its backends (plugins, the system bus) at its
        // first use, and reports nothing before that.
        afterFirstFrameTimer_ = core::clock().singleShot(0, [this]() {
            // The timer's function uses the object without a check of its own. It relies on
            // dispose() cancelling afterFirstFrameTimer_.
            initConnectivityMonitoring();
            launch(afterFirstFrame(), "after first frame");
        });
    });
}

bool ShellState::isAuthenticated() const { return deps_.signIn->isAuthenticated(); }

// Asked of the provider at each call rather than kept here, so the answer can differ before and
// after a wait. onUserChanged uses this to notice a newer change.
std::optional<login::User> ShellState::currentUser() const { return deps_.signIn->currentUser(); }

void ShellState::launch(QCoro::Task<> task, const char* label) { core::start(std::move(task), QString::fromLatin1(label)); }

// A refresh function given in the dependencies takes precedence over the token refresh service.
// This is no coroutine itself: it passes on the task of whichever it called.
QCoro::Task<chat::TokenRefreshResult> ShellState::refreshTokens(QString userId, int bufferMinutes, QString caller) {
    if (deps_.refreshTokens) return deps_.refreshTokens(std::move(userId), bufferMinutes, std::move(caller));
    return chat::TokenRefreshService::refreshTokens(std::move(userId), bufferMinutes, std::move(caller));
}

// Preferences that cannot be read count as no recovery pending, the same answer as for a missing
// key.
bool ShellState::recoveryPending() const {
    try {
        return platform::Preferences::instance().getBool(QString::fromLatin1(kSessionRecoveryPending)).value_or(false);
    } catch (const platform::PreferencesError&) {
        return false;
    }
}

// False is stored by removing the key, so "absent" and "false" are one state. The old value is
// read before the write because the signal is sent only on a real change: clearing a flag that is
// already clear emits nothing.
void ShellState::setRecoveryPending(bool pending) {
    const bool before = recoveryPending();
    platform::Preferences& prefs = platform::Preferences::instance();
    if (pending) {
        prefs.setBool(QString::fromLatin1(kSessionRecoveryPending), true);
    } else {
        prefs.remove(QString::fromLatin1(kSessionRecoveryPending));
    }
    if (before != pending) Q_EMIT recoveryPendingChanged();
}

QCoro::Task<> ShellState::afterFirstFrame() {
    // A copy of the shared flag, held by the coroutine, so it can still be read after this object
    // is destroyed. After each wait it has to be tested before members are used again.
    auto alive = alive_;
    // Each step is guarded and bounded: a failing or hanging step is logged and the rest
    // still runs, so the recovery flag is always settled and the loading screen ends.
    platform::Preferences::instance().remove(QStringLiteral("pending_notification_trigger"));
    // First of all: a device that a sign-out could not remove stops receiving for its account.
    fireAndForget(deps_.services->settleOwedDeviceRevokes(), QStringLiteral("STARTUP: owed device revokes failed: "));
    // The three tasks are created before the first is awaited. QCoro tasks begin running when
    // created, so they overlap, and the waits below take about as long as the slowest one instead
    // of the sum.
    QCoro::Task<bool> transfers = bounded(deps_.services->registerTransferCallbacks(),
                                          QStringLiteral("STARTUP: transfer callbacks failed: "), kStartupStepLimitMs);
    QCoro::Task<bool> migration =
        bounded(TokenMigration::migrateIfNeeded(), QStringLiteral("STARTUP: token migration failed: "), kStartupStepLimitMs);
    QCoro::Task<bool> media = bounded(deps_.services->initializeMediaPaths(),
                                      QStringLiteral("STARTUP: media paths failed: "), kStartupStepLimitMs);
    co_await std::move(transfers);
    co_await std::move(migration);
    co_await std::move(media);
    if (!*alive) co_return;

    // Starts only after transfers, migration and media paths have each finished, failed or run out
    // of time.
    co_await bounded(deps_.services->initializeMessagingFacade(), QStringLiteral("STARTUP: messaging service failed: "),
                     kStartupStepLimitMs);
    if (!*alive) co_return;
    fireAndForget(deps_.services->runSessionMaintenance(), QStringLiteral("Session maintenance skipped: "));

    co_await bounded(coldStartSessionRecovery(), QStringLiteral("COLD_START: ERROR — "), kStartupStepLimitMs);
    if (!*alive) co_return;
    co_await bounded(recoverSessionIfNeeded(), QStringLiteral("❌ SESSION RECOVERY: Unexpected error: "),
                     kStartupStepLimitMs);
    if (!*alive) co_return;
    // Asked again only when both recovery steps ended without a signed-in user; otherwise the
    // provider's answer stands.
    if (!isAuthenticated()) {
        authLine(QStringLiteral("RECHECK_AUTH: Provider says not authenticated after recovery — rechecking"));
        co_await bounded(deps_.signIn->recheckAuthState(), QStringLiteral("RECHECK_AUTH: failed: "),
                         kSessionCallTimeoutMs);
        if (!*alive) co_return;
        authLine(QStringLiteral("RECHECK_AUTH: After recheck isAuthenticated=") +
                 (isAuthenticated() ? QStringLiteral("true") : QStringLiteral("false")));
    }
    co_await settleRecoveryFlag();
    if (!*alive) co_return;

    startupRecoveryDone_ = true;
    setupAuthStateListener();

    // With nobody signed in, nothing is started here; a later sign-in starts the services through
    // onUserChanged.
    if (currentUser()) {
        co_await bounded(initUserServices(), QStringLiteral("STARTUP: user services failed: "), kStartupStepLimitMs);
        if (!*alive) co_return;
        // Reached also when the step above failed, since its result is not looked at.
        startForegroundRefreshTimer();
    }
    setupForegroundMessageHandling();
}

// Does its work once: without a push source, or with the dispatcher already made, it returns at
// once.
void ShellState::setupForegroundMessageHandling() {
    if (!deps_.pushSource || foregroundPushes_) return;
    ForegroundPushHost host;
    // The host gets functions instead of values, so each push sees the lifecycle state and message
    // service of that moment. A copied pointer would still name the old account's service after a
    // switch.
    host.lifecycleState = [this]() { return lifecycleState_; };
    host.backgroundedAtMicros = [this]() { return backgroundedAtMicros_; };
    host.messageService = [this]() { return messageService_; };
    host.isAuthenticated = [this]() { return isAuthenticated(); };
    host.services = deps_.services;
    foregroundPushes_ = std::make_unique<ForegroundPushDispatch>(std::move(host));
    std::weak_ptr<bool> alive = alive_;
    deps_.pushSource->setForegroundMessageHandler([this, alive](chat::PushMessage message) {
        // dispose() leaves this handler installed at the push source, so this test is what stops a
        // late push from reaching a disposed object.
        if (auto a = alive.lock(); !a || !*a) return;
        foregroundPushes_->dispatch(message);
    });
}

// Signed in: the flag is cleared. Not signed in, but tokens may exist and the user did not ask to
// sign out: the flag stays as it is and a retry starts. Otherwise it is cleared.
QCoro::Task<> ShellState::settleRecoveryFlag() {
    auto alive = alive_;
    if (isAuthenticated()) {
        setRecoveryPending(false);
        co_return;
    }
    const bool hasTokens = co_await tokensMayExist();
    if (!*alive) co_return;
    if (hasTokens && !userSignOutPending_) {
        authLine(QStringLiteral("RECOVERY_RETRY: Tokens exist but recovery failed — retrying with backoff"));
        // Launched and not awaited, so start-up goes on while the retry runs.
        launch(retrySessionRecovery(), "session recovery retry");
        co_return;
    }
    setRecoveryPending(false);
    authLine(QStringLiteral("RECOVERY: No tokens — showing login"));
}

// Called from start-up and from onUserChanged, possibly overlapping. The retry queue, message
// service and notifications each carry a mark set before their first wait, so a second call skips
// them. A failing message service or notification start is passed to the caller and ends the
// method early; a failing call service is only logged.
QCoro::Task<> ShellState::initUserServices() {
    auto alive = alive_;
    ShellServices& services = *deps_.services;
    const std::optional<login::User> user = currentUser();
    // Empty when nobody is signed in; the steps that need an account test for that.
    const QString userId = user ? user->id : QString();

    const std::optional<QString> backgroundLog = platform::Preferences::instance().getString(QStringLiteral("last_background_log"));
    Logger::info(backgroundLog ? QStringLiteral("🔍 BACKGROUND DEBUG LOG: ") + *backgroundLog
                               : QStringLiteral("🔍 BACKGROUND DEBUG LOG: none found"));

    // Started once for the life of this object: stopUserServices leaves the queue running and the
    // mark set, and dispose() ends it.
    if (!statusRetryQueueStarted_) {
        Logger::info(QStringLiteral("STATUS RETRY QUEUE: starting"));
        statusRetryQueueStarted_ = true;
        services.startStatusRetryQueue();
        Logger::info(QStringLiteral("STATUS RETRY QUEUE: started"));
    }

    if (!messageService_) {
        Logger::info(QStringLiteral(
            "[LOCAL_DB] _initUserServices: MessageService.initialize() START (ordering vs AuthWrapper DB init)"));
        // Claimed before the first wait, so a second caller meanwhile skips the group.
        // The first sync waits for the routing's key check: a device that lost the account
        // key must not store what it cannot read and move its cursor past it.
        if (!userId.isEmpty()) chat::SyncPreventionManager::holdSyncUntilKeysChecked(userId);
        std::shared_ptr<UserMessageService> messages = services.createMessageService();
        messageService_ = messages;
        // Remembers whose services these are. onUserChanged compares it with the new user's id to
        // recognise an account switch.
        servicesUserId_ = userId;
        // The error is kept and rethrown further down, so that success and failure both pass the
        // alive test before a member is touched.
        std::exception_ptr failure;
        try {
            co_await messages->initialize();
        } catch (...) {
            failure = std::current_exception();
        }
        if (!*alive) co_return;
        // The release below compares pointers first: a switch during the wait may have installed
        // another account's service, and that one must stay.
        if (failure) {
            // Released again, so the next start tries anew instead of keeping a dead service.
            if (messageService_ == messages) messageService_.reset();
            std::rethrow_exception(failure);
        }
        // A sign-out or a switch while it initialised has disposed it already.
        if (messageService_ != messages) co_return;
        Logger::info(QStringLiteral("[LOCAL_DB] _initUserServices: MessageService.initialize() DONE"));
        co_await startMessageServiceGroup(messages, userId);
        // The group can end early for the same reason, a sign-out or switch during its own wait;
        // nothing more is started for the old account then.
        if (!*alive || messageService_ != messages) co_return;
    }

    // Marked before the wait to keep a second caller out, and unmarked on failure, so that
    // onUserChanged's test sees notifications as missing and a later change tries again.
    if (!notificationsStarted_) {
        notificationsStarted_ = true;
        std::exception_ptr failure;
        try {
            co_await services.initNotifications();
        } catch (...) {
            failure = std::current_exception();
        }
        if (!*alive) co_return;
        if (failure) {
            notificationsStarted_ = false;
            std::rethrow_exception(failure);
        }
    }

    services.initializeAvatarSync();
    std::weak_ptr<bool> weak = alive_;
    // The delay is covered twice: stopUserServices and dispose() cancel the timer, and the weak
    // flag is tested should it fire all the same.
    avatarCatchupTimer_ = core::clock().singleShot(250, [this, weak]() {
        auto a = weak.lock();
        if (!a || !*a) return;
        fireAndForget(deps_.services->avatarCursorSync(), QStringLiteral("Avatar cursor sync skipped: "));
        fireAndForget(deps_.services->subscribeProfileChanges(), QStringLiteral("Avatar profile subscription skipped: "));
    });

    const std::optional<supabase::AuthSession> session = deps_.backend->currentSession();
    if (session && !session->user.id.isEmpty()) {
        // An error here is caught on the spot, so the call service below still gets its start.
        try {
            services.scheduleGroupKeyCatchup(session->user.id);
        } catch (...) {
            Logger::warning(QStringLiteral("Group E2EE post-login catch-up not scheduled: ") + core::currentExceptionText());
        }
    }

    std::exception_ptr callFailure;
    try {
        co_await services.initializeCallService();
    } catch (...) {
        callFailure = std::current_exception();
    }
    if (!*alive) co_return;
    if (callFailure) {
        Logger::warning(QStringLiteral("CALL: global service init failed: ") + core::exceptionText(callFailure));
    } else {
        Logger::info(QStringLiteral("CALL: global service initialized"));
    }
}

// messageService_ is compared with messages after the wait: a difference means a sign-out or
// switch has taken the service away, and the rest must not run for it.
QCoro::Task<> ShellState::startMessageServiceGroup(std::shared_ptr<UserMessageService> messages, QString userId) {
    auto alive = alive_;
    ShellServices& services = *deps_.services;
    // An account signed in after the start has no device heartbeat armed yet.
    services.armDeviceHeartbeat();
    if (!userId.isEmpty()) {
        co_await attempt(services.ensureNoteToSelfChat(userId), QStringLiteral("NOTE_TO_SELF: ensure self-chat failed: "));
        if (!*alive || messageService_ != messages) co_return;
    }
    services.initializeMessageRetry(messages);

    // Counted before the key is removed, because the count is what the resync is given: with two
    // conversations listed, the key goes and the resync gets 2.
    const int pending = pendingSyncCount();
    if (pending > 0) {
        Logger::info(QStringLiteral("🔄 STARTUP_RESYNC: ") + QString::number(pending) +
                     QStringLiteral(" conversation(s) need re-sync"));
        // Removed first, so a resync that fails is not repeated at the next start.
        platform::Preferences::instance().remove(kPendingSync);
        fireAndForget(services.resyncPendingConversations(pending, messages),
                      QStringLiteral("STARTUP_RESYNC: Unexpected error: "));
    }

    // From here on nothing is awaited. These steps run side by side, and initUserServices can go
    // on to the notifications without them.
    fireAndForget(services.ensureBlockCache(false), QStringLiteral("Block cache prime skipped: "));
    fireAndForget(services.loadSupportUserId(), QStringLiteral("Support id prime skipped: "));
    core::start(primeFriendships(&services), QStringLiteral("friendship cache"));
    fireAndForget(services.subscribeFriendships(), QStringLiteral("Friendship realtime subscribe skipped: "));
    core::start(reconcileAtStartup(messages), QStringLiteral("startup reconcile"));
    fireAndForget(services.resumeDeferredAutoDownloads(),
                  QStringLiteral("Startup: resumeDeferredAutoDownloads skipped: "));
}

// The order matters: timers first, so none fires during the waits, then playback, calls,
// notifications, the message service and the caches. The waiting steps go through attempt(), and
// their results are not looked at, so one that fails does not hold up the rest.
QCoro::Task<> ShellState::stopUserServices() {
    auto alive = alive_;
    ShellServices& services = *deps_.services;
    stopForegroundRefreshTimer();
    avatarCatchupTimer_.cancel();
    reconnectTimer_.cancel();
    softRecoveryTimer_.cancel();
    deferredDownloadsTimer_.cancel();
    resumeFollowUpTimer_.cancel();
    // First, while the account's database is still bound: the voice player notes how far
    // its note was heard.
    co_await attempt(services.stopPlayback(), QStringLiteral("Playback stop skipped: "));
    if (!*alive) co_return;
    // Any call ends and the old account's call inbox closes before its session goes.
    co_await attempt(services.disposeCallService(), QStringLiteral("CALL: dispose failed: "));
    if (!*alive) co_return;
    // The token is removed before the notifications are dropped. Clearing the mark up front also
    // makes onUserChanged see that they need a new start.
    if (notificationsStarted_) {
        notificationsStarted_ = false;
        co_await attempt(services.clearNotificationToken(), QStringLiteral("NOTIFICATIONS: push token not removed: "));
        if (!*alive) co_return;
        services.dropNotifications();
    }
    // Released before the wait, so nothing started meanwhile can reach the old account's service.
    if (std::shared_ptr<UserMessageService> messages = std::exchange(messageService_, nullptr)) {
        // An initUserServices still waiting on this service finds messageService_ changed when it
        // resumes, and ends without starting the group.
        co_await attempt(messages->dispose(), QStringLiteral("MessageService.dispose failed: "));
        if (!*alive) co_return;
    }
    // Cleared only after the waits above, so a change of user arriving during them is still
    // compared with the old account.
    servicesUserId_.reset();
    services.resetBlockCache();
    services.resetFriendshipCache();
    co_await attempt(services.clearBadge(), QStringLiteral("Badge clear skipped: "));
    if (!*alive) co_return;
    co_await attempt(services.clearAvatarCache(), QStringLiteral("Avatar cache clear skipped: "));
}

// Decides by the installed session, not by the previous user. With account A installed, no user
// signs the session out, A changes nothing and B switches to B; with none installed, the user's
// account is signed in.
QCoro::Task<> ShellState::bindChatDatabase(std::optional<login::User> previous, std::optional<login::User> user) {
    auto alive = alive_;
    (void)previous;
    // This step is what installs and releases sessions: it reads the installed one before
    // it waits on any of them.
    const std::shared_ptr<chat::ChatSession> installed = chat::ChatSession::current();
    if (!user) {
        co_await SessionController::signOut();
        co_return;
    }
    // Tested before the AccountId is built. An id in another form leaves the database as it is and
    // returns normally, so onUserChanged goes on.
    if (!chat::isCanonicalUuid(user->id)) {
        Logger::error(QStringLiteral("[SESSION] Signed-in user has no usable id — database NOT bound."));
        co_return;
    }
    const chat::AccountId account(user->id);
    if (!installed) {
        co_await SessionController::signIn(account);
        if (!*alive) co_return;
        deps_.services->reloadConversationLists();
        co_return;
    }
    if (installed->account() == account) co_return;
    Logger::info(QStringLiteral("[SESSION] Account switch ") + installed->account().owner() + QStringLiteral(" → ") +
                 account.owner());
    co_await SessionController::switchTo(account);
    if (!*alive) co_return;
    deps_.services->reloadConversationLists();
}

// The sequence is: stop the old services, rebind the database, store or clear the user's data and
// tokens, then start services. Stopping has to come before the rebinding, while the old account's
// database is still in place.
QCoro::Task<> ShellState::onUserChanged(std::optional<login::User> previous, std::optional<login::User> user) {
    auto alive = alive_;
    // Undoes the block that signOutByUser put on recovery retries.
    if (user) userSignOutPending_ = false;
    // A change of account is a sign-out of the old one first: none of its services may go
    // on feeding the new account's database.
    const bool switched = user && servicesUserId_ && *servicesUserId_ != user->id;
    if (!user || switched) {
        Logger::info(switched ? QStringLiteral("🔁 Account switch, disposing the previous account's services...")
                              : QStringLiteral("🛑 User logged out, disposing services..."));
        co_await stopUserServices();
        if (!*alive) co_return;
    }

    co_await attempt(bindChatDatabase(previous, user), QStringLiteral("[SESSION] binding the chat database failed: "),
                     Severity::error);
    if (!*alive) co_return;
    if (!user) {
        // Comes after the rebinding, so the lists are read again once the old session has been
        // signed out.
        deps_.services->reloadConversationLists();
        chat::SessionMaintenance::resetForSignOut();
    }

    // Comes before the return for a missing user, because a sign-out has to clear the stored names
    // and tokens too.
    co_await storeCurrentUserForBackground(user);
    if (!*alive || !user) co_return;
    // The user may have changed again while this ran; the newer change does its own start.
    const std::optional<login::User> now = currentUser();
    if (!now || now->id != user->id) co_return;
    // A repeated report for a user whose services are running starts nothing again; one missing
    // part is enough to call initUserServices, which skips the parts already there.
    if (!messageService_ || !notificationsStarted_) {
        Logger::info(QStringLiteral("🚀 Initializing services for new user..."));
        co_await attempt(initUserServices(), QStringLiteral("❌ User services failed to start: "), Severity::error);
        if (!*alive) co_return;
        // Signed out (or switched) while they started: no refresh runs for an account gone.
        const std::optional<login::User> after = currentUser();
        if (!after || after->id != user->id) co_return;
        startForegroundRefreshTimer();
        fireAndForget(deps_.services->runSessionMaintenance(), QStringLiteral("Session maintenance skipped: "));
    }
}

// Errors are caught and logged in here, so a failing store does not stop onUserChanged from
// starting the services.
QCoro::Task<> ShellState::storeCurrentUserForBackground(std::optional<login::User> user) {
    auto alive = alive_;
    platform::Preferences& prefs = platform::Preferences::instance();
    try {
        if (!user) {
            prefs.remove(QStringLiteral("current_username"));
            prefs.remove(QStringLiteral("current_user_name"));
            prefs.remove(QStringLiteral("current_user_email"));
            co_await SecureTokenManager::clearTokens();
            co_return;
        }
        prefs.setString(QStringLiteral("current_username"), user->username);
        prefs.setString(QStringLiteral("current_user_name"), user->name);
        prefs.setString(QStringLiteral("current_user_email"), user->email);
        // The session is read after this pause, so what gets stored is the one in place then, not
        // the one at the time of the report.
        co_await core::sleep(100);
        if (!*alive) co_return;
        const std::optional<supabase::AuthSession> session = deps_.backend->currentSession();
        // Logs only whether the tokens are there and how long they are, not their text.
        Logger::info(QStringLiteral("🔍 SESSION DEBUG: session=%1 access=%2 (%3) refresh=%4 (%5)")
                         .arg(session.has_value())
                         .arg(session && !session->accessToken.isEmpty())
                         .arg(session ? session->accessToken.size() : 0)
                         .arg(session && !session->refreshToken.isEmpty())
                         .arg(session ? session->refreshToken.size() : 0));
        const std::optional<chat::SecureTokenData> stored = co_await SecureTokenManager::readTokens();
        if (!*alive) co_return;
        if (session && !session->accessToken.isEmpty() && !session->refreshToken.isEmpty()) {
            // An identical pair is not written again. Otherwise the access token must have three
            // parts split by dots: "a.b.c" goes on to the subject test, "a.b" gives 2 and is not
            // stored.
            if (stored && stored->accessToken == session->accessToken && stored->refreshToken == session->refreshToken) {
                Logger::info(QStringLiteral("✅ Tokens unchanged, keeping existing ones"));
            } else if (session->accessToken.split(QLatin1Char('.')).size() != 3) {
                Logger::warning(QStringLiteral("⚠️ Could not parse/verify token: not a three-part token — not stored"));
            } else if (const std::optional<QString> subject = subjectOf(session->accessToken); !subject) {
                // Without a readable subject the token cannot be matched to anyone, so it is
                // stored under the signed-in user's id.
                Logger::info(QStringLiteral("⚠️ Could not parse/verify token: no subject"));
                co_await SecureTokenManager::writeTokens(session->accessToken, session->refreshToken, user->id);
            } else if (*subject == user->id) {
                co_await SecureTokenManager::writeTokens(session->accessToken, session->refreshToken, *subject);
            } else {
                Logger::error(QStringLiteral("❌ TOKEN MISMATCH: Token belongs to ") + *subject +
                              QStringLiteral(" but storing for ") + user->id);
                // The session may still be the previous account's, so it is read once more after a
                // pause.
                co_await core::sleep(500);
                if (!*alive) co_return;
                const std::optional<supabase::AuthSession> again = deps_.backend->currentSession();
                if (again && !again->accessToken.isEmpty()) {
                    // The owner is taken from the token and not from the user passed in. If B
                    // signed in but the token was A's, a second read that gives B's token is
                    // stored for B, and one that still gives A's is stored for A. An unreadable
                    // second token falls back to the first one's subject.
                    const QString owner = subjectOf(again->accessToken).value_or(*subject);
                    co_await SecureTokenManager::writeTokens(again->accessToken, again->refreshToken, owner);
                }
            }
        } else if (stored) {
            Logger::warning(QStringLiteral("⚠️ No session to store; keeping the stored tokens"));
        } else {
            Logger::error(QStringLiteral("❌ No session and no existing tokens - user needs to login again"));
        }
        Logger::info(QStringLiteral("💾 Stored user context for background: ") + user->username + QStringLiteral(" (") +
                     user->id + QStringLiteral(")"));
    } catch (...) {
        Logger::error(QStringLiteral("❌ Failed to store user context: ") + core::currentExceptionText());
    }
}

// Covers only what must happen before the sign-in goes; the services are stopped by onUserChanged
// once the provider reports the change.
QCoro::Task<> ShellState::signOutByUser() {
    auto alive = alive_;
    // Set before the first wait, so that settleRecoveryFlag starts no retry while the sign-out is
    // under way.
    userSignOutPending_ = true;
    authLine(QStringLiteral("SIGN_OUT: requested by the user — recovery off until the next sign-in"));
    try {
        // A failure is logged and the sign-out goes on.
        co_await SecureTokenManager::clearTokens();
    } catch (...) {
        Logger::error(QStringLiteral("SIGN_OUT: the stored tokens could not be cleared: ") + core::currentExceptionText());
    }
    if (!*alive) co_return;
    setRecoveryPending(false);
    // A call ends while the backend still takes the account's writes: its row is written
    // ended and its record kept before the sign-in goes.
    co_await attempt(deps_.services->disposeCallService(), QStringLiteral("CALL: dispose failed: "));
    if (!*alive) co_return;
    co_await attempt(deps_.signIn->signOut(), QStringLiteral("SIGN_OUT: failed: "), Severity::error);
    if (!*alive) co_return;
    // The provider's state decides whether the sign-out worked, not the result of the call above.
    if (!isAuthenticated()) co_return;
    // The backend kept the session: the user is still signed in, so its tokens and its
    // call service come back.
    userSignOutPending_ = false;
    co_await attempt(deps_.services->initializeCallService(), QStringLiteral("CALL: global service init failed: "));
    if (!*alive) co_return;
    // The stored tokens were cleared at the start, so they are written back from the live session,
    // provided it has a refresh token.
    const std::optional<supabase::AuthSession> session = deps_.backend->currentSession();
    if (session && !session->refreshToken.isEmpty())
        co_await SecureTokenManager::writeTokens(session->accessToken, session->refreshToken, session->user.id);
}

// May be called before the destructor, which calls it again; the second call does nothing. The
// alive flag is cleared ahead of the rest, so a coroutine that resumes later stops at its next
// test.
void ShellState::dispose() {
    if (disposed_) return;
    disposed_ = true;
    *alive_ = false;
    disconnect(deps_.signIn, nullptr, this, nullptr);
    if (deps_.backend) disconnect(deps_.backend, nullptr, this, nullptr);
    stopForegroundRefreshTimer();
    QObject::disconnect(connectivityConnection_);
    QObject::disconnect(reachabilityConnection_);
    reconnectTimer_.cancel();
    softRecoveryTimer_.cancel();
    deferredDownloadsTimer_.cancel();
    resumeFollowUpTimer_.cancel();
    avatarCatchupTimer_.cancel();
    afterFirstFrameTimer_.cancel();
    // Nothing can wait here, so the service's own disposal is started and left to finish, with a
    // failure logged.
    if (std::shared_ptr<UserMessageService> messages = std::exchange(messageService_, nullptr))
        fireAndForget(messages->dispose(), QStringLiteral("MessageService.dispose failed: "));
    if (statusRetryQueueStarted_) deps_.services->disposeStatusRetryQueue();
}

}  // namespace velm::app
