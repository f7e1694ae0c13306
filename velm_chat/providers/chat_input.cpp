/*
 * Mirrors a text controller into an announced state. The controller's textChanged signal and both
 * setters end in announceIfChanged, which drops a state equal to the current one. The controller
 * pointer doubles as the liveness mark: once dispose has taken it, the setters return early.
 */
#include "velm_chat/providers/chat_input.h"

#include "velm_chat/providers/text_editing_controller.h"

#include <QHashFunctions>

namespace velm::chat {

namespace {
ChatInputState stateOf(const std::shared_ptr<TextEditingController>& controller) {
    // The text is kept untrimmed while the flag ignores whitespace: "  " gives hasText false with
    // both spaces still in text.
    const QString text = controller->text();
    return ChatInputState{text, !text.trimmed().isEmpty(), controller};
}
}  // namespace

size_t qHash(const ChatInputState& state, size_t seed) {
    return qHashMulti(seed, state.text, state.hasText, state.controller.get());
}

ChatInput::ChatInput(std::shared_ptr<TextEditingController> controller)
    : StateNotifier(stateOf(controller)), controller_(std::move(controller)) {
    QObject::connect(controller_.get(), &TextEditingController::textChanged, this, [this]() { onTextChanged(); });
}

ChatInput::~ChatInput() { dispose(); }

void ChatInput::dispose() {
    if (controller_) {
        QObject::disconnect(controller_.get(), nullptr, this, nullptr);
        // Emptied before the controller is disposed, so the destructor's call after an explicit
        // dispose skips this block.
        auto controller = std::move(controller_);
        controller->dispose();
    }
    StateNotifier::dispose();
}

void ChatInput::announceIfChanged(ChatInputState next) {
    if (next == state()) return;
    setState(std::move(next));
}

void ChatInput::onTextChanged() {
    if (controller_) announceIfChanged(stateOf(controller_));
}

void ChatInput::clearText() {
    if (!controller_) return;
    // The controller's own clear: the mention-aware one forgets its mentions too.
    controller_->clear();
    // Dropped as equal if the controller's signal has already announced the empty text.
    announceIfChanged(ChatInputState{QString(), false, controller_});
}

void ChatInput::setText(const QString& text) {
    if (!controller_) return;
    controller_->setText(text);
    announceIfChanged(stateOf(controller_));
}

}  // namespace velm::chat
