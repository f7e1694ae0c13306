#pragma once

#include "velm_chat/models/chat_user.h"

#include <optional>

namespace velm::chat {

// How the chat library learns who is signed in.
class ChatAuthProvider {
public:
    virtual ~ChatAuthProvider() = default;
    virtual std::optional<ChatUser> currentUser() const = 0;
    virtual std::optional<QString> currentUserId() const = 0;
};

}  // namespace velm::chat
