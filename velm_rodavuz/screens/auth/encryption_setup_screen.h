#pragma once

#include "velm_rodavuz/utils/screen_scope.h"

#include <QObject>
#include <QString>
#include <QVariantList>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::login {
class VelmAuthProvider;
}

namespace velm::app {

class DialogService;
class EncryptionSetupBackend;
class SnackBarHost;

enum class KeyGenerationState { idle, generating, success, failed, blocked, linkRequired };
QString keyGenerationStateName(KeyGenerationState state);

// The encryption set-up of this device: resolves how the device stands against the
// account's key and turns the answer into ready, link, stopped or failed (retried 3 times
// automatically, 60 s watchdog). Every attempt has a number; answers and watchdogs of an
// older attempt are dropped.
class EncryptionSetupScreen : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString state READ stateName NOTIFY changed)
    Q_PROPERTY(QString headline READ headline NOTIFY changed)
    Q_PROPERTY(QString description READ description NOTIFY changed)
    Q_PROPERTY(QString statusTitle READ statusTitle NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(QString accent READ accent NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(QVariantList features READ features NOTIFY changed)
    Q_PROPERTY(QString primaryLabel READ primaryLabel NOTIFY changed)
    Q_PROPERTY(bool primaryEnabled READ primaryEnabled NOTIFY changed)
    Q_PROPERTY(bool showUseAnyway READ showUseAnyway NOTIFY changed)
    Q_PROPERTY(bool showSignOutRow READ showSignOutRow NOTIFY changed)
    Q_PROPERTY(bool signingOut READ signingOut NOTIFY changed)
    Q_PROPERTY(bool autoRetryPending READ autoRetryPending NOTIFY changed)

public:
    static constexpr qint64 kWatchdogMs = 60000;
    static constexpr int kMaxAutoRetries = 3;

    struct Hooks {
        std::function<void()> onComplete;
        // Shows the linking page for the user and completes when it closes, whatever its result.
        std::function<QCoro::Task<>(QString)> openLinkThisDevice;
        // Removes "encryption_setup_complete_" + user id (the default writes the preferences).
        std::function<void(QString)> clearSetupFlag;
        // The user's own sign-out; the shared sign-in provider's when empty.
        std::function<QCoro::Task<>()> signOut;
    };

    EncryptionSetupScreen(login::VelmAuthProvider& auth, std::shared_ptr<EncryptionSetupBackend> backend,
                          DialogService& dialogs, SnackBarHost& snackBars, Hooks hooks, QObject* parent = nullptr);
    ~EncryptionSetupScreen() override;

    KeyGenerationState state() const { return state_; }
    QString stateName() const { return keyGenerationStateName(state_); }
    QString headline() const;
    QString description() const;
    QString statusTitle() const;
    QString statusText() const;
    QString accent() const;
    QString errorText() const { return errorText_.value_or(QString()); }
    QVariantList features() const;
    QString primaryLabel() const;
    bool primaryEnabled() const;
    bool showUseAnyway() const;
    bool showSignOutRow() const;
    bool signingOut() const { return signingOut_; }
    bool removed() const { return removed_; }
    bool autoRetryPending() const { return autoRetryTimer_.isActive(); }

    // This device stopped itself after its removal from the account and is signed out: the
    // removed state, whose "Sign in again" goes on with signInAgain.
    void showRemovedDevice(std::function<void()> signInAgain);

    // The bottom button of the state: set up, continue, try or check again, link, sign in again.
    Q_INVOKABLE void primaryAction();
    Q_INVOKABLE void useThisDeviceAnyway();
    Q_INVOKABLE void signOut();

    QCoro::Task<> generateKeys();
    QCoro::Task<> retryManually();
    QCoro::Task<> openLinkThisDevice();
    QCoro::Task<> confirmAndResetIdentity();
    QCoro::Task<> confirmAndSignOut();

    // The text for a failure of a resolution or a reset, by keywords of its text.
    static QString errorMessageFor(const QString& error);

Q_SIGNALS:
    void changed();

private:
    std::optional<QString> currentUserId() const;
    int beginAttempt();
    void armWatchdog(int attempt);
    void cancelWatchdog();
    void scheduleAutoRetry();
    void fail(QString text, bool retry);
    QCoro::Task<> refreshRemovedFlag();
    // A new key for the account, without asking.
    QCoro::Task<> resetIdentity(std::optional<QString> userId);
    void run(QCoro::Task<> task, const char* label);

    login::VelmAuthProvider& auth_;
    std::shared_ptr<EncryptionSetupBackend> backend_;
    DialogService& dialogs_;
    SnackBarHost& snackBars_;
    Hooks hooks_;
    KeyGenerationState state_ = KeyGenerationState::idle;
    std::optional<QString> errorText_;
    int retryCount_ = 0;
    core::TimerHandle autoRetryTimer_;
    int attempt_ = 0;
    core::TimerHandle watchdog_;
    bool signingOut_ = false;
    bool removed_ = false;
    bool accountChanged_ = false;  // the last failed reset replaced the key on the backend
    std::function<void()> signInAgain_;
    ScreenScope scope_;
};

}  // namespace velm::app
