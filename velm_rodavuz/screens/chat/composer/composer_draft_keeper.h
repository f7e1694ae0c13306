#pragma once

#include "velm_rodavuz/screens/chat/composer/mention_text_editing_controller.h"

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

namespace velm::chat {
class TextEditingController;
}

namespace velm::app {

class DraftService;

// Keeps the text draft of the conversation a chat screen shows: restores it into the chat
// input when the screen opens, follows the input's wire text, saves it when the screen
// closes and drops it when the text is sent. Without a conversation id nothing is kept.
class ComposerDraftKeeper final : public QObject {
    Q_OBJECT
public:
    ComposerDraftKeeper(DraftService& drafts, std::optional<QString> conversationId,
                        std::shared_ptr<chat::TextEditingController> controller, QObject* parent = nullptr);
    // Saves the current text as the draft.
    ~ComposerDraftKeeper() override;

    // The stored draft into the input (mentions with the members' current names), or an
    // empty input when there is none.
    void restore(const MentionTextEditingController::NameFor& nameFor);
    // The text was sent: the draft goes.
    void textSent();
    const QString& currentText() const { return current_; }

private:
    QString wireText() const;

    DraftService& drafts_;
    std::optional<QString> conversationId_;
    std::shared_ptr<chat::TextEditingController> controller_;
    QString current_;
    QMetaObject::Connection changed_;
};

}  // namespace velm::app
