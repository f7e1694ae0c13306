#pragma once

#include "core/state_notifier.h"

#include <QString>

#include <memory>

namespace velm::chat {

class TextEditingController;

// The text of the chat input field. Equal when the texts, the flags and the controller
// object are the same.
struct ChatInputState {
    QString text;
    bool hasText = false;
    std::shared_ptr<TextEditingController> controller;

    bool operator==(const ChatInputState& o) const {
        return text == o.text && hasText == o.hasText && controller == o.controller;
    }
};
size_t qHash(const ChatInputState& state, size_t seed = 0);

// The chat input field's state, one per chat screen around the controller the screen makes
// (the mention-aware one); a new state is announced only when it differs. Disposing it
// disposes the controller.
class ChatInput final : public core::StateNotifier<ChatInputState> {
public:
    explicit ChatInput(std::shared_ptr<TextEditingController> controller);
    ~ChatInput() override;

    void clearText();
    void setText(const QString& text);
    // Drops the controller's listener, disposes the controller and forgets it.
    void dispose() override;

private:
    void onTextChanged();
    void announceIfChanged(ChatInputState next);

    std::shared_ptr<TextEditingController> controller_;
};

}  // namespace velm::chat
