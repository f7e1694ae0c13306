#pragma once

#include "velm_chat/config/chat_auth_provider.h"

#include <QJsonObject>

#include <functional>

namespace velm::chat {

// The user of the backend client's current auth session, as far as the chat library reads it.
struct AuthSessionUser {
    QString id;
    std::optional<QString> email;
    QJsonObject userMetadata;
};

// The auth provider over the backend client's auth state.
class SupabaseAuthProvider final : public ChatAuthProvider {
public:
    // Gives the current session's user, none when there is no session or no user.
    using SessionUserSource = std::function<std::optional<AuthSessionUser>()>;

    explicit SupabaseAuthProvider(SessionUserSource sessionUser);
    std::optional<ChatUser> currentUser() const override;
    std::optional<QString> currentUserId() const override;

    // "display_name", else "full_name", else the e-mail's local part, else "User".
    static QString displayNameOf(const AuthSessionUser& user);

private:
    SessionUserSource sessionUser_;
};

}  // namespace velm::chat
