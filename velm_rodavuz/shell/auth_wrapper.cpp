/*
 * Decides which first page the program shows and builds the screen model for it. build() gathers
 * the sign-in state and the wrapper's own flags into RoutingInputs, starts the background checks
 * that state calls for, and passes the answer of routeFor to show(), which swaps the screen. The
 * checks and the screens' hooks report back by changing a flag and calling build() again, so they
 * do not pick a page themselves. Code that resumes after a wait or in a later frame tests a guard
 * of scope_ before it touches the wrapper.
 */
#include "velm_rodavuz/shell/auth_wrapper.h"

#include "core/async.h"
#include "core/clock.h"
#include "platform/preferences.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/session/device_removal.h"
#include "velm_login/providers/auth_provider.h"
#include "velm_rodavuz/providers/auth_providers.h"
#include "velm_rodavuz/screens/auth/custom_login_screen.h"
#include "velm_rodavuz/screens/auth/encryption_setup_screen.h"
#include "velm_rodavuz/screens/auth/removed_device_stop.h"
#include "velm_rodavuz/screens/auth/signed_out_device.h"
#include "velm_rodavuz/screens/home/main_screen.h"
#include "velm_rodavuz/screens/home/page_stack.h"
#include "velm_rodavuz/screens/home/screen_registry.h"
#include "velm_rodavuz/services/calendar_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/shell/school_session.h"
#include "velm_rodavuz/utils/frame_scheduler.h"
#include "velm_rodavuz/utils/responsive_helper.h"
#include "velm_rodavuz/utils/logger.h"

#include <QPointer>

