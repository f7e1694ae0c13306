/*
 * Finds out whether this device can use the account's encryption key and leads the user to the
 * next step: continue, try again, link, create a new key or sign out. generateKeys() settles what
 * an earlier sign-out left open, asks the backend for the identity state and maps the answer to
 * state_. Texts, accent and buttons are computed from state_ and a few flags, and changed() tells
 * the view to read them again. Checks and resets carry an attempt number besides the scope guard,
 * so an answer that comes after closing or after a newer attempt is dropped.
 */
#include "velm_rodavuz/screens/auth/encryption_setup_screen.h"

#include "core/async.h"
#include "core/clock.h"
#include "platform/preferences.h"
#include "velm_login/providers/auth_provider.h"
#include "velm_rodavuz/screens/auth/encryption_setup_backend.h"
#include "velm_rodavuz/screens/auth/signed_out_device.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/logger.h"

#include <QVariantMap>

namespace velm::app {

using chat::IdentityResetFailure;
using chat::IdentityState;

namespace {

// Serves both as the button text and as the value the dialog's answer is compared with, so the
// request and the check have to share the constant.
const QString kUseAnyway = QStringLiteral("Create a new key");
const QString kSignOut = QStringLiteral("Sign Out");
const QString kCancel = QStringLiteral("Cancel");

// Words for a reset that returned no key. A missing reason counts as unknown, and unknown and
// keyStoreFailure leave the switch to share the closing text. The keyNotKept text says that the
// account did change; resetIdentity() sets accountChanged_ for the same case so that the status
// line agrees with it.
QString resetFailureText(std::optional<IdentityResetFailure> failure) {
    switch (failure.value_or(IdentityResetFailure::unknown)) {
    case IdentityResetFailure::deviceRevoked:
        return QStringLiteral("This device was removed from your account, so it can no longer set up a key here. Sign "
                              "out and sign in again to continue.");
    case IdentityResetFailure::reauthRequired:
        return QStringLiteral("For your security this needs a recent sign-in. Sign out, sign in again, and then choose "
                              "this option within five minutes.");
    case IdentityResetFailure::bootstrapTooYoung:
        return QStringLiteral("This device signed in too recently to replace your other devices. Link it from one of "
                              "them instead, or try again later.");
    case IdentityResetFailure::otherDevicesLinked:
        return QStringLiteral("Your other devices are still linked to this account. Update this app, or link this "
                              "device from one of them.");
    case IdentityResetFailure::keyNotKept:
        return QStringLiteral("Your account now has a new key and your other devices were signed out, but this "
                              "device could not store the new key. Tap Try Again to finish setting it up here, then "
                              "set up your other devices again.");
    case IdentityResetFailure::unknown:
    case IdentityResetFailure::keyStoreFailure:
        break;
    }
    return QStringLiteral("Couldn't create a new key for this device. Nothing was changed on your account — you can try "
                          "again.");
}

QVariantMap feature(const char* icon, const char* title, const char* text) {
    return {{"icon", QString::fromUtf8(icon)}, {"title", QString::fromUtf8(title)}, {"text", QString::fromUtf8(text)}};
}

// Default for the clearSetupFlag hook. The key ends in the user id, so signing out one account
// leaves the flags of others in place.
void removeSetupFlag(const QString& userId) {
    platform::Preferences::instance().remove(QStringLiteral("encryption_setup_complete_") + userId);
}

// Settles what the account's last sign-out here left owed: the device revoke the server
// did not hear, and whether another device still holds the wiped key. Nothing is written
// once `current` says the user is no longer the one signed in here.
QCoro::Task<> settleSignOut(std::shared_ptr<EncryptionSetupBackend> backend, QString user,
                            std::function<bool()> current) {
    // `current` tests the screen and the user, not the attempt: if the watchdog has already given
    // up on the check, what is learned here is still recorded as long as the same user is signed
    // in.
    std::optional<QString> owed = signed_out_device::unrevoked(user);
    if (owed) {
        // The last sign-out here could not reach the server: its device goes now.
        bool revoked = false;
        // A throw and a false answer end alike: `owed` stays set, and the list of active devices
        // below decides whether the record can go.
        try {
            revoked = co_await backend->revokeDevice(*owed);
            Logger::info(QStringLiteral("SIGNOUT: registry revoke for ") + *owed + QStringLiteral(" \u2192 ") +
                         (revoked ? QStringLiteral("true") : QStringLiteral("false")));
        } catch (...) {
            Logger::warning(QStringLiteral("SIGNOUT: registry revoke failed: ") + core::currentExceptionText());
        }
        if (!current()) co_return;
        if (revoked) {
            signed_out_device::forgetUnrevoked(user);
            owed.reset();
        }
    }
    // With no revoke owed and the copies already counted there is nothing to ask, which saves the
    // registry call.
    if (!owed && !signed_out_device::copiesUncounted(user)) co_return;
    // The registry's active devices tell whether the owed row is gone (revoked or never
    // there) and how many other devices still hold the key.
    std::optional<QStringList> active;
    try {
        active = co_await backend->activeDeviceIds(user);
    } catch (...) {
        Logger::warning(QStringLiteral("SIGNOUT: could not count the account devices: ") + core::currentExceptionText());
    }
    // Without a list nothing is concluded, and the records stay as they are for the next check.
    if (!active || !current()) co_return;
    // An owed id that is absent from the active list needs no revoke any more, even if the call
    // above failed.
    if (owed && !active->contains(*owed)) signed_out_device::forgetUnrevoked(user);
    if (!signed_out_device::copiesUncounted(user)) co_return;
    // The owed device is the one that signed out here, so it does not count as another holder of
    // the key. With A owed and A, B, C active the count is 2; with nothing owed the comparison is
    // with an empty id and the count is 3.
    int others = 0;
    for (const QString& id : *active)
        if (id != owed.value_or(QString())) ++others;
    signed_out_device::settleCount(user, others);
}

}  // namespace

QString keyGenerationStateName(KeyGenerationState state) {
    switch (state) {
    case KeyGenerationState::idle: return QStringLiteral("idle");
    case KeyGenerationState::generating: return QStringLiteral("generating");
    case KeyGenerationState::success: return QStringLiteral("success");
    case KeyGenerationState::failed: return QStringLiteral("failed");
    case KeyGenerationState::blocked: return QStringLiteral("blocked");
    case KeyGenerationState::linkRequired: return QStringLiteral("linkRequired");
    }
    return {};
}

EncryptionSetupScreen::EncryptionSetupScreen(login::VelmAuthProvider& auth,
                                             std::shared_ptr<EncryptionSetupBackend> backend, DialogService& dialogs,
                                             SnackBarHost& snackBars, Hooks hooks, QObject* parent)
    : QObject(parent),
      auth_(auth),
      backend_(std::move(backend)),
      dialogs_(dialogs),
      snackBars_(snackBars),
      hooks_(std::move(hooks)) {
    // confirmAndSignOut() calls this hook without testing it, so an empty one has to be filled
    // here.
    if (!hooks_.clearSetupFlag) hooks_.clearSetupFlag = removeSetupFlag;
}

EncryptionSetupScreen::~EncryptionSetupScreen() {
    // Once the scope is closed the guards report the screen as gone, and a coroutine that resumes
    // later returns before it touches a member.
    scope_.close();
    autoRetryTimer_.cancel();
    watchdog_.cancel();
}

std::optional<QString> EncryptionSetupScreen::currentUserId() const {
    if (!auth_.user()) return std::nullopt;
    return auth_.user()->id;
}

// Sorts raw exception text by keyword, ignoring case. The first match wins, so the order of the
// tests matters: "Device lost its network" gets the connection text although it names the device
// too. "Not signed in", set by resetIdentity(), matches no keyword and gets the closing sentence.
QString EncryptionSetupScreen::errorMessageFor(const QString& error) {
    const QString text = error.toLower();
    if (text.contains(QStringLiteral("network")) || text.contains(QStringLiteral("connection")))
        return QStringLiteral("No connection to velm. Check your internet and try again.");
    if (text.contains(QStringLiteral("permission")))
        return QStringLiteral("This device would not let velm store your key securely. Check the app permissions and "
                              "try again.");
    if (text.contains(QStringLiteral("device")))
        return QStringLiteral("This device's secure storage isn't available, so your key can't be kept safe here.");
    return QStringLiteral("Something went wrong setting up encryption. It hasn't changed anything on your account.");
}

// Starts a task that no caller awaits, so the coroutine itself has to check its guard after an
// await before it uses members.
void EncryptionSetupScreen::run(QCoro::Task<> task, const char* label) { core::start(std::move(task), QString::fromLatin1(label)); }

// Taking a new number makes the previous attempt stale: its coroutine and its watchdog compare
// their own number with attempt_ and leave.
int EncryptionSetupScreen::beginAttempt() {
    const int attempt = ++attempt_;
    armWatchdog(attempt);
    return attempt;
}

void EncryptionSetupScreen::armWatchdog(int attempt) {
    auto guard = scope_.guard();
    watchdog_ = core::clock().singleShot(kWatchdogMs, [this, guard, attempt]() {
        // The guard is tested first because attempt_ is a member and cannot be read once the
        // screen is gone.
        if (!guard.alive() || attempt != attempt_) return;
        ++attempt_;  // the late answer is dropped
        // Passing false arms no retry, so after a timeout the next try is up to the user.
        fail(QStringLiteral("This is taking longer than it should. Check your internet connection, then try again."),
             false);
    });
}

void EncryptionSetupScreen::cancelWatchdog() { watchdog_.cancel(); }

void EncryptionSetupScreen::fail(QString text, bool retry) {
    state_ = KeyGenerationState::failed;
    errorText_ = std::move(text);
    // Armed before changed() goes out, so that the status text and button label read in response
    // can already take the waiting retry into account.
    if (retry) scheduleAutoRetry();
    Q_EMIT changed();
}

void EncryptionSetupScreen::scheduleAutoRetry() {
    // At the limit the screen stays in the failed state until retryManually() sets the count back
    // to 0.
    if (retryCount_ >= kMaxAutoRetries) return;
    auto guard = scope_.guard();
    // The wait grows with the retries already made: 2000 ms before the first, 4000 before the
    // second and so on, as far as kMaxAutoRetries allows.
    autoRetryTimer_ = core::clock().singleShot(2000 * (retryCount_ + 1), [this, guard]() {
        if (!guard.alive()) return;
        // Counted when the timer fires rather than when it is armed, so a retry cancelled while
        // waiting uses up nothing.
        ++retryCount_;
        run(generateKeys(), "encryption set-up retry");
    });
}

// Runs one check of the account: settle old sign-outs, resolve the identity state, choose a screen
// state. It goes on to resetIdentity() in a single case, when the sign-out here wiped the only
// copy of the key. Without a signed-in user it returns and leaves the screen as it was.
QCoro::Task<> EncryptionSetupScreen::generateKeys() {
    const std::optional<QString> userId = currentUserId();
    if (!userId) co_return;
    // A check started by hand may overtake a waiting retry, which would otherwise start a second
    // one later.
    autoRetryTimer_.cancel();
    const int attempt = beginAttempt();
    state_ = KeyGenerationState::generating;
    errorText_.reset();
    Q_EMIT changed();

    auto guard = scope_.guard();
    auto backend = backend_;
    const QString user = *userId;
    // Compares against the user this check began with, so settleSignOut() stops writing once the
    // screen is closed or another account has signed in.
    auto current = [this, guard, user]() { return guard.alive() && currentUserId() == user; };
    // Has to come before the identity question is acted on: the newDevice branch below reads the
    // records that this call settles.
    co_await settleSignOut(backend, user, current);
    if (!guard.alive() || attempt != attempt_) co_return;
    std::optional<IdentityState> answer;
    QString error;
    try {
        answer = co_await backend->resolveIdentityState(user);
    } catch (...) {
        error = core::currentExceptionText();
    }
    // The watchdog raises attempt_ when it fires, so an answer that comes after the timeout ends
    // here and the timeout message stays on the screen.
    if (!guard.alive() || attempt != attempt_) co_return;
    cancelWatchdog();
    // No value means that the call threw. Like the unknown state below, this is worth an automatic
    // retry, while the text depends on the exception.
    if (!answer) {
        fail(errorMessageFor(error), true);
        co_return;
    }
    switch (*answer) {
    case IdentityState::unknown:
        fail(QStringLiteral("Couldn't reach velm to check this account. Check your internet connection."), true);
        co_return;
    case IdentityState::virginAccount:
    case IdentityState::orphanLocalKey:
    case IdentityState::matched:
    case IdentityState::zeroActiveRecoverable:
        state_ = KeyGenerationState::success;
        break;
    case IdentityState::supersededLocalKey:
    case IdentityState::foreignLocalKey:
    case IdentityState::zeroActiveForeign:
        state_ = KeyGenerationState::blocked;
        // Not awaited: the blocked screen shows at once, and a second changed() turns it into the
        // removed-device version if the registry confirms the removal.
        run(refreshRemovedFlag(), "encryption set-up removed flag");
        break;
    case IdentityState::newDevice:
    case IdentityState::zeroActiveNoLocal:
        // Still true when settleSignOut() could not read the device list. The test comes before
        // both the reset and the link state, because each of them depends on knowing whether
        // another device holds the key.
        if (signed_out_device::copiesUncounted(user)) {
            // Whether a device is left to link from is still unknown: asking for a link
            // could send the user to a device that does not exist.
            fail(QStringLiteral("Couldn't reach velm to check this account. Check your internet connection."), true);
            co_return;
        }
        if (signed_out_device::onlyCopyWiped(user)) {
            // The user signed out of the only device holding the key and was told a new key
            // would follow: no device is left to link from.
            Logger::info(QStringLiteral("SETUP: the only copy of the key was wiped at sign-out; creating a new key"));
            // resetIdentity() takes its own attempt number, sets state_ and emits changed(), so
            // this coroutine has to return afterwards without setting anything more.
            co_await resetIdentity(user);
            co_return;
        }
        state_ = KeyGenerationState::linkRequired;
        break;
    }
    // Reached once the check has settled on a state, which makes the record of a wiped only copy
    // obsolete. The failure paths above return earlier and keep it, so the next check can still
    // act on it.
    if (*answer != IdentityState::unknown) signed_out_device::forgetOnlyCopyWiped(user);
    Q_EMIT changed();
}

// A try made by the user restores the full allowance of automatic retries, and the next wait is
// 2000 ms again.
QCoro::Task<> EncryptionSetupScreen::retryManually() {
    autoRetryTimer_.cancel();
    retryCount_ = 0;
    co_await generateKeys();
}

// Asks the registry whether a blocked device was removed from the account, which decides between
// "Check Again" and "Sign in again" on the button.
QCoro::Task<> EncryptionSetupScreen::refreshRemovedFlag() {
    const std::optional<QString> userId = currentUserId();
    if (!userId || userId->isEmpty()) co_return;
    auto guard = scope_.guard();
    auto backend = backend_;
    try {
        const std::optional<QString> deviceId = co_await backend->readDeviceKeyId(*userId);
        if (!deviceId || deviceId->isEmpty()) co_return;
        const std::optional<bool> revoked = co_await backend->isThisDeviceRevoked(*deviceId, *userId);
        // An empty optional is not equal to true, so an unknown answer leaves removed_ as it was.
        // A missing device id and an exception have the same effect.
        if (guard.alive() && revoked == true) {
            removed_ = true;
            Q_EMIT changed();
        }
    } catch (...) {
        // The registry's answer only refines the stopped screen.
    }
}

QCoro::Task<> EncryptionSetupScreen::openLinkThisDevice() {
    const std::optional<QString> userId = currentUserId();
    if (!userId) co_return;
    auto guard = scope_.guard();
    // The copy in the coroutine frame keeps the callable alive if the screen is destroyed while
    // linking is still running.
    auto open = hooks_.openLinkThisDevice;
    if (open) co_await open(*userId);
    if (!guard.alive()) co_return;
    // Runs however the linking ended, even if the user backed out: the hook's outcome is not used,
    // and a new check shows whether the key is here now.
    co_await retryManually();
}

QCoro::Task<> EncryptionSetupScreen::confirmAndResetIdentity() {
    auto guard = scope_.guard();
    DialogRequest request{
        QStringLiteral("Use this device anyway?"),
        QStringLiteral("This device does not have your encryption key.\n\n"
                       "If you continue, a new key is created for this device. Your other devices will stop receiving "
                       "new messages until you set them up again, and messages sent before now will stay unreadable "
                       "here.\n\n"
                       "If you still have your other phone, cancel and open velm there instead — nothing will be lost."),
        QStringList{kCancel, kUseAnyway}, true};
    const std::optional<QString> answer = co_await dialogs_.ask(request);
    // An empty answer differs from kUseAnyway as well, so nothing but the explicit choice leads to
    // a reset.
    if (!guard.alive() || answer != kUseAnyway) co_return;

    // Read after the dialog, since the sign-in may have changed while it was open. Without a user,
    // resetIdentity() reports a failure and does not call the backend.
    const std::optional<QString> userId = currentUserId();
    co_await resetIdentity(userId);
}

// Asks the backend for a new account key and sorts the outcome three ways: an exception gets its
// text by keyword, a result with a key id is a success, and a result without one gets its text by
// failure reason. No automatic retry follows a failure here.
QCoro::Task<> EncryptionSetupScreen::resetIdentity(std::optional<QString> userId) {
    auto guard = scope_.guard();
    autoRetryTimer_.cancel();
    const int attempt = beginAttempt();
    state_ = KeyGenerationState::generating;
    errorText_.reset();
    Q_EMIT changed();

    auto backend = backend_;
    std::optional<chat::IdentityResetResult> result;
    // Preset for the case without a user, where no call is made; an exception overwrites it.
    QString error = QStringLiteral("Not signed in");
    if (userId) {
        try {
            result = co_await backend->resetAccountIdentity(*userId);
        } catch (...) {
            error = core::currentExceptionText();
        }
        // The server has answered: the next resolution shows what the account now needs.
        if (result) signed_out_device::forgetOnlyCopyWiped(*userId);
    }
    // Comes after the record was cleared above: the server's answer holds for the account even if
    // the screen has closed or the watchdog gave up, whereas the rest concerns this attempt's
    // display.
    if (!guard.alive() || attempt != attempt_) co_return;
    cancelWatchdog();
    if (!result) {
        fail(errorMessageFor(error), false);
        co_return;
    }
    if (result->keyId) {
        state_ = KeyGenerationState::success;
        errorText_.reset();
        Q_EMIT changed();
        co_return;
    }
    // generateKeys() does not reset this, so if a later check fails, the status line still says
    // that the key was replaced instead of claiming that nothing changed.
    accountChanged_ = result->failure == IdentityResetFailure::keyNotKept;
    fail(resetFailureText(result->failure), false);
}

// Signs out after a confirmation. The device is revoked first, then the session ends, and the
// local keys are cleared last, so a sign-out that throws leaves the keys on the device.
// signingOut_ blocks a second run and turns off the actions that test it.
QCoro::Task<> EncryptionSetupScreen::confirmAndSignOut() {
    if (signingOut_) co_return;
    auto guard = scope_.guard();
    DialogRequest request{kSignOut,
                          QStringLiteral("Signing out removes this device's copy of your encryption key. Your account "
                                         "and your other devices are not affected. You can sign back in at any time."),
                          QStringList{kCancel, kSignOut}, true};
    const std::optional<QString> answer = co_await dialogs_.ask(request);
    if (!guard.alive() || answer != kSignOut) co_return;
    signingOut_ = true;
    Q_EMIT changed();

    // A finished sign-out makes the routing close this screen: from here on only locals.
    const std::optional<QString> userId = currentUserId();
    auto backend = backend_;
    login::VelmAuthProvider* auth = &auth_;
    SnackBarHost* snackBars = &snackBars_;
    auto clearSetupFlag = hooks_.clearSetupFlag;
    auto signOut = hooks_.signOut;
    // A push token that could not be cleared does not hold up the sign-out.
    try {
        co_await backend->clearPushToken();
    } catch (...) {
    }
    std::optional<QString> failure;
    try {
        // Read while the account's chats are still open: sign-out closes them.
        std::vector<chat::KeyedConversation> conversations;
        if (userId) conversations = backend->keyedConversations(*userId);
        // This device's id when the server could not be told to drop it.
        std::optional<QString> unrevoked;
        if (userId) {
            // Not covered by the inner try: if reading the id throws, the outer catch reports a
            // failed sign-out, and both the session and the keys are left as they were.
            const std::optional<QString> deviceId = co_await backend->readDeviceKeyId(*userId);
            if (deviceId && !deviceId->isEmpty()) {
                bool revokeFailed = false;
                QString revokeError;
                // A failed revoke does not stop the sign-out. The id is kept in `unrevoked` for
                // the record written at the end, from which settleSignOut() can try again when
                // this user next runs a check here.
                try {
                    const bool revoked = co_await backend->revokeDevice(*deviceId);
                    if (!revoked) {
                        // The registry answers false when the server could not be reached too.
                        revokeFailed = true;
                        revokeError = QStringLiteral("refused");
                        unrevoked = deviceId;
                    }
                } catch (...) {
                    revokeFailed = true;
                    revokeError = core::currentExceptionText();
                    unrevoked = deviceId;
                }
                if (revokeFailed) Logger::warning(QStringLiteral("SETUP SIGNOUT: registry revoke failed: ") + revokeError);
            }
        }
        // The hook takes the place of the provider's own sign-out; the two are not run together.
        if (signOut) {
            co_await signOut();
        } else {
            co_await auth->signOut();
        }
        if (userId) {
            // Caught on its own, so a flag that cannot be removed does not keep the keys below
            // from being cleared.
            try {
                clearSetupFlag(*userId);
            } catch (...) {
                Logger::warning(QStringLiteral("SETUP SIGNOUT: could not clear the setup flag: ") +
                                core::currentExceptionText());
            }
        }
        bool keysFailed = false;
        QString keysError;
        try {
            if (userId) co_await backend->clearKeys(*userId, std::move(conversations));
        } catch (...) {
            keysFailed = true;
            keysError = core::currentExceptionText();
        }
        if (keysFailed) Logger::error(QStringLiteral("SETUP SIGNOUT: could not clear the encryption keys: ") + keysError);
        // The record stands for a sign-out that wiped the key, so it is not written when
        // clearKeys() threw.
        if (userId && !keysFailed) signed_out_device::remember(*userId, unrevoked, false);
    } catch (...) {
        failure = QStringLiteral("Sign out failed: ") + core::currentExceptionText();
    }
    // When routing has closed the screen after the sign-out, the coroutine ends here. What follows
    // touches members and needs the screen to be open still.
    if (!guard.alive()) co_return;
    if (failure) {
        signingOut_ = false;
        Q_EMIT changed();
        snackBars->show(*failure);
        co_return;
    }
    // A sign-out can return without throwing and leave the user authenticated; then the actions
    // are enabled again and the provider's error is shown. If the user is signed out, signingOut_
    // stays true until the screen goes away.
    if (auth->isAuthenticated()) {
        signingOut_ = false;
        Q_EMIT changed();
        snackBars->show(auth->error().value_or(QStringLiteral("Could not sign out. Try again.")));
    }
}

// One button whose action follows state_. primaryEnabled() is tested again here, so a call that
// arrives while the button should be off does nothing.
void EncryptionSetupScreen::primaryAction() {
    switch (state_) {
    case KeyGenerationState::idle: run(generateKeys(), "encryption set-up"); break;
    case KeyGenerationState::generating: break;
    case KeyGenerationState::success:
        if (hooks_.onComplete) hooks_.onComplete();
        break;
    case KeyGenerationState::failed:
        if (primaryEnabled()) run(retryManually(), "encryption set-up retry");
        break;
    case KeyGenerationState::blocked:
        if (!primaryEnabled()) break;
        // Another check would not bring a removed device back. The callback given to
        // showRemovedDevice() comes first; if removal was found by refreshRemovedFlag() and no
        // callback is set, the user goes through the normal sign-out.
        if (removed_ && signInAgain_) {
            signInAgain_();
        } else if (removed_) {
            run(confirmAndSignOut(), "encryption set-up sign-out");
        } else {
            run(retryManually(), "encryption set-up check");
        }
        break;
    case KeyGenerationState::linkRequired:
        if (primaryEnabled()) run(openLinkThisDevice(), "encryption set-up link");
        break;
    }
}

// Puts the screen into the removed state without a check. Cancelling both timers and raising
// attempt_ keeps a waiting retry or a running check from replacing that state afterwards.
void EncryptionSetupScreen::showRemovedDevice(std::function<void()> signInAgain) {
    cancelWatchdog();
    autoRetryTimer_.cancel();
    ++attempt_;
    state_ = KeyGenerationState::blocked;
    removed_ = true;
    errorText_.reset();
    signInAgain_ = std::move(signInAgain);
    Q_EMIT changed();
}

// Tests the state again, because a reset cuts the other devices off from new messages and must not
// start from a state that does not offer it.
void EncryptionSetupScreen::useThisDeviceAnyway() {
    if (showUseAnyway() && !signingOut_) run(confirmAndResetIdentity(), "encryption set-up reset");
}

void EncryptionSetupScreen::signOut() {
    if (!signingOut_) run(confirmAndSignOut(), "encryption set-up sign-out");
}

QString EncryptionSetupScreen::headline() const {
    switch (state_) {
    case KeyGenerationState::blocked: return QStringLiteral("This device needs setting up again");
    case KeyGenerationState::linkRequired: return QStringLiteral("Link this device");
    default: return QStringLiteral("Secure Your Messages");
    }
}

QString EncryptionSetupScreen::description() const {
    switch (state_) {
    case KeyGenerationState::blocked:
        // removed_ matters in the blocked state alone: the device either lost its place in the
        // account or holds a key the account has moved away from, and the two need different
        // advice.
        if (removed_)
            return QStringLiteral("This device was removed from your account, so it can no longer open new messages. "
                                  "Sign in again to start using it.");
        return QStringLiteral("There is an encryption key on this device, but your account has since moved to a "
                              "different one. Until this device has the right key, new messages cannot open here.");
    case KeyGenerationState::linkRequired:
        return QStringLiteral("Your account already has an encryption key, and it is on the device you normally use "
                              "velm on — not here. Link the two and it is copied across. Your other device keeps "
                              "working.");
    default:
        return QStringLiteral("velm encrypts every message so only you and the person you are talking to can read it. "
                              "This device needs its own encryption key before it can do that.");
    }
}

QString EncryptionSetupScreen::statusTitle() const {
    switch (state_) {
    case KeyGenerationState::idle: return QStringLiteral("Ready to Set Up");
    case KeyGenerationState::generating: return QStringLiteral("Checking Your Account...");
    case KeyGenerationState::success: return QStringLiteral("This Device Is Ready");
    case KeyGenerationState::failed: return QStringLiteral("Setup Failed");
    case KeyGenerationState::blocked: return QStringLiteral("Setup Stopped");
    case KeyGenerationState::linkRequired: return QStringLiteral("One Step From Your Other Device");
    }
    return {};
}

QString EncryptionSetupScreen::statusText() const {
    switch (state_) {
    case KeyGenerationState::idle: return QStringLiteral("Tap the button below to set up encryption on this device");
    case KeyGenerationState::generating:
        return QStringLiteral("Working out what this device needs. Nothing is changed until we know.");
    case KeyGenerationState::success: return QStringLiteral("Your messages on this device are end-to-end encrypted");
    case KeyGenerationState::failed:
        // The order of the tests matters: a waiting retry is announced first, then a replaced key.
        // With accountChanged_ set, the last text would be untrue.
        return autoRetryPending() ? QStringLiteral("Trying again automatically...")
                                  : accountChanged_ ? QStringLiteral("Your account's key was replaced. Tap Try Again below.")
                                  : QStringLiteral("Nothing on your account was changed. Tap Try Again below.");
    case KeyGenerationState::blocked:
        return QStringLiteral("Nothing has been changed. Check Again looks for the right key without touching your "
                              "account. If you no longer have your other device, you can create a new key here "
                              "instead.");
    case KeyGenerationState::linkRequired:
        return QStringLiteral("Tap Link This Device and this screen will show a square code. On the device that "
                              "already works, open Settings, then Linked devices, and scan it.\n\nMessages sent before "
                              "you link will not appear on this device.");
    }
    return {};
}

QString EncryptionSetupScreen::accent() const {
    switch (state_) {
    case KeyGenerationState::idle:
    case KeyGenerationState::linkRequired: return QStringLiteral("blue");
    case KeyGenerationState::generating:
    case KeyGenerationState::blocked: return QStringLiteral("orange");
    case KeyGenerationState::success: return QStringLiteral("green");
    case KeyGenerationState::failed: return QStringLiteral("red");
    }
    return {};
}

// The default covers idle, generating, success and failed, which share the general introduction.
QVariantList EncryptionSetupScreen::features() const {
    switch (state_) {
    case KeyGenerationState::blocked:
        return {feature("check", "Nothing has changed yet", "Your account and your other devices are untouched."),
                feature("refresh", "Check Again is safe", "It only looks. It can never change your account."),
                feature("warning", "A new key has a cost",
                        "Your other devices stop receiving new messages until you set them up again.")};
    case KeyGenerationState::linkRequired:
        return {feature("devices", "Your other device keeps working",
                        "Linking does not sign it out and does not change its key."),
                feature("history", "Old messages stay where they are",
                        "Messages sent before you link will not appear on this device."),
                feature("lock", "velm never sees your key",
                        "It travels between your two devices in a sealed form only they can open.")};
    default:
        return {feature("lock", "End-to-End Encrypted", "Only you and recipient can read messages"),
                feature("eye-off", "Private by Design", "Even we cannot access your conversations"),
                feature("hub", "Secure Key Storage", "Keys stored safely on your device only")};
    }
}

QString EncryptionSetupScreen::primaryLabel() const {
    switch (state_) {
    case KeyGenerationState::idle:
    case KeyGenerationState::generating: return QStringLiteral("Set Up Encryption");
    case KeyGenerationState::success: return QStringLiteral("Continue");
    case KeyGenerationState::failed:
        return autoRetryPending() ? QStringLiteral("Trying again...") : QStringLiteral("Try Again");
    case KeyGenerationState::blocked:
        // Signing in again starts with a sign-out here, so the label shows that progress while
        // signingOut_ is set.
        if (removed_) return signingOut_ ? QStringLiteral("Signing out…") : QStringLiteral("Sign in again");
        return QStringLiteral("Check Again");
    case KeyGenerationState::linkRequired: return QStringLiteral("Link This Device");
    }
    return {};
}

bool EncryptionSetupScreen::primaryEnabled() const {
    switch (state_) {
    case KeyGenerationState::idle:
    case KeyGenerationState::success: return true;
    case KeyGenerationState::generating: return false;
    // Off while a retry is waiting, so that a click and the timer do not both start a check.
    case KeyGenerationState::failed: return !autoRetryPending() && !signingOut_;
    case KeyGenerationState::blocked:
    case KeyGenerationState::linkRequired: return !signingOut_;
    }
    return false;
}

bool EncryptionSetupScreen::showUseAnyway() const {
    // A removed device is not offered a new key, since it has to sign in again first. A failed
    // check does not offer one either, because the account's state is not known then.
    return (state_ == KeyGenerationState::blocked && !removed_) || state_ == KeyGenerationState::linkRequired;
}

bool EncryptionSetupScreen::showSignOutRow() const {
    // Unlike the new key, signing out is also offered after a failure. A removed device has no
    // such row, because its main button already leads to signing in again.
    return state_ == KeyGenerationState::failed || state_ == KeyGenerationState::linkRequired ||
           (state_ == KeyGenerationState::blocked && !removed_);
}

}  // namespace velm::app
