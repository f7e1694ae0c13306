#pragma once

#include "velm_chat/config/chat_auth_provider.h"

namespace velm::supabase {
struct AuthUser;
class AuthClient;
}

namespace velm::chat {

// The auth provider over the auth state of this thread's backend client, which must exist
// when it is asked.
class SupabaseAuthProvider final : public ChatAuthProvider {
public:
    std::optional<ChatUser> currentUser() const override;
    std::optional<QString> currentUserId() const override;

    // Who is signed in: the user of the given client's session, none without one. Every
    // other part asks here.
    static std::optional<QString> userIdOf(const supabase::AuthClient& auth);
    // The same for this thread's backend client; none when there is no client yet.
    static std::optional<QString> signedInUserId();

    // "display_name", else "full_name", else the e-mail's local part, else "User".
    static QString displayNameOf(const supabase::AuthUser& user);
};

}  // namespace velm::chat
