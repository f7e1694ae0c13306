/*
 * Answers who is signed in from the user held by the Supabase auth client and derives a display
 * name for that user, with an absent user passed on as nullopt.
 */
#include "velm_chat/services/session/supabase_auth_provider.h"

#include "supabase/supabase_client.h"

namespace velm::chat {

std::optional<ChatUser> SupabaseAuthProvider::currentUser() const {
    const auto user = supabase::SupabaseClient::instance().auth().currentUser();
    if (!user) return std::nullopt;
    return ChatUser{user->id, displayNameOf(*user)};
}

std::optional<QString> SupabaseAuthProvider::currentUserId() const {
    return userIdOf(supabase::SupabaseClient::instance().auth());
}

std::optional<QString> SupabaseAuthProvider::userIdOf(const supabase::AuthClient& auth) {
    const auto user = auth.currentUser();
    if (!user) return std::nullopt;
    return user->id;
}

std::optional<QString> SupabaseAuthProvider::signedInUserId() {
    // Checked before instance() is asked, so a caller may come here before the client is set up
    // and simply gets none.
    if (!supabase::SupabaseClient::isInitialized()) return std::nullopt;
    return userIdOf(supabase::SupabaseClient::instance().auth());
}

QString SupabaseAuthProvider::displayNameOf(const supabase::AuthUser& user) {
    for (const char* key : {"display_name", "full_name"}) {
        const QJsonValue v = user.userMetadata.value(QLatin1String(key));
        // A missing key or a value of another JSON type falls through to the next source.
        if (v.isString()) return v.toString();
    }
    if (user.email && !user.email->isEmpty()) return user.email->section(QLatin1Char('@'), 0, 0);
    return QStringLiteral("User");
}

}  // namespace velm::chat
