/*
 * Keeps the chat library's configuration and its initialized flag in one State taken from
 * core::ThreadContext, and answers who is signed in. The user lookups go through config(), so they
 * throw StateError until a configuration is set; a configuration without an auth provider gives
 * nullopt instead.
 */
#include "velm_chat/config/chat_library_state.h"

#include "core/thread_context.h"
#include "velm_chat/config/chat_auth_provider.h"
#include "velm_chat/utils/state_error.h"

namespace velm::chat {

namespace {

struct State {
    std::optional<VelmChatConfig> config;
    bool initialized = false;
};

State& state() { return core::ThreadContext::local<State>(); }

}  // namespace

void ChatLibraryState::setConfig(VelmChatConfig config) { state().config = std::move(config); }

// Independent of setConfig: neither call checks or changes what the other stores.
void ChatLibraryState::setInitialized(bool initialized) { state().initialized = initialized; }

bool ChatLibraryState::isInitialized() { return state().initialized; }

bool ChatLibraryState::hasConfig() { return state().config.has_value(); }

// The reference points into the stored State, so it should not be kept across setConfig or reset.
const VelmChatConfig& ChatLibraryState::config() {
    const auto& config = state().config;
    if (!config) throw StateError(QString::fromLatin1(kNotInitialized));
    return *config;
}

std::shared_ptr<ChatAuthProvider> ChatLibraryState::authProvider() { return config().authProvider; }

std::optional<ChatUser> ChatLibraryState::currentUser() {
    const auto provider = authProvider();
    return provider ? provider->currentUser() : std::nullopt;
}

std::optional<QString> ChatLibraryState::currentUserId() {
    const auto provider = authProvider();
    return provider ? provider->currentUserId() : std::nullopt;
}

void ChatLibraryState::reset() { core::ThreadContext::reset<State>(); }

}  // namespace velm::chat
