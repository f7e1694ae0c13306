#pragma once

#include "velm_rodavuz/screens/auth/login_form_rules.h"
#include "velm_rodavuz/utils/screen_scope.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

namespace velm::login {
class VelmAuthProvider;
}

namespace velm::app {

class AuthStateProviders;
class Navigator;
class RiddleVerificationScreen;

// The first screen of a signed-out user: one form that signs in or creates an account.
// It validates on the device, drives the shared sign-in state and never navigates after a
// sign-in: the routing follows the authenticated flag.
class CustomLoginScreen : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool registering READ registering NOTIFY changed)
    Q_PROPERTY(QString username READ username WRITE setUsername NOTIFY changed)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY changed)
    Q_PROPERTY(QString confirmation READ confirmation WRITE setConfirmation NOTIFY changed)
    Q_PROPERTY(QString usernameError READ usernameError NOTIFY changed)
    Q_PROPERTY(QString passwordError READ passwordError NOTIFY changed)
    Q_PROPERTY(QString confirmationError READ confirmationError NOTIFY changed)
    Q_PROPERTY(int strength READ strengthValue NOTIFY changed)
    Q_PROPERTY(QString strengthLabel READ strengthLabel NOTIFY changed)
    Q_PROPERTY(bool passwordVisible READ passwordVisible NOTIFY changed)
    Q_PROPERTY(bool confirmationVisible READ confirmationVisible NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString submitLabel READ submitLabel NOTIFY changed)
    Q_PROPERTY(QString modeLinkPrefix READ modeLinkPrefix NOTIFY changed)
    Q_PROPERTY(QString modeLinkAction READ modeLinkAction NOTIFY changed)
    Q_PROPERTY(QObject* captcha READ captchaObject NOTIFY changed)

public:
    static constexpr qint64 kErrorBannerMs = 5000;

    struct Hooks {
        // Called once, right after a successful registration (never after a sign-in).
        std::function<void()> onRegistered;
        // Creates the profile row: display name, user id, username. Answers whether it exists.
        std::function<QCoro::Task<bool>(QString, QString, QString)> createUserProfile;
        // The parent check; its answer is only logged here.
        std::function<QCoro::Task<bool>()> isParent;
        // Makes the captcha page; tests seed it.
        std::function<std::unique_ptr<RiddleVerificationScreen>()> makeCaptcha;
    };

    CustomLoginScreen(login::VelmAuthProvider& auth, AuthStateProviders& state, Navigator* navigator, Hooks hooks,
                      QObject* parent = nullptr);
    ~CustomLoginScreen() override;

    bool registering() const { return registering_; }
    QString username() const { return username_; }
    QString password() const { return password_; }
    QString confirmation() const { return confirmation_; }
    void setUsername(const QString& text);
    void setPassword(const QString& text);
    void setConfirmation(const QString& text);
    QString usernameError() const { return usernameError_.value_or(QString()); }
    QString passwordError() const { return passwordError_.value_or(QString()); }
    QString confirmationError() const { return confirmationError_.value_or(QString()); }
    PasswordStrength strength() const { return strength_; }
    int strengthValue() const { return int(strength_); }
    QString strengthLabel() const { return login_form_rules::strengthLabel(strength_); }
    bool passwordVisible() const { return passwordVisible_; }
    bool confirmationVisible() const { return confirmationVisible_; }
    QString errorText() const;
    bool loading() const;
    QString title() const;
    QString submitLabel() const;
    QString modeLinkPrefix() const;
    QString modeLinkAction() const;
    RiddleVerificationScreen* captcha() const { return captcha_.get(); }
    bool liveValidation() const { return liveValidation_; }

    // The button, the password field's action in sign-in mode, the confirmation's action.
    Q_INVOKABLE void submit();
    Q_INVOKABLE void switchMode();
    Q_INVOKABLE void togglePasswordVisible();
    Q_INVOKABLE void toggleConfirmationVisible();

    // The submission itself (submit() starts it); tests await it.
    QCoro::Task<> submitForm();

Q_SIGNALS:
    void changed();

private:
    QObject* captchaObject() const;
    bool validate();
    void notify();
    void startErrorTimer();
    QCoro::Task<bool> runCaptcha();
    QCoro::Task<> signIn(QString username, QString password);
    QCoro::Task<> registerAccount(QString username, QString password);

    login::VelmAuthProvider& auth_;
    AuthStateProviders& state_;
    Navigator* navigator_;
    Hooks hooks_;
    bool registering_ = false;
    bool liveValidation_ = false;
    bool submitting_ = false;
    QString username_, password_, confirmation_;
    std::optional<QString> usernameError_, passwordError_, confirmationError_;
    PasswordStrength strength_ = PasswordStrength::none;
    bool passwordVisible_ = false;
    bool confirmationVisible_ = false;
    std::unique_ptr<RiddleVerificationScreen> captcha_;
    core::TimerHandle errorTimer_;
    ScreenScope scope_;
};

// Records who signed in ("current_username", "current_user_name", "current_user_email");
// false on a failure, which is logged.
bool saveSignedInIdentity(const QString& username, const QString& name, const QString& email);

}  // namespace velm::app
