#pragma once

#include "core/clock.h"
#include "core/providers.h"
#include "core/state_notifier.h"
#include "velm_chat/providers/database_provider.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

namespace velm::chat {

// The optimistic copies of messages being sent, shown before their stored rows arrive.
// Every operation sets a new list and announces it, changed or not.
class PendingMessages final : public core::StateNotifier<MessageList> {
public:
    // Pending messages that a stored row of the same sender, type and trimmed content
    // confirms must be less than this many whole seconds apart from it.
    static constexpr qint64 kContentMatchSeconds = 30;

    PendingMessages() : StateNotifier(core::emptySharedList<Message>()) {}

    void addPendingMessage(const Message& message);
    void markAsFailed(const QString& messageId, const QString& error);
    // To "sent".
    void updateMessageStatus(const QString& messageId);
    void updateMessageConversationId(const QString& messageId, const QString& conversationId);
    void removePendingMessages(const QStringList& ids);
    void clearAll();
    // Drops the copies the predicate picks (one conversation's), keeping every other.
    void removeWhere(const std::function<bool(const Message&)>& drop);
    // The pending ids that the stored rows confirm, in list order. An id match always
    // confirms; otherwise each stored row confirms at most one pending message by content,
    // and never a failed one.
    QStringList getConfirmedPendingIds(const std::vector<Message>& stored) const;
    // The stored rows, then the pending messages they do not confirm; the confirmed ones
    // are removed on the next turn, never within the call.
    std::vector<Message> combineWithDbMessages(const std::vector<Message>& stored);

private:
    template <typename F>
    void replaceWhere(const QString& messageId, F change);

    QSet<QString> removalDue_;
    core::TimerHandle removal_;
};

// One list per scope, for whichever chat the screen shows; discarded with its last listener.
extern const core::NotifierProvider<PendingMessages> pendingMessagesProvider;
// The chat screen's name for the same list.
inline const core::NotifierProvider<PendingMessages>& unifiedPendingMessagesProvider = pendingMessagesProvider;

}  // namespace velm::chat
