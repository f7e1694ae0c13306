#include "velm_chat/services/session/signed_in_user.h"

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

}  // namespace velm::chat
