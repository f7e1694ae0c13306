#pragma once

#include "core/state_notifier.h"

#include <QString>

namespace velm::chat {

// The floating date header over a chat screen's message list.
struct ChatUIState {
    bool showFloatingHeader = false;
    QString floatingHeaderText;
};

class ChatUI final : public core::StateNotifier<ChatUIState> {
public:
    static constexpr int kMemoryWeight = 512;

    // Registers "chat_ui" with the provider registry.
    ChatUI();
    ~ChatUI() override;

    // Announces only a changed pair.
    void updateFloatingHeaderDirect(bool show, const QString& text);
    void dispose() override;

private:
    bool registered_ = false;
};

}  // namespace velm::chat
