#pragma once

#include "velm_login/models/auth_result.h"

#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::supabase {
class SupabaseClient;
struct AuthUser;
}  // namespace velm::supabase

namespace velm::login {

// Sign-in and registration by username over the backend's e-mail and password
// authentication: each username stands for the address username + "@" + the sign-in domain.
class VelmAuthService {
public:
    explicit VelmAuthService(supabase::SupabaseClient& client);

    // The sign-in domain fixed in the build.
    static QString signInDomain();

    QCoro::Task<AuthResult> signInWithUsername(QString username, QString password);
    QCoro::Task<AuthResult> registerWithUsername(QString username, QString password);
    // Any failure counts as available.
    QCoro::Task<bool> isUsernameAvailable(QString username);
    QCoro::Task<std::optional<User>> getCurrentUser();
    QCoro::Task<> signOut();

private:
    static QString usernameToEmail(const QString& username);
    static QString emailToUsername(const QString& email);
    // Throws when the metadata holds another kind of value than text.
    static User userFrom(const supabase::AuthUser& user);

    supabase::SupabaseClient* client_;
};

}  // namespace velm::login