namespace velm::app {

using chat::IdentityState;
using chat::KeyValidationState;

namespace {

QString setupFlagKey(const QString& userId) { return QStringLiteral("encryption_setup_complete_") + userId; }

// The undecided state is grouped with the key-holding ones, so only a state that definitely lacks
// the key costs the user the set-up flag or moves them to the set-up screen.
bool keyHoldingOrUndecided(IdentityState state) {
    return state == IdentityState::unknown || chat::holdsAccountKey(state);
}

const QUrl kLoginView(QStringLiteral("qrc:/velm/qml/auth/CustomLoginScreen.qml"));
const QUrl kEncryptionSetupView(QStringLiteral("qrc:/velm/qml/auth/EncryptionSetupScreen.qml"));
const QUrl kMainView(QStringLiteral("qrc:/velm/qml/shell/MainScreen.qml"));

}  // namespace

QString authPageName(AuthPage page) {
    switch (page) {
    case AuthPage::loading: return QStringLiteral("loading");
    case AuthPage::checking: return QStringLiteral("checking");
    case AuthPage::signIn: return QStringLiteral("signIn");
    case AuthPage::encryptionSetup: return QStringLiteral("encryptionSetup");
    case AuthPage::profileSetup: return QStringLiteral("profileSetup");
    case AuthPage::home: return QStringLiteral("home");
    }
    return {};
}

// The first matching test wins, so the order is the rule. Signed in with a user and statusChecked
// false gives checking; once statusChecked and setupComplete are true, profileSetupOwed chooses
// between profileSetup and home. authLoading counts only during the initial load, so a later
// sign-in attempt does not replace the form with the loading page.
AuthPage routeFor(const RoutingInputs& in) {
    if (in.authLoading && in.initialLoad) return AuthPage::loading;
    if (!in.authenticated) {
        if (in.deviceRemoved) return AuthPage::encryptionSetup;
        return in.recoveryPending ? AuthPage::loading : AuthPage::signIn;
    }
    if (in.hasUser && !in.statusChecked) return AuthPage::checking;
    if (!in.setupComplete) return AuthPage::encryptionSetup;
    return in.profileSetupOwed ? AuthPage::profileSetup : AuthPage::home;
}

AuthWrapper::AuthWrapper(Host host, std::shared_ptr<AuthWrapperServices> services, QObject* parent)
    : QObject(parent), host_(host), services_(std::move(services)) {
    parentStatus_ = std::make_unique<ParentStatus>(
        [this]() { return signedInUserId(); },
        [services = services_]() { return services->isParent(); });
    pages_ = std::make_unique<PageStack>(host_.navigator);
    auto rebuild = [this]() { build(); };
    scope_.keep(connect(&host_.state, &AuthStateProviders::isAuthenticatedChanged, this, rebuild));
    scope_.keep(connect(&host_.state, &AuthStateProviders::authLoadingChanged, this, rebuild));
    scope_.keep(connect(&host_.state, &AuthStateProviders::currentUserChanged, this, rebuild));
    auto guard = scope_.guard();
    identityListener_ = services_->identityNotifier().addListener([this, guard](std::optional<IdentityState> state) {
        if (guard.alive()) onIdentityStateChanged(state);
    });
    // Put off by a frame, so it runs after the first build() at the end of this constructor. The
    // identity value the notifier already holds is handled here by hand, through the same method
    // the listener uses.
    host_.frames.afterNextFrame([this, guard]() {
        if (!guard.alive()) return;
        onIdentityStateChanged(services_->identityNotifier().value());
        if (host_.state.isAuthenticated()) {
            Logger::info(QStringLiteral("🔄 Checking parent status on app open..."));
            core::start(parentCheckAfterSignIn(), QStringLiteral("parent check on app open"));
        } else {
            host_.auth.clearError();
        }
    });
    chat::device_removal::setHandler([this, guard](QString userId) {
        if (guard.alive()) core::start(stopRemovedDevice(std::move(userId)), QStringLiteral("removed device stop"));
    });
    build();
}

// The removal handler goes first, so no new stop can begin on a wrapper being torn down. The scope
// is closed before the listener is removed, while services_ is still held.
AuthWrapper::~AuthWrapper() {
    chat::device_removal::setHandler(nullptr);
    scope_.close();
    services_->identityNotifier().removeListener(identityListener_);
}

QObject* AuthWrapper::pagesObject() const { return pages_.get(); }

QString AuthWrapper::loadingText() const {
    return page_ == AuthPage::checking ? QStringLiteral("Checking user status...") : QStringLiteral("Loading velm...");
}

// Needs both a user object and an authenticated session; with either missing there is no id, and
// callers treat that as nobody signed in.
std::optional<QString> AuthWrapper::signedInUserId() const {
    const auto& user = host_.auth.user();
    if (!user || !host_.auth.isAuthenticated()) return std::nullopt;
    return user->id;
}

QCoro::Task<> AuthWrapper::stopRemovedDevice(QString userId) {
    // Also while the session is being restored (a refused refresh at start): the account
    // stops here unless another one is signed in meanwhile.
    const std::optional<QString> current = signedInUserId();
    // A removal of account A does nothing while B is signed in, but goes ahead when A or nobody
    // is.
    if (current && *current != userId) co_return;
    // Copied to a local, and the fallback captures the provider instead of this, so the sign-out
    // can still run if the wrapper goes away during the wait below.
    std::function<QCoro::Task<>()> signOut = host_.signOut;
    if (!signOut) {
        login::VelmAuthProvider* auth = &host_.auth;
        signOut = [auth]() { return auth->signOut(); };
    }
    auto clearSetupFlag = [](QString id) { platform::Preferences::instance().remove(setupFlagKey(id)); };
    auto guard = scope_.guard();
    // The app:: qualifier is needed: inside this class the bare name would find the member
    // function and not the free one.
    co_await app::stopRemovedDevice(services_->encryptionSetupBackend(), std::move(signOut), std::move(clearSetupFlag),
                                    userId);
    if (guard.alive()) build();
}

// Builds at once, in spite of the name. The delay, if there is one, comes from build() itself,
// which only notes a call that arrives while it is running.
void AuthWrapper::rebuildSoon() {
    if (scope_.alive()) build();
}

void AuthWrapper::build() {
    // A QCoro task runs at once up to its first real suspension, so a check started below can
    // finish and call build() from inside build(). That inner call only sets buildAgain_, and the
    // loop then makes another pass with fresh inputs instead of nesting show().
    if (building_) {
        buildAgain_ = true;
        return;
    }
    building_ = true;
    do {
        buildAgain_ = false;
        const bool authenticated = host_.state.isAuthenticated();
        RoutingInputs in;
        in.authLoading = host_.state.authLoading();
        in.initialLoad = isInitialLoad_;
        in.authenticated = authenticated;
        if (!(in.authLoading && isInitialLoad_)) {
            // One-way: nothing in this class sets it back, so the loading page of the first load
            // does not return for later authLoading changes.
            isInitialLoad_ = false;
            in.initialLoad = false;
            if (!authenticated) {
                // An empty optional means the preference has not been read yet. Reading it once
                // per signed-out period also means one wait loop at most is started for it;
                // signOutReset empties it again.
                if (!sessionRecoveryPending_) {
                    bool pending = false;
                    try {
                        pending = platform::Preferences::instance()
                                      .getBool(QStringLiteral("session_recovery_pending"))
                                      .value_or(false);
                    } catch (...) {
                    }
                    sessionRecoveryPending_ = pending;
                    if (pending) core::start(recoveryWaitLoop(), QStringLiteral("session recovery wait"));
                }
                in.recoveryPending = *sessionRecoveryPending_;
                in.deviceRemoved = signed_out_device::removedAccount().has_value();
                // A reset is due only if a signed-in session left something behind: at a first
                // start without a session all three flags are false and nothing is scheduled.
                // While a recovery is pending the flags are kept, since the same session may come
                // back. resetScheduled_ keeps further builds from queueing a second reset.
                if (!in.recoveryPending && (showProfileSetup_ || encryptionSetupComplete_ || databaseInitialized_) &&
                    !resetScheduled_) {
                    resetScheduled_ = true;
                    auto guard = scope_.guard();
                    host_.frames.afterNextFrame([this, guard]() {
                        if (guard.alive()) core::start(signOutReset(), QStringLiteral("sign-out reset"));
                    });
                }
            } else if (const std::optional<login::User> user = host_.auth.user()) {
                in.hasUser = true;
                const QString userId = user->id;
                auto guard = scope_.guard();
                // Scheduled by each build with a signed-in user, with the id captured by value. A
                // failed switch is logged so that the exception does not leave the frame callback.
                host_.frames.afterNextFrame([this, guard, userId]() {
                    if (!guard.alive()) return;
                    try {
                        services_->switchEncryptionContext(userId);
                    } catch (...) {
                        Logger::error(QStringLiteral("❌ Failed to switch encryption context to user ") + userId +
                                      QStringLiteral(": ") + core::currentExceptionText());
                    }
                });
                // The status check comes before the rest: the database and parent work in the
                // other branch waits until a later build finds encryptionStatusChecked_ set.
                if (!encryptionStatusChecked_) {
                    if (!statusCheckRunning_)
                        core::start(checkEncryptionSetupStatus(userId), QStringLiteral("encryption status check"));
                } else {
                    if (!databaseInitialized_)
                        core::start(initializeDatabaseWithUser(*user), QStringLiteral("database initialization"));
                    // Limits this check to one per account: repeated builds for A skip it, and a
                    // change to B runs it again.
                    if (lastParentCheckUserId_ != userId) {
                        lastParentCheckUserId_ = userId;
                        Logger::info(QStringLiteral("🔄 Checking parent status after authentication..."));
                        host_.frames.afterNextFrame([this, guard]() {
                            if (guard.alive()) core::start(parentCheckAfterSignIn(), QStringLiteral("parent check"));
                        });
                    }
                }
            }
        }
        // Read after the block above and not together with the first inputs, because a check
        // started there may already have changed these flags.
        in.statusChecked = encryptionStatusChecked_;
        in.setupComplete = encryptionSetupComplete_;
        in.profileSetupOwed = showProfileSetup_;
        show(routeFor(in));
    } while (buildAgain_);
    building_ = false;
}

void AuthWrapper::show(AuthPage page) {
    // Without a session, routeFor gives encryptionSetup only for a removed device. The page value
    // is then the same as for ordinary set-up, so this second value is needed to notice a change
    // between the two modes.
    const bool removedMode = page == AuthPage::encryptionSetup && !host_.state.isAuthenticated();
    // Keeps the present screen, and whatever the user has entered in it, through builds that
    // change nothing. A missing screen forces a new one, except on loading and checking, which
    // have no model.
    if (page == page_ && removedMode == showingRemoved_ &&
        (screen_ || page == AuthPage::loading || page == AuthPage::checking))
        return;
    showingRemoved_ = removedMode;
    if (screenOwner_) {
        // The old view may still be drawn this frame, and a screen may be inside its own call.
        screenOwner_->deleteLater();
        screenOwner_ = nullptr;
        screen_ = nullptr;
    }
    page_ = page;
    screenSource_.clear();
    QPointer<AuthWrapper> self(this);
    // Parent of the screen built below, so a single deleteLater on it frees the page. As a child
    // of the wrapper it also goes when the wrapper does.
    auto* owner = new QObject(this);
    switch (page) {
    case AuthPage::loading:
    case AuthPage::checking:
        delete owner;
        owner = nullptr;
        break;
    case AuthPage::signIn: {
        CustomLoginScreen::Hooks hooks;
        hooks.onRegistered = [self]() {
            if (self) self->onRegistered();
        };
        // These two hooks hold the services and not the wrapper, so a profile creation under way
        // does not depend on the wrapper still existing.
        auto services = services_;
        hooks.createUserProfile = [services](QString name, QString id, QString username) {
            return services->createUserProfile(std::move(name), std::move(id), std::move(username));
        };
        hooks.isParent = [services]() { return services->isParent(); };
        screen_ = new CustomLoginScreen(host_.auth, host_.state, &host_.navigator, std::move(hooks), owner);
        screenSource_ = kLoginView;
        break;
    }
    case AuthPage::encryptionSetup: {
        EncryptionSetupScreen::Hooks hooks;
        hooks.onComplete = [self]() {
            if (self) self->onEncryptionSetupComplete();
        };
        Navigator* navigator = &host_.navigator;
        hooks.signOut = host_.signOut;
        // The task handed to the set-up screen finishes only when the pushed screen has closed,
        // not when it has opened.
        hooks.openLinkThisDevice = [navigator](QString userId) -> QCoro::Task<> {
            const int handle = navigator->push(QStringLiteral("LinkThisDeviceScreen"), QVariantMap{{"userId", userId}});
            co_await waitUntilClosed(*navigator, handle);
        };
        auto* setup = new EncryptionSetupScreen(host_.auth, services_->encryptionSetupBackend(), host_.dialogs,
                                                host_.snackBars, std::move(hooks), owner);
        if (removedMode) {
            // The removed account must be forgotten before the rebuild: while it is still
            // recorded, routeFor would choose this same page again. With it gone, the signed-out
            // route leads to signIn, or to loading if a recovery is pending.
            setup->showRemovedDevice([self]() {
                signed_out_device::forgetRemoved();
                chat::device_removal::reset();
                if (self) self->rebuildSoon();
            });
        }
        screen_ = setup;
        screenSource_ = kEncryptionSetupView;
        break;
    }
    case AuthPage::profileSetup: {
        const ScreenInstance instance = ScreenRegistry::create(
            ScreenRequest{QStringLiteral("ProfileSetupScreen"), {}, [self]() {
                              if (self) self->onProfileSetupComplete();
                          }},
            owner);
        screen_ = instance.model;
        screenSource_ = instance.source;
        break;
    }
    case AuthPage::home:
        screen_ = new MainScreen(*parentStatus_, host_.navigator, host_.scope, ResponsiveHelper::currentPlatform(), owner);
        screenSource_ = kMainView;
        break;
    }
    // The signal comes after page_, screen_, screenSource_ and the owner are all set, so a view
    // that reads them in response sees values of one page.
    screenOwner_ = owner;
    Q_EMIT pageChanged();
}

// routeFor looks at this flag last, so a newly registered user still passes the status check and
// encryption set-up before profile set-up appears.
void AuthWrapper::onRegistered() {
    showProfileSetup_ = true;
    rebuildSoon();
}

void AuthWrapper::onProfileSetupComplete() {
    showProfileSetup_ = false;
    rebuildSoon();
}

// The user moves on without waiting for the server: the flag in memory is set here, while
// markEncryptionSetupComplete stores the lasting one only after the keys are confirmed.
void AuthWrapper::onEncryptionSetupComplete() {
    if (const std::optional<QString> userId = signedInUserId()) {
        core::start(markEncryptionSetupComplete(*userId), QStringLiteral("mark encryption set-up complete"));
        services_->unblockSync(*userId);
        // A device linked or given a new key in this run had no heartbeat armed at the start.
        services_->armDeviceHeartbeat();
    }
    encryptionSetupComplete_ = true;
    rebuildSoon();
}

QCoro::Task<> AuthWrapper::recoveryWaitLoop() {
    auto guard = scope_.guard();
    int quietPasses = 0;
    for (;;) {
        co_await core::sleep(kRecoveryPassMs);
        if (!guard.alive()) co_return;
        // The flag lives in the synchronous store, where start-up and recovery write it.
        bool pending = false;
        try {
            pending = platform::Preferences::instance().getBool(QStringLiteral("session_recovery_pending")).value_or(false);
        } catch (...) {
        }
        // The recovery settles the flag itself (restored, or given up after its last retry);
        // until then the loading screen stays, never a form that the restored session replaces.
        if (pending) continue;
        // The flag can be settled before the provider reports the restored session, so a
        // signed-out state is accepted only after several quiet passes. If the limit were 3,
        // passes one and two would continue and the third would go on. An authenticated session
        // ends the wait at once.
        if (!host_.auth.isAuthenticated() && ++quietPasses < kQuietRecoveryPasses) continue;
        // Set to false and not emptied, so the build() below does not read the preference again
        // and can show the sign-in page.
        sessionRecoveryPending_ = false;
        build();
        co_return;
    }
}

// A stored set-up flag is first tested against the key on this device and then against the saved
// identity state. Only without a flag that passes both are the keys validated through the
// services. Results stay in locals until the guard and the account have been checked.
QCoro::Task<> AuthWrapper::checkEncryptionSetupStatus(QString userId) {
    if (encryptionStatusChecked_ || statusCheckRunning_) co_return;
    statusCheckRunning_ = true;
    auto guard = scope_.guard();
    auto services = services_;
    platform::Preferences& prefs = platform::Preferences::instance();
    const QString key = setupFlagKey(userId);
    std::optional<KeyValidationState> validation;
    bool cached = false;
    bool failed = false;
    QString error;
    try {
        cached = prefs.getBool(key).value_or(false);
        if (cached) {
            // Keeps "no key here" apart from "could not look". A keystore that throws leaves the
            // stored flag in force; only a successful look-up that finds no key removes it.
            bool readable = true;
            std::optional<QString> publicKey;
            try {
                publicKey = co_await services->localAccountPublicKey(userId);
            } catch (...) {
                readable = false;
                Logger::warning(QStringLiteral("⚠️ ENCRYPTION CHECK: keystore unreadable for user ") + userId +
                                QStringLiteral(": ") + core::currentExceptionText());
            }
            if (readable && !publicKey) {
                Logger::warning(QStringLiteral("⚠️ ENCRYPTION CHECK: stale set-up flag for user ") + userId +
                                QStringLiteral(" — no private key on this device"));
                prefs.remove(key);
                cached = false;
            }
        }
        if (cached) {
            const std::optional<QString> name = prefs.getString(chat::EncryptionService::identityStatePrefsKey(userId));
            // A missing or unrecognised name gives no state, and the flag then stays.
            const std::optional<IdentityState> state = name ? chat::identityStateFromName(*name) : std::nullopt;
            if (state && !keyHoldingOrUndecided(*state)) {
                Logger::warning(QStringLiteral("⚠️ ENCRYPTION CHECK: this device does not hold the account key (") +
                                *name + QStringLiteral(") — set-up flag removed"));
                prefs.remove(key);
                cached = false;
            }
        }
        if (!cached) validation = co_await services->validateKeys(userId);
    } catch (...) {
        failed = true;
        error = core::currentExceptionText();
    }
    if (!guard.alive()) co_return;
    statusCheckRunning_ = false;
    // A sign-out or another account meanwhile: the answer belongs to nobody on screen.
    if (signedInUserId() != userId) {
        // statusCheckRunning_ is already cleared and encryptionStatusChecked_ is still false, so
        // this build can start a new check for whoever is signed in now.
        build();
        co_return;
    }
    encryptionStatusChecked_ = true;
    if (failed) {
        Logger::error(QStringLiteral("❌ ENCRYPTION CHECK: Failed to validate keys for user ") + userId +
                      QStringLiteral(": ") + error);
        encryptionSetupComplete_ = false;
    } else if (cached) {
        Logger::info(QStringLiteral("✅ CACHED: User ") + userId + QStringLiteral(" already has encryption setup complete"));
        encryptionSetupComplete_ = true;
        services->unblockSync(userId);
    } else if (*validation == KeyValidationState::valid) {
        encryptionSetupComplete_ = true;
        // A failed write does not change the answer for this run; without the stored flag the next
        // start validates again.
        try {
            prefs.setBool(key, true);
        } catch (...) {
            Logger::warning(QStringLiteral("⚠️ ENCRYPTION CHECK: could not store the set-up flag: ") +
                            core::currentExceptionText());
        }
        services->unblockSync(userId);
    } else if (*validation == KeyValidationState::invalid) {
        encryptionSetupComplete_ = false;
        try {
            prefs.remove(key);
        } catch (...) {
        }
        services->blockSync(userId);
    } else {
        Logger::warning(QStringLiteral("⚠️ ENCRYPTION CHECK: Could not reach the key server for user ") + userId +
                        QStringLiteral(" — continuing; checking again at the next start"));
        // Neither valid nor invalid: the user is let in for this run, but no flag is stored, so
        // the doubt does not become a lasting yes.
        encryptionSetupComplete_ = true;
        services->unblockSync(userId);
    }
    build();
}

// Uses only its own copies after the wait and no member of the wrapper, so it needs no guard. A
// state other than valid, or an exception, leaves the flag unset.
QCoro::Task<> AuthWrapper::markEncryptionSetupComplete(QString userId) {
    auto services = services_;
    try {
        const KeyValidationState state = co_await services->validateKeys(userId);
        if (state == KeyValidationState::valid) {
            platform::Preferences::instance().setBool(setupFlagKey(userId), true);
            Logger::info(QStringLiteral("✅ PERSISTENT: Marked encryption setup complete for user ") + userId);
        } else {
            Logger::warning(QStringLiteral("⚠️ PERSISTENT: no confirmed server key row for user ") + userId +
                            QStringLiteral(" — checking again at the next start"));
        }
    } catch (...) {
        Logger::error(QStringLiteral("❌ PERSISTENT: Could not mark encryption setup complete for user ") + userId +
                      QStringLiteral(": ") + core::currentExceptionText());
    }
}

QCoro::Task<> AuthWrapper::initializeDatabaseWithUser(login::User user) {
    // Set before the first wait, so builds that run meanwhile do not start a second
    // initialization. A failure sets it back below, and the next build() with a checked status
    // tries again.
    databaseInitialized_ = true;
    auto guard = scope_.guard();
    auto services = services_;
    bool failed = false;
    QString error;
    try {
        co_await services->ensureProfile(user);
        const QString displayName = user.name.isEmpty() ? user.username : user.name;
        const QString username = user.username.isEmpty() ? user.email.section(QLatin1Char('@'), 0, 0) : user.username;
        co_await services->initializeDatabase(displayName, user.email, user.id, username);
    } catch (...) {
        failed = true;
        error = core::currentExceptionText();
    }
    if (!failed) co_return;
    Logger::error(QStringLiteral("❌ Background database initialization failed: ") + error);
    if (guard.alive()) databaseInitialized_ = false;
}

QCoro::Task<> AuthWrapper::parentCheckAfterSignIn() {
    auto guard = scope_.guard();
    auto services = services_;
    // The answer belongs to the account now signed in.
    parentStatus_->invalidate();
    // Lets the school session ask during its own waits whether the wrapper still exists.
    auto wanted = [guard]() { return guard.alive(); };
    co_await school_session::startForParent(services, wanted);
}

QCoro::Task<> AuthWrapper::signOutReset() {
    auto guard = scope_.guard();
    auto services = services_;
    try {
        services->switchEncryptionContext(QString());
    } catch (...) {
        Logger::error(QStringLiteral("❌ Failed to reset the encryption context: ") + core::currentExceptionText());
    }
    QStringList accounts;
    // After a sign-out the provider may have no user any more, so the id of the last parent check
    // is added as well. Both can be the same account, which then appears twice in the list.
    if (const auto& user = host_.auth.user()) accounts << user->id;
    if (lastParentCheckUserId_) accounts << *lastParentCheckUserId_;
    co_await school_session::end(services, accounts);
    if (!guard.alive()) co_return;
    Logger::info(QStringLiteral("🔐 Preserving encryption setup flags for account switching"));
    // Cleared only after the school session has ended. Until then resetScheduled_ stays true, so
    // builds during the wait cannot queue another reset.
    showProfileSetup_ = false;
    encryptionSetupComplete_ = false;
    databaseInitialized_ = false;
    encryptionStatusChecked_ = false;
    // Checked again at the next sign-in, whose first sync waits for it.
    services->forgetKeyChecks();
    // Emptied and not set to false, so the build() below reads the recovery preference afresh.
    sessionRecoveryPending_.reset();
    lastParentCheckUserId_.reset();
    resetScheduled_ = false;
    parentStatus_->invalidate();
    build();
}

void AuthWrapper::onIdentityStateChanged(std::optional<IdentityState> state) {
    if (!state || keyHoldingOrUndecided(*state)) return;
    // The set-up screen is already the answer here, so repeated reports of a lost key do not block
    // sync and rebuild again.
    if (encryptionStatusChecked_ && !encryptionSetupComplete_) return;
    Logger::warning(QStringLiteral("🔑 IDENTITY: this device no longer holds the account key (") +
                    chat::identityStateName(*state) + QStringLiteral(") — leaving the app for the setup screen"));
    if (const std::optional<QString> userId = signedInUserId()) {
        try {
            // Without this the next start would find the stored flag and begin from the cached
            // path. A failure here is only logged, so the sync block and the page change still
            // follow.
            platform::Preferences::instance().remove(setupFlagKey(*userId));
        } catch (...) {
            Logger::warning(QStringLiteral("Could not clear the stale encryption flag: ") + core::currentExceptionText());
        }
        services_->blockSync(*userId);
    }
    encryptionSetupComplete_ = false;
    // Marked as checked because the answer is now known: with this true and
    // encryptionSetupComplete_ false, a signed-in user is routed to encryptionSetup and not to
    // checking, and no new status check starts.
    encryptionStatusChecked_ = true;
    build();
}

}  // namespace velm::app
