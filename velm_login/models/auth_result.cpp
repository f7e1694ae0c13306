/*
 * Renders the outcome of a sign-in or registration as one line, with "null" for an absent user or
 * error.
 */
#include "velm_login/models/auth_result.h"

namespace velm::login {

QString AuthResult::toString() const {
    if (success) {
        return QStringLiteral("AuthResult.success(user: ") + (user ? user->toString() : QStringLiteral("null")) +
               QLatin1Char(')');
    }
    return QStringLiteral("AuthResult.failure(error: ") + error.value_or(QStringLiteral("null")) + QLatin1Char(')');
}

}  // namespace velm::login
