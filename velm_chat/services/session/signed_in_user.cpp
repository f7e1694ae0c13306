/*
 * Answers who is signed in, either through a source that asks the chat library's auth provider
 * anew on each call or directly from the backend client, with none when there is no user.
 */
#include "velm_chat/services/session/signed_in_user.h"

#include "supabase/auth_client.h"
#include "supabase/supabase_client.h"
#include "velm_chat/config/chat_auth_provider.h"
#include "velm_chat/config/chat_library_state.h"

namespace velm::chat {

SignedInUserSource chatLibrarySignedInUser() {
    return []() -> std::optional<QString> {
        const auto provider = ChatLibraryState::authProvider();
        if (!provider) return std::nullopt;
        const auto user = provider->currentUser();
        if (!user) return std::nullopt;
        return user->id;
    };
}

std::optional<QString> threadClientUserId() {
    try {
        if (!supabase::SupabaseClient::isInitialized()) return std::nullopt;
        const auto user = supabase::SupabaseClient::instance().auth().currentUser();
        // An empty id counts as nobody signed in, and so does an exception.
        if (!user || user->id.isEmpty()) return std::nullopt;
        return user->id;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace velm::chat
