#pragma once

#include <QString>

#include <array>
#include <memory>

namespace velm::chat {

class ChatAuthProvider;

// The backend's address.
struct SupabaseConfig {
    QString url;
    QString anonKey;
};

// Four on/off switches that the messaging façade passes all on; nothing reads them.
struct ChatFeatureFlags {
    std::array<bool, 4> switches{true, true, true, true};
};

// What VelmChat::initialize is given.
struct VelmChatConfig {
    SupabaseConfig supabase;
    std::shared_ptr<ChatAuthProvider> authProvider;
    ChatFeatureFlags featureFlags;
};

}  // namespace velm::chat
