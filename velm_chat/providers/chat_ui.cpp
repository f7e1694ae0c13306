/*
 * Holds the floating header's visibility and text as announced state, and keeps a memory manager
 * entry from construction until the first dispose.
 */
#include "velm_chat/providers/chat_ui.h"

#include "velm_chat/utils/provider_memory_manager.h"

namespace velm::chat {

namespace {
const QString kRegistryKey = QStringLiteral("chat_ui");
}  // namespace

ChatUI::ChatUI() : StateNotifier(ChatUIState{}) {
    ProviderMemoryManager::instance().registerProvider(kRegistryKey, kMemoryWeight);
    registered_ = true;
}

ChatUI::~ChatUI() { dispose(); }

void ChatUI::dispose() {
    // The flag keeps the destructor from unregistering a second time after an explicit dispose.
    if (registered_) {
        registered_ = false;
        ProviderMemoryManager::instance().unregisterProvider(kRegistryKey);
    }
    StateNotifier::dispose();
}

void ChatUI::updateFloatingHeaderDirect(bool show, const QString& text) {
    if (state().showFloatingHeader == show && state().floatingHeaderText == text) return;
    setState(ChatUIState{show, text});
}

}  // namespace velm::chat
