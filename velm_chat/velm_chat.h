#pragma once

#include "velm_chat/config/chat_library_state.h"
#include "velm_chat/config/velm_chat_config.h"
#include "velm_chat/models/chat_user.h"

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class ChatAuthProvider;

// The chat library's entry: brings up, once per thread context and in a fixed order, the
// process-wide pieces the library's services need, and gives the configuration and the
// signed-in user. The getters throw StateError until a configuration is stored.
class VelmChat {
public:
    static constexpr const char* kNotInitialized = ChatLibraryState::kNotInitialized;

    // Concurrent calls share one run; calls after success only warn. A failed run keeps
    // the configuration, and the next call runs every step again.
    static QCoro::Task<> initialize(VelmChatConfig config);

    static VelmChatConfig config();
    static std::shared_ptr<ChatAuthProvider> authProvider();
    static std::optional<ChatUser> currentUser();
    static std::optional<QString> currentUserId();

    // The account the local account store remembers; needs neither initialize nor a session.
    static QCoro::Task<std::optional<QString>> getStoredUserId();

    static bool isInitialized();

    // Drops this thread context's state (tests).
    static void reset();

private:
    static QCoro::Task<> runSteps(VelmChatConfig config);
    static QCoro::Task<> applyWebRtcOptions();
};

}  // namespace velm::chat
