#pragma once

#include "core/providers.h"
#include "core/state_notifier.h"

#include <QString>

#include <functional>
#include <memory>

namespace velm::chat {

class TextEditingController;

using TextControllerFactory = std::function<std::shared_ptr<TextEditingController>()>;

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

// Follows the field's controller; a new state is announced only when it differs.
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

// Makes the chat input's controller: a plain one, unless the application replaces it for
// the scope (with the mention-aware controller).
extern const core::Provider<TextControllerFactory> chatInputControllerFactoryProvider;
extern const core::NotifierProvider<ChatInput> chatInputProvider;

}  // namespace velm::chat
