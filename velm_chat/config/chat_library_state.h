#pragma once

#include "velm_chat/config/velm_chat_config.h"
#include "velm_chat/models/chat_user.h"

#include <memory>
#include <optional>

namespace velm::chat {

class ChatAuthProvider;

// What the chat library's entry stored at its start, per thread context: the
// configuration and whether every start step ran. Services read it here rather than
// through the entry, which stands above them.
class ChatLibraryState {
public:
    static constexpr const char* kNotInitialized = "VelmChat not initialized. Call VelmChat.initialize() first.";

    static void setConfig(VelmChatConfig config);
    static void setInitialized(bool initialized);

    static bool isInitialized();
    static bool hasConfig();
    // The getters throw StateError until a configuration is stored.
    static const VelmChatConfig& config();
    static std::shared_ptr<ChatAuthProvider> authProvider();
    static std::optional<ChatUser> currentUser();
    static std::optional<QString> currentUserId();

    static void reset();
};

}  // namespace velm::chat
