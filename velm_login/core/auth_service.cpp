/*
 * Maps usernames onto the Supabase client's e-mail and password authentication and turns its
 * answers into User and AuthResult values. The build's domain is appended on the way in and, when
 * the metadata has no username, taken off again on the way back. Sign-in and registration turn
 * exceptions into failed results, while getCurrentUser and signOut let them through. Only a plain
 * pointer to the client is kept, so the client must outlive the service and its running calls.
 */
#include "velm_login/core/auth_service.h"

#include "supabase/errors.h"
#include "supabase/supabase_client.h"

#include <stdexcept>

#ifndef VELM_AUTH_EMAIL_DOMAIN
#error "VELM_AUTH_EMAIL_DOMAIN must be set by the build"
#endif

namespace velm::login {

namespace {

// None when absent or null; throws for a value that is not text.
std::optional<QString> textField(const QJsonObject& metadata, const char* key) {
    // An empty string counts as text, so the fallbacks in userFrom apply only to an absent or null
    // value.
    const QJsonValue v = metadata.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull()) return std::nullopt;
    if (!v.isString()) throw std::runtime_error(std::string("the account metadata \"") + key + "\" is not text");
    return v.toString();
}

// Built outside the coroutines: the GCC 12 workaround (core/async.h).
QJsonObject signUpMetadata(const QString& username) { return QJsonObject{{"username", username}}; }
// Outer white space is dropped: " ana " is asked about as "ana".
QJsonObject availabilityArguments(const QString& username) { return QJsonObject{{"p_username", username.trimmed()}}; }

}  // namespace

VelmAuthService::VelmAuthService(supabase::SupabaseClient& client) : client_(&client) {}

// QStringLiteral takes a literal, so the build must define the macro as a quoted string.
QString VelmAuthService::signInDomain() { return QStringLiteral(VELM_AUTH_EMAIL_DOMAIN); }

QString VelmAuthService::usernameToEmail(const QString& username) {
    return username + QLatin1Char('@') + signInDomain();
}

// Undoes usernameToEmail. An address with another ending comes back whole, and the comparison is
// case-sensitive.
QString VelmAuthService::emailToUsername(const QString& email) {
    const QString suffix = QLatin1Char('@') + signInDomain();
    return email.endsWith(suffix) ? email.chopped(suffix.size()) : email;
}

User VelmAuthService::userFrom(const supabase::AuthUser& user) {
    const QString email = user.email.value_or(QString());
    User out;
    out.id = user.id;
    out.email = email;
    out.username = textField(user.userMetadata, "username").value_or(emailToUsername(email));
    out.name = textField(user.userMetadata, "name").value_or(QString());
    out.avatarUrl = textField(user.userMetadata, "avatar_url");
    return out;
}

// There is no catch here, so metadata of the wrong kind fails the task.
QCoro::Task<std::optional<User>> VelmAuthService::getCurrentUser() {
    const auto user = client_->auth().currentUser();
    if (!user) co_return std::nullopt;
    co_return userFrom(*user);
}

QCoro::Task<AuthResult> VelmAuthService::signInWithUsername(QString username, QString password) {
    try {
        const supabase::AuthResponse response =
            co_await client_->auth().signInWithPassword(usernameToEmail(username), password);
        // A user without a session is not signed in, so both are required.
        if (!response.user || !response.session) co_return AuthResult::failed(QStringLiteral("Invalid credentials"));
        co_return AuthResult::succeeded(userFrom(*response.user));
    } catch (const supabase::AuthException& e) {
        co_return AuthResult::failed(e.message());
    } catch (...) {
        // Also reached when userFrom throws on the metadata after the backend accepted the
        // password.
        co_return AuthResult::failed(QStringLiteral("An unexpected error occurred"));
    }
}

QCoro::Task<AuthResult> VelmAuthService::registerWithUsername(QString username, QString password) {
    try {
        const QString email = usernameToEmail(username);
        const supabase::AuthResponse response =
            co_await client_->auth().signUp(email, password, signUpMetadata(username));
        // No session is required here, unlike in sign-in: a backend that waits for an e-mail
        // confirmation returns a user alone.
        if (!response.user) co_return AuthResult::failed(QStringLiteral("Registration failed"));
        co_return AuthResult::succeeded(User{response.user->id, email, username, QString(), std::nullopt});
    } catch (const supabase::AuthException& e) {
        co_return AuthResult::failed(e.message());
    } catch (...) {
        co_return AuthResult::failed(QStringLiteral("An unexpected error occurred"));
    }
}

QCoro::Task<bool> VelmAuthService::isUsernameAvailable(QString username) {
    try {
        const QJsonValue answer =
            co_await client_->rpc(QStringLiteral("is_username_available"), availabilityArguments(username));
        // An answer that is not a boolean counts as taken; only a call that throws falls to the
        // catch.
        co_return answer.isBool() && answer.toBool();
    } catch (...) {
        co_return true;
    }
}

QCoro::Task<> VelmAuthService::signOut() { co_await client_->auth().signOut(); }

}  // namespace velm::login
