#pragma once

#include "core/clock.h"
#include "velm_chat/database/tables/messages_table.h"
#include "velm_rodavuz/screens/chat/bubbles/contact_card.h"
#include "velm_rodavuz/screens/chat/bubbles/reactors_sheet.h"
#include "velm_rodavuz/screens/chat/long_message_search.h"
#include "velm_rodavuz/screens/chat/message_action_services.h"
#include "velm_rodavuz/screens/chat/message_context_menu.h"

#include <QHash>
#include <QPointer>
#include <QRectF>
#include <QSet>
#include <QSizeF>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::app {

class ChatScreenState;
class ReactionEmojiSheet;
class SharedUserButtonState;

// The conversation's actions on one message: its context menu and what the entries do
// (reply, copy, star, the two deletes, reactions with the full emoji sheet), the quick
// reaction of a double tap, who reacted, the jump to a quoted message, and the shared
// user's "Start chat".
class ChatScreenMessageActions {
public:
    static constexpr int kHighlightMs = 2500;

    explicit ChatScreenMessageActions(ChatScreenState& screen);
    ~ChatScreenMessageActions();

    MessageContextMenu& menu() { return *menu_; }
    // The search of the long-message sheet.
    LongMessageSearch& longMessage() { return longMessage_; }
    void openMenu(const chat::Message& message, bool isMe, QRectF bubble, QSizeF overlay,
                  BubbleCorners holeCorners = BubbleCorners{18, 18, 18, 18});
    void react(const QString& messageId, const QString& emoji);
    // The row blinks, then stays plain; a scroll or a tap on it ends it sooner.
    void highlight(const QString& messageId);
    void clearHighlight();
    const std::optional<QString>& highlightedId() const { return highlighted_; }
    // A shared user's "Start chat" under the message with this id.
    void startChat(const QString& messageId, const VelmUserRef& user);
    SharedUserButtonState* sharedUser(const QString& messageId);
    // Whether a reaction is sent: not while the peer is blocked, nor without the composer.
    bool reactionsAllowed() const;
    // The user's own view-once message was delivered: it counts as consumed from now on
    // and is deleted from this device.
    void consumeViewOnce(const QString& messageId);
    // Messages this screen deleted locally after their bubble asked; cleared when the
    // conversation changes.
    const QSet<QString>& locallyDeletedMessageIds() const { return locallyDeleted_; }
    void forgetLocallyDeleted() { locallyDeleted_.clear(); }
    // Whether bubbles take reactions: also while the peer is blocked, to say why none is sent.
    bool reactionsOffered() const;
    ReactorsBottomSheet& reactors() { return reactors_; }
    ReactionEmojiSheet& emojiSheet() { return *emojiSheet_; }
    // The names the who-reacted sheet shows: "You", a member's name (after looking up the
    // missing ones) or "Member" in a group, the peer's name in a one-to-one chat.
    static QCoro::Task<QHash<QString, QString>> reactorNames(QPointer<ChatScreenState> self, QStringList userIds);

private:
    static QCoro::Task<> deleteForMe(QPointer<ChatScreenState> self, chat::Message message, bool isMe);
    static QCoro::Task<> deleteForEveryone(QPointer<ChatScreenState> self, chat::Message message);
    static QCoro::Task<> deleteConsumed(QPointer<ChatScreenState> self, QString messageId);
    static void afterDeleted(QPointer<ChatScreenState> self, const QString& messageId);
    static QCoro::Task<> startChatSteps(QPointer<ChatScreenState> self, QPointer<SharedUserButtonState> button,
                                        VelmUserRef user);
    QString contactName() const;
    // "Add to my stickers": the received sticker's file into the user's own pack.
    static QCoro::Task<> saveSticker(QPointer<ChatScreenState> self, QString mediaPath);
    static QCoro::Task<> reactSteps(QPointer<ChatScreenState> self, QString messageId, QString emoji);
    void reply(const chat::Message& message);
    void copy(const chat::Message& message);

    ChatScreenState& s_;
    std::unique_ptr<MessageContextMenu> menu_;
    LongMessageSearch longMessage_;
    std::optional<QString> highlighted_;
    core::TimerHandle highlightEnd_;
    QStringList lookingUp_;
    QSet<QString> locallyDeleted_;
    ReactorsBottomSheet reactors_;
    std::unique_ptr<ReactionEmojiSheet> emojiSheet_;
    std::map<QString, std::unique_ptr<SharedUserButtonState>> sharedUsers_;  // by message id
};

}  // namespace velm::app
