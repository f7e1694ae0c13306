#include "velm_login/providers/auth_provider.h"

#include "core/async.h"
#include "velm_login/core/auth_service.h"
#include "velm_login/models/auth_result.h"

#include <QPointer>

namespace velm::login {

VelmAuthProvider::VelmAuthProvider(std::shared_ptr<VelmAuthService> service, QObject* parent)
    : QObject(parent), service_(std::move(service)) {
    core::start(initialize(), QStringLiteral("VelmAuthProvider.initialize"));
}

void VelmAuthProvider::setLoading(bool loading) {
    isLoading_ = loading;
    Q_EMIT changed();
}

void VelmAuthProvider::setError(std::optional<QString> error) {
    error_ = std::move(error);
    Q_EMIT changed();
}

void VelmAuthProvider::adopt(User user) {
    user_ = std::move(user);
    isAuthenticated_ = true;
}

QCoro::Task<> VelmAuthProvider::initialize() {
    QPointer<VelmAuthProvider> self(this);
    auto service = service_;
    setLoading(true);
    bool failed = false;
    std::optional<User> user;
    try {
        user = co_await service->getCurrentUser();
    } catch (...) {
        failed = true;
    }
    if (!self) co_return;
    if (user) adopt(std::move(*user));
    if (failed) setError(QStringLiteral("Failed to initialize authentication"));
    setLoading(false);
}

QCoro::Task<bool> VelmAuthProvider::authenticate(QCoro::Task<AuthResult> call, QString fallback) {
    QPointer<VelmAuthProvider> self(this);
    setLoading(true);
    setError(std::nullopt);
    std::optional<AuthResult> result;
    try {
        result = co_await std::move(call);
    } catch (...) {
        result.reset();
    }
    if (!self) co_return false;
    bool ok = false;
    if (!result) {
        setError(QStringLiteral("An unexpected error occurred"));
    } else if (result->success && result->user) {
        adopt(*result->user);
        Q_EMIT changed();
        ok = true;
    } else {
        setError(result->error.value_or(fallback));
    }
    setLoading(false);
    co_return ok;
}

QCoro::Task<bool> VelmAuthProvider::signInWithUsername(QString username, QString password) {
    auto service = service_;
    return authenticate(service->signInWithUsername(std::move(username), std::move(password)),
                        QStringLiteral("Sign in failed"));
}

QCoro::Task<bool> VelmAuthProvider::registerWithUsername(QString username, QString password) {
    auto service = service_;
    return authenticate(service->registerWithUsername(std::move(username), std::move(password)),
                        QStringLiteral("Registration failed"));
}

QCoro::Task<bool> VelmAuthProvider::isUsernameAvailable(QString username) {
    QPointer<VelmAuthProvider> self(this);
    auto service = service_;
    setLoading(true);
    setError(std::nullopt);
    std::optional<bool> available;
    try {
        available = co_await service->isUsernameAvailable(std::move(username));
    } catch (...) {
        available.reset();
    }
    if (!self) co_return false;
    if (!available) {
        setError(QStringLiteral("Failed to check username availability"));
    } else if (!*available) {
        setError(QStringLiteral("This username is already taken"));
    }
    setLoading(false);
    co_return available.value_or(false);
}

QCoro::Task<> VelmAuthProvider::signOut() {
    QPointer<VelmAuthProvider> self(this);
    auto service = service_;
    setLoading(true);
    bool failed = false;
    try {
        co_await service->signOut();
    } catch (...) {
        failed = true;
    }
    if (!self) co_return;
    // The session on this device is over even when the server could not be told.
    user_.reset();
    isAuthenticated_ = false;
    if (failed) {
        // The form shows this after the sign-out: it must not say the user is still in.
        setError(QStringLiteral("Signed out. velm could not reach the server."));
    } else {
        Q_EMIT changed();
    }
    setLoading(false);
}

QCoro::Task<> VelmAuthProvider::recheckAuthState() {
    QPointer<VelmAuthProvider> self(this);
    auto service = service_;
    std::optional<User> user = co_await service->getCurrentUser();
    if (!self) co_return;
    if (user && !isAuthenticated_) {
        adopt(std::move(*user));
        Q_EMIT changed();
    }
}

void VelmAuthProvider::clearError() { setError(std::nullopt); }

}  // namespace velm::login
