#pragma once

#include "core/clock.h"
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
// input when the screen opens, follows the input's wire text, saves it shortly after the
// typing stops and when the screen closes, and drops it when the text is sent. Screens of
// the split view stay alive while hidden and are not closed when the program quits, so
// saving only at close would lose what was typed. Without a conversation id nothing is kept.
class ComposerDraftKeeper final : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kSaveAfterTypingMs = 400;

    ComposerDraftKeeper(DraftService& drafts, std::optional<QString> conversationId,
                        std::shared_ptr<chat::TextEditingController> controller, QObject* parent = nullptr);
    // Saves the current text as the draft.
    ~ComposerDraftKeeper() override;

    // The stored draft into the input (mentions with the members' current names), or an
    // empty input when there is none.
    void restore(const MentionTextEditingController::NameFor& nameFor);
    // The text was sent: the draft goes.
    void textSent();
    // While paused (an edit of a sent message is in the field) the field is not the draft.
    void setPaused(bool paused);
    const QString& currentText() const { return current_; }

private:
    QString wireText() const;
    void save();

    DraftService& drafts_;
    std::optional<QString> conversationId_;
    std::shared_ptr<chat::TextEditingController> controller_;
    QString current_;
    QMetaObject::Connection changed_;
    core::TimerHandle saveTimer_;
    bool paused_ = false;
};

}  // namespace velm::app
