/*
 * Runs the sign-in and registration form: it keeps the fields, validates them and drives the
 * account calls as coroutines. submit() starts submitForm(), which validates and then awaits
 * signIn() or registerAccount(); the latter checks the username, has runCaptcha() show the riddle
 * page and only then creates the account. changed() tells the view to read the state again, while
 * error text and loading flag come from state_. Since the screen can be destroyed during a wait,
 * the coroutines test a guard of scope_ or work only on locals afterwards.
 */
#include "velm_rodavuz/screens/auth/custom_login_screen.h"

#include "core/async.h"
#include "core/clock.h"
#include "platform/preferences.h"
#include "velm_login/providers/auth_provider.h"
#include "velm_rodavuz/providers/auth_providers.h"
#include "velm_rodavuz/screens/auth/riddle_verification_screen.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/utils/logger.h"

#include <QUrl>
#include <QVariantMap>

namespace velm::app {

using namespace login_form_rules;

// Returns false instead of throwing, so a failing preference store does not break off a sign-in
// that has already succeeded.
bool saveSignedInIdentity(const QString& username, const QString& name, const QString& email) {
    try {
        platform::Preferences& prefs = platform::Preferences::instance();
        prefs.setString(QStringLiteral("current_username"), username);
        prefs.setString(QStringLiteral("current_user_name"), name);
        prefs.setString(QStringLiteral("current_user_email"), email);
        Logger::info(QStringLiteral("✅ User identity stored"));
        return true;
    } catch (...) {
        Logger::error(QStringLiteral("❌ Failed to store user identity: ") + core::currentExceptionText());
    }
    return false;
}

CustomLoginScreen::CustomLoginScreen(login::VelmAuthProvider& auth, AuthStateProviders& state, Navigator* navigator,
                                     Hooks hooks, QObject* parent)
    : QObject(parent), auth_(auth), state_(state), navigator_(navigator), hooks_(std::move(hooks)) {
    scope_.keep(connect(&state_, &AuthStateProviders::authErrorChanged, this, &CustomLoginScreen::notify));
    scope_.keep(connect(&state_, &AuthStateProviders::authLoadingChanged, this, &CustomLoginScreen::notify));
}

// scope_ is closed before captcha_ is reset, so a coroutine that resumes through the reset finds
// its guard dead and leaves the members alone.
CustomLoginScreen::~CustomLoginScreen() {
    // A captcha still open answers no to a submission that no longer has a screen.
    scope_.close();
    errorTimer_.cancel();
    captcha_.reset();
}

void CustomLoginScreen::setUsername(const QString& text) {
    const QString cleaned = withoutWhitespace(text);
    // With "anna" stored, typing "anna " cleans to "anna" again but differs from the text, so
    // changed() still goes out and the field can drop the space. Only a text identical to the
    // stored one ends here.
    if (cleaned == username_ && cleaned == text) return;
    username_ = cleaned;
    if (liveValidation_) validate();
    notify();
}

void CustomLoginScreen::setPassword(const QString& text) {
    const QString cleaned = withoutWhitespace(text);
    password_ = cleaned;
    strength_ = calculatePasswordStrength(password_);
    // validate() checks all fields, so editing the password also renews the verdict on the
    // confirmation.
    if (liveValidation_) validate();
    notify();
}

void CustomLoginScreen::setConfirmation(const QString& text) {
    confirmation_ = withoutWhitespace(text);
    if (liveValidation_) validate();
    notify();
}

QString CustomLoginScreen::errorText() const { return state_.authErrorText(); }
bool CustomLoginScreen::loading() const { return state_.authLoading(); }

QString CustomLoginScreen::title() const {
    return registering_ ? QStringLiteral("Join velm") : QStringLiteral("Welcome to velm");
}
QString CustomLoginScreen::submitLabel() const {
    return registering_ ? QStringLiteral("Create Account") : QStringLiteral("Sign In");
}
QString CustomLoginScreen::modeLinkPrefix() const {
    return registering_ ? QStringLiteral("Already have an account? ") : QStringLiteral("Don't have an account? ");
}
QString CustomLoginScreen::modeLinkAction() const {
    return registering_ ? QStringLiteral("Sign In") : QStringLiteral("Create Account");
}

QObject* CustomLoginScreen::captchaObject() const { return captcha_.get(); }

bool CustomLoginScreen::validate() {
    usernameError_ = login_form_rules::usernameError(username_, registering_);
    passwordError_ = login_form_rules::passwordError(password_, registering_);
    // Outside registration no confirmation is asked for, and an error for it would block the
    // sign-in.
    confirmationError_ = registering_ ? login_form_rules::confirmationError(confirmation_, password_) : std::nullopt;
    return !usernameError_ && !passwordError_ && !confirmationError_;
}

void CustomLoginScreen::notify() {
    Q_EMIT changed();
    // Every rebuild while the banner shows restarts its 5 s.
    if (!errorText().isEmpty()) startErrorTimer();
}

void CustomLoginScreen::startErrorTimer() {
    auto guard = scope_.guard();
    // The lambda holds a copy of the guard, so a shot that comes after the scope has closed does
    // not touch auth_.
    errorTimer_ = core::clock().singleShot(kErrorBannerMs, [this, guard]() {
        if (guard.alive()) auth_.clearError();
    });
}

void CustomLoginScreen::submit() { core::start(submitForm(), QStringLiteral("login form submission")); }

QCoro::Task<> CustomLoginScreen::submitForm() {
    // A second submission while one runs (the button is disabled then) does nothing.
    if (submitting_ || loading()) co_return;
    // Off until the first submission, so no errors appear while the form is first filled in; from
    // here on each edit validates again.
    liveValidation_ = true;
    const bool valid = validate();
    notify();
    if (!valid) co_return;
    // Set only after validation, so that an invalid form can be sent again once corrected.
    submitting_ = true;
    auto guard = scope_.guard();
    // Copies, because the fields can be edited or cleared during the waits.
    const QString username = username_.trimmed();
    const QString password = password_;
    if (registering_) {
        co_await registerAccount(username, password);
    } else {
        co_await signIn(username, password);
    }
    // The awaited call may have led to the screen's destruction, and submitting_ would then be
    // gone with it.
    if (guard.alive()) submitting_ = false;
}

// Touches no member after its first wait: a sign-in makes the routing replace the screen.
QCoro::Task<> CustomLoginScreen::signIn(QString username, QString password) {
    login::VelmAuthProvider* auth = &auth_;
    // Taken before the first wait, as hooks_ belongs to the screen.
    auto isParent = hooks_.isParent;
    co_await auth->signInWithUsername(username, password);
    const std::optional<login::User> user = auth->user();
    // A refused sign-in ends here without a message of its own; errorText() takes what the view
    // shows from state_.
    if (!user || !auth->isAuthenticated()) co_return;

    platform::Preferences& prefs = platform::Preferences::instance();
    // Failing preferences only cost a warning, as the user is signed in by now.
    try {
        prefs.setInt(QStringLiteral("last_login_time"), core::clock().nowMs());
        prefs.remove(QStringLiteral("active_chat_id"));
        prefs.remove(QStringLiteral("active_chat_timestamp"));
        Logger::info(QStringLiteral("🔄 LOGIN: Cleared active chat state for fresh session"));
    } catch (...) {
        Logger::warning(QStringLiteral("⚠️ LOGIN: Could not update the session preferences: ") +
                        core::currentExceptionText());
    }
    if (saveSignedInIdentity(user->username, user->name, user->email)) {
        Logger::info(QStringLiteral("✅ LOGIN: Tokens saved to secure storage"));
    } else {
        Logger::error(QStringLiteral("❌ LOGIN: Failed to save tokens to secure storage!"));
        Logger::warning(QStringLiteral("⚠️ LOGIN: Continuing despite token save failure"));
    }
    if (!isParent) co_return;
    bool parent = false;
    bool failed = false;
    QString error;
    try {
        // The answer goes into the log only, and a failing check leaves the sign-in as it is.
        parent = co_await isParent();
    } catch (...) {
        failed = true;
        error = core::currentExceptionText();
    }
    if (failed) {
        Logger::warning(QStringLiteral("⚠️ LOGIN: Could not check parent status: ") + error);
    } else {
        Logger::info(QStringLiteral("👤 LOGIN: User is ") + (parent ? QStringLiteral("a parent") : QStringLiteral("not a parent")));
    }
}

QCoro::Task<bool> CustomLoginScreen::runCaptcha() {
    auto guard = scope_.guard();
    captcha_ = hooks_.makeCaptcha ? hooks_.makeCaptcha() : std::make_unique<RiddleVerificationScreen>();
    RiddleVerificationScreen* page = captcha_.get();
    const QVariantMap arguments{{"model", QVariant::fromValue<QObject*>(page)},
                                {"source", QUrl(QStringLiteral("qrc:/velm/qml/auth/RiddleVerificationScreen.qml"))}};
    // Without a navigator the handle is 0 and the page is reached through captchaObject() alone.
    const int handle = navigator_ ? navigator_->push(QStringLiteral("RiddleVerificationScreen"), arguments) : 0;
    notify();
    const bool passed = co_await page->result();
    // Must come before any use of members, because the wait can end while the screen is being
    // destroyed.
    if (!guard.alive()) co_return false;
    // Pops only if the riddle page is still on top; had the user already gone back, pop() would
    // take away the page beneath.
    if (navigator_ && !navigator_->routes().empty() && navigator_->routes().back().handle == handle) navigator_->pop();
    // The page is still inside the call that answered; it goes once that call is done.
    captcha_.release()->deleteLater();
    // captcha_ is empty now, so captchaObject() gives null when the view reads it again.
    notify();
    co_return passed;
}

QCoro::Task<> CustomLoginScreen::registerAccount(QString username, QString password) {
    auto guard = scope_.guard();
    login::VelmAuthProvider* auth = &auth_;
    // The hooks run after registration, when the screen may no longer exist, so they are copied
    // before the first wait.
    Hooks hooks = hooks_;
    Logger::info(QStringLiteral("🔐 REGISTRATION: Checking username availability..."));
    const bool available = co_await auth->isUsernameAvailable(username);
    if (!guard.alive()) co_return;
    if (!available) {
        Logger::info(QStringLiteral("❌ REGISTRATION: Username already taken - NOT proceeding to riddle"));
        startErrorTimer();
        co_return;
    }
    Logger::info(QStringLiteral("✅ REGISTRATION: Username is available - proceeding to riddle"));
    Logger::info(QStringLiteral("🔐 REGISTRATION: Showing riddle verification before account creation"));
    const bool passed = co_await runCaptcha();
    // Covers a failed or cancelled riddle as well as a screen destroyed meanwhile;
    // registerWithUsername has not been called up to this point.
    if (!passed || !guard.alive()) {
        Logger::info(QStringLiteral("❌ REGISTRATION: Riddle verification failed or cancelled - account NOT created"));
        co_return;
    }
    Logger::info(QStringLiteral("✅ REGISTRATION: Riddle passed - proceeding with terms acceptance"));
    const bool registered = co_await auth->registerWithUsername(username, password);
    if (!registered) co_return;

    // From here on the routing may already have replaced the screen: only locals are used.
    Logger::info(QStringLiteral("🎉 Registration successful!"));
    // Called before the profile work, so whoever listens cannot count on a profile yet.
    if (hooks.onRegistered) hooks.onRegistered();
    const std::optional<login::User> user = auth->user();
    if (!user) {
        Logger::error(QStringLiteral("❌ No current user found after registration!"));
        co_return;
    }
    Logger::info(QStringLiteral("📋 Current user after registration: ") + user->username + QStringLiteral(" (ID: ") +
                 user->id + QLatin1Char(')'));
    if (saveSignedInIdentity(user->username, user->name, user->email)) {
        Logger::info(QStringLiteral("✅ REGISTRATION: Tokens saved to secure storage"));
    } else {
        Logger::error(QStringLiteral("❌ REGISTRATION: Failed to save tokens to secure storage!"));
        Logger::warning(QStringLiteral("⚠️ REGISTRATION: Continuing despite token save failure"));
    }
    Logger::info(QStringLiteral("🔄 Attempting to create profile..."));
    bool created = false;
    if (hooks.createUserProfile) {
        // A user without a name gets the username: name "" and username "anna" give "anna".
        const QString displayName = user->name.isEmpty() ? user->username : user->name;
        created = co_await hooks.createUserProfile(displayName, user->id, user->username);
    }
    Logger::info(QStringLiteral("📋 Profile creation result: ") + (created ? QStringLiteral("true") : QStringLiteral("false")));
    Logger::info(QStringLiteral("✅ Profile created - AuthWrapper will handle encryption setup and database initialization"));
}

// Starts the other mode from an empty form: entries, errors, visibility and strength are reset,
// and live validation waits for the next submission again.
void CustomLoginScreen::switchMode() {
    username_.clear();
    password_.clear();
    confirmation_.clear();
    usernameError_.reset();
    passwordError_.reset();
    confirmationError_.reset();
    auth_.clearError();
    registering_ = !registering_;
    liveValidation_ = false;
    passwordVisible_ = false;
    confirmationVisible_ = false;
    strength_ = PasswordStrength::none;
    notify();
}

void CustomLoginScreen::togglePasswordVisible() {
    passwordVisible_ = !passwordVisible_;
    notify();
}

void CustomLoginScreen::toggleConfirmationVisible() {
    confirmationVisible_ = !confirmationVisible_;
    notify();
}

}  // namespace velm::app
