/*
 * Maps the user given by the injected source to the chat library's user, asking the source at each
 * call, so nothing is cached and a missing user gives nullopt.
 */
#include "velm_chat/services/supabase_auth_provider.h"

namespace velm::chat {

SupabaseAuthProvider::SupabaseAuthProvider(SessionUserSource sessionUser) : sessionUser_(std::move(sessionUser)) {}

std::optional<ChatUser> SupabaseAuthProvider::currentUser() const {
    const auto user = sessionUser_();
    if (!user) return std::nullopt;
    return ChatUser{user->id, displayNameOf(*user)};
}

std::optional<QString> SupabaseAuthProvider::currentUserId() const {
    const auto user = sessionUser_();
    if (!user) return std::nullopt;
    return user->id;
}

QString SupabaseAuthProvider::displayNameOf(const AuthSessionUser& user) {
    for (const char* key : {"display_name", "full_name"}) {
        const QJsonValue v = user.userMetadata.value(QLatin1String(key));
        // Only the type is checked: an empty text still wins, while null or a number moves on to
        // the next key.
        if (v.isString()) return v.toString();
    }
    if (user.email && !user.email->isEmpty()) return user.email->section(QLatin1Char('@'), 0, 0);
    return QStringLiteral("User");
}

}  // namespace velm::chat
