#pragma once

#include "velm_login/models/user.h"

#include <QObject>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::login {

class VelmAuthService;
struct AuthResult;

// The sign-in state the screens watch: changed() follows every change. Failures become
// the sentence in error(); only recheckAuthState() lets a failure through.
class VelmAuthProvider : public QObject {
    Q_OBJECT

public:
    // Starts the start-up check at once without waiting for it.
    explicit VelmAuthProvider(std::shared_ptr<VelmAuthService> service, QObject* parent = nullptr);

    const std::optional<User>& user() const { return user_; }
    bool isAuthenticated() const { return isAuthenticated_; }
    const std::optional<QString>& error() const { return error_; }
    bool isLoading() const { return isLoading_; }

    QCoro::Task<bool> signInWithUsername(QString username, QString password);
    QCoro::Task<bool> registerWithUsername(QString username, QString password);
    QCoro::Task<bool> isUsernameAvailable(QString username);
    QCoro::Task<> signOut();
    QCoro::Task<> recheckAuthState();
    void clearError();

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<> initialize();
    QCoro::Task<bool> authenticate(QCoro::Task<AuthResult> call, QString fallback);
    void setLoading(bool loading);
    void setError(std::optional<QString> error);
    void adopt(User user);

    std::shared_ptr<VelmAuthService> service_;
    std::optional<User> user_;
    bool isAuthenticated_ = false;
    std::optional<QString> error_;
    bool isLoading_ = false;
};

}  // namespace velm::login
