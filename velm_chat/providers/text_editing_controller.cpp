/*
 * Changes a text field's model, storing all new values before emitting textChanged, so that a
 * receiver never reads new text with an old selection.
 */
#include "velm_chat/providers/text_editing_controller.h"

namespace velm::chat {

void TextEditingController::setText(const QString& text) {
    text_ = text;
    selectionStart_ = selectionEnd_ = -1;
    composingStart_ = composingEnd_ = -1;
    Q_EMIT textChanged();
}

void TextEditingController::setSelection(int start, int end) {
    selectionStart_ = start;
    selectionEnd_ = end;
    Q_EMIT textChanged();
}

void TextEditingController::clear() { setText(QString()); }

}  // namespace velm::chat
