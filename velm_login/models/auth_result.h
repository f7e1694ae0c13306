#pragma once

#include "velm_login/models/user.h"

#include <optional>

namespace velm::login {

// The outcome of a sign-in or registration: the user, or the sentence to show.
struct AuthResult {
    bool success = false;
    std::optional<User> user;
    std::optional<QString> error;

    static AuthResult succeeded(User user) { return AuthResult{true, std::move(user), std::nullopt}; }
    static AuthResult failed(QString error) { return AuthResult{false, std::nullopt, std::move(error)}; }

    // "AuthResult.success(user: …)" or "AuthResult.failure(error: …)"
    QString toString() const;
};

}  // namespace velm::login
