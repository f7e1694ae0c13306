#pragma once

#include "velm_chat/services/encryption/identity_state.h"
#include "velm_login/models/user.h"
#include "velm_rodavuz/utils/screen_scope.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::core {
class ProviderScope;
}
namespace velm::login {
class VelmAuthProvider;
}

namespace velm::app {

class AuthStateProviders;
class DialogService;
class EncryptionSetupBackend;
class FrameScheduler;
class Navigator;
class ParentStatus;
class SnackBarHost;

enum class AuthPage { loading, checking, signIn, encryptionSetup, profileSetup, home };
QString authPageName(AuthPage page);

// What one routing decision looks at.
struct RoutingInputs {
    bool authLoading = false;
    bool initialLoad = true;         // nothing but the loading screen shown yet
    bool authenticated = false;
    bool hasUser = false;            // the signed-in user is known
    bool recoveryPending = false;    // a stored session is being restored
    bool statusChecked = false;      // this device's encryption status is known
    bool setupComplete = false;      // this device holds the account key (or the key server was out of reach)
    bool profileSetupOwed = false;   // a registration has just succeeded
    bool deviceRemoved = false;      // signed out because this device was removed from the account
};
// The page the sign-in road shows.
AuthPage routeFor(const RoutingInputs& in);

// What the routing asks of the encryption service, the sync, the school module and the
// chat database; tests script it.
class AuthWrapperServices {
public:
    virtual ~AuthWrapperServices() = default;
    // Empties the encryption service's in-memory caches for the user.
    virtual void switchEncryptionContext(const QString& userId) = 0;
    // None when the secure store holds no usable private key for the user; throws when the
    // store cannot be read.
    virtual QCoro::Task<std::optional<QString>> localAccountPublicKey(QString userId) = 0;
    virtual QCoro::Task<chat::KeyValidationState> validateKeys(QString userId) = 0;
    virtual void blockSync(const QString& userId) = 0;
    virtual void unblockSync(const QString& userId) = 0;
    // After a sign-out: the next sign-in's sync waits for that sign-in's key check again.
    virtual void forgetKeyChecks() {}
    // Registers this device and arms its heartbeat now that it holds the account key.
    virtual void armDeviceHeartbeat() {}
    // Makes sure the account's profile row exists.
    virtual QCoro::Task<> ensureProfile(login::User user) = 0;
    // Creates the profile row after a registration; whether it exists.
    virtual QCoro::Task<bool> createUserProfile(QString displayName, QString userId, QString username) = 0;
    virtual QCoro::Task<> initializeDatabase(QString displayName, QString email, QString userId, QString username) = 0;
    virtual QCoro::Task<bool> isParent() = 0;
    virtual void startSchoolSync() = 0;
    virtual void stopSchoolSync() = 0;
    virtual QCoro::Task<> clearSchoolData() = 0;
    virtual std::shared_ptr<EncryptionSetupBackend> encryptionSetupBackend() = 0;
    // This thread's identity notifier by default.
    virtual chat::IdentityStateNotifier& identityNotifier() = 0;
};

// The chat library's services: a fresh encryption service per use over the backend client,
// the chat database of the bound session, the sync's own block; the school module is only
// its parent check.
std::shared_ptr<AuthWrapperServices> chatAuthWrapperServices();

// The routing of the first page: the loading screen, the sign-in form, the encryption
// set-up, the profile set-up once after a registration, or home. While a user is signed in
// it makes sure the profile row and the chat database's current-user marker exist, keeps
// sync blocked while the device lacks the account key and goes back to the set-up when the
// key is lost; at sign-out it resets itself and the school data.
class AuthWrapper : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString page READ pageName NOTIFY pageChanged)
    Q_PROPERTY(QString loadingText READ loadingText NOTIFY pageChanged)
    Q_PROPERTY(QUrl screenSource READ screenSource NOTIFY pageChanged)
    Q_PROPERTY(QObject* screen READ screen NOTIFY pageChanged)
    Q_PROPERTY(QObject* pages READ pagesObject CONSTANT)

public:
    static constexpr qint64 kRecoveryPassMs = 300;
    static constexpr int kQuietRecoveryPasses = 10;

    struct Host {
        login::VelmAuthProvider& auth;
        AuthStateProviders& state;
        Navigator& navigator;
        DialogService& dialogs;
        SnackBarHost& snackBars;
        FrameScheduler& frames;
        core::ProviderScope* scope = nullptr;
        // The user's own sign-out (through the root state); the provider's when empty.
        std::function<QCoro::Task<>()> signOut = {};
    };

    AuthWrapper(Host host, std::shared_ptr<AuthWrapperServices> services, QObject* parent = nullptr);
    ~AuthWrapper() override;

    AuthPage page() const { return page_; }
    QString pageName() const { return authPageName(page_); }
    QString loadingText() const;
    QUrl screenSource() const { return screenSource_; }
    QObject* screen() const { return screen_; }
    ParentStatus& parentStatus() const { return *parentStatus_; }

    // Re-evaluates the route (every change of what it looks at).
    void build();

    // The callbacks handed to the screens.
    void onRegistered();
    void onEncryptionSetupComplete();
    void onProfileSetupComplete();

Q_SIGNALS:
    void pageChanged();

private:
    QObject* pagesObject() const;
    void show(AuthPage page);
    void rebuildSoon();
    std::optional<QString> signedInUserId() const;
    QCoro::Task<> recoveryWaitLoop();
    QCoro::Task<> checkEncryptionSetupStatus(QString userId);
    QCoro::Task<> markEncryptionSetupComplete(QString userId);
    QCoro::Task<> initializeDatabaseWithUser(login::User user);
    QCoro::Task<> parentCheckAfterSignIn();
    QCoro::Task<> signOutReset();
    // This device learnt that it was removed from the signed-in account: it ends it here.
    QCoro::Task<> stopRemovedDevice(QString userId);
    void onIdentityStateChanged(std::optional<chat::IdentityState> state);

    Host host_;
    std::shared_ptr<AuthWrapperServices> services_;
    std::unique_ptr<ParentStatus> parentStatus_;
    std::unique_ptr<QObject> pages_;
    bool isInitialLoad_ = true;
    bool showProfileSetup_ = false;
    bool encryptionSetupComplete_ = false;
    bool databaseInitialized_ = false;
    bool encryptionStatusChecked_ = false;
    bool statusCheckRunning_ = false;
    bool resetScheduled_ = false;
    std::optional<bool> sessionRecoveryPending_;
    std::optional<QString> lastParentCheckUserId_;
    bool building_ = false;
    bool buildAgain_ = false;
    AuthPage page_ = AuthPage::loading;
    bool showingRemoved_ = false;  // the set-up page in its signed-out removed state
    QUrl screenSource_;
    QObject* screen_ = nullptr;
    QObject* screenOwner_ = nullptr;  // parent of the screen's view-model
    int identityListener_ = -1;
    ScreenScope scope_;
};

}  // namespace velm::app
