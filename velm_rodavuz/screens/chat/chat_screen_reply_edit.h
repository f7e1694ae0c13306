#pragma once

#include "velm_chat/database/account_id.h"
#include "velm_chat/database/tables/messages_table.h"

#include <QPointer>
#include <QSet>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {
struct ReplyState;
}

namespace velm::app {

class ChatScreenState;

// The reply being written and the edit of an own text: who may start a reply and to which
// conversation it belongs, the names in its preview, and the composer's edit mode, whose
// send saves the edited text instead of sending a new message.
class ChatScreenReplyEdit {
public:
    explicit ChatScreenReplyEdit(ChatScreenState& screen);

    // Starts a reply to the message, or says why it cannot.
    void handleReply(const chat::Message& message);
    // The reply to a message the list shows.
    void replyToShown(const QString& messageId);
    bool replyBelongsHere(const chat::ReplyState& state) const;
    // The message being replied to when its reply belongs to this conversation.
    std::optional<chat::Message> replyForThisChat() const;
    // The reply's preview with mention markers as names; none without a reply here.
    std::optional<QString> replyPreviewForThisChat() const;
    std::optional<QString> resolveReplyPreviewMentions(const std::optional<QString>& text) const;

    // Opening, after the first frame: a reply chosen in another conversation never carries
    // over; a screen opened with shared content keeps the reply of its conversation, the
    // one in progress or the one its closed screen left, so the shared item answers it.
    void settleReplyOnOpen();
    // Closing: the reply of this conversation is left for the screen that opens it next.
    void keepReplyForReopening() const;

    // The message menu's edit: asks first when the composer holds other text.
    void handleEditMessage(const chat::Message& message);
    // The composer shows `text` (the stored content unless given) and its send saves it.
    void enterEditMode(const chat::Message& message, const std::optional<QString>& text = std::nullopt);
    void cancelEditMode();
    // The composer's send while editing; `wireText` is the field's text with its mentions.
    void saveEditedMessage(const QString& wireText);
    bool isEditing() const { return editing_.has_value(); }
    const std::optional<chat::Message>& editingMessage() const { return editing_; }

private:
    static QCoro::Task<> askToEdit(QPointer<ChatScreenState> self, chat::Message message);
    static QCoro::Task<> saveSteps(QPointer<ChatScreenState> self, chat::Message message, QString newText);
    bool isTemporaryIdOfThisScreen(const QString& conversationId) const;
    std::optional<QString> activeConversationId() const;

    ChatScreenState& s_;
    // The account the screen opened under: its reply is never left for another.
    std::optional<chat::AccountId> account_;
    std::optional<chat::Message> editing_;
    QSet<QString> savingEditIds_;
};

}  // namespace velm::app
