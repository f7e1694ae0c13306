#pragma once

#include "velm_login/models/user.h"

#include <QObject>
#include <QPointer>

#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::login {
class VelmAuthProvider;
}

namespace velm::app {

// The shared sign-in state as the root state reads it: whether a user is signed in,
// which one, a recheck against the backend client, and every change of the user.
class SignInState : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    virtual bool isAuthenticated() const = 0;
    virtual std::optional<login::User> currentUser() const = 0;
    virtual QCoro::Task<> recheckAuthState() = 0;
    virtual QCoro::Task<> signOut() = 0;

Q_SIGNALS:
    // The signed-in user changed (none: signed out).
    void userChanged(const std::optional<velm::login::User>& previous, const std::optional<velm::login::User>& current);
};

// The shared sign-in provider.
class ProviderSignInState final : public SignInState {
    Q_OBJECT

public:
    explicit ProviderSignInState(login::VelmAuthProvider& provider, QObject* parent = nullptr);

    bool isAuthenticated() const override;
    std::optional<login::User> currentUser() const override;
    QCoro::Task<> recheckAuthState() override;
    QCoro::Task<> signOut() override;

private:
    void onChanged();

    QPointer<login::VelmAuthProvider> provider_;
    std::optional<login::User> user_;
};

}  // namespace velm::app
