#pragma once

#include "velm_chat/database/live_query.h"
#include "velm_chat/database/message_queries.h"
#include "velm_chat/database/tables/messages_table.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class DatabaseService;

using MessageListQuery = std::shared_ptr<LiveQuery<std::vector<Message>>>;
// Parent message id → how many undeleted rows reply to it.
using ReplyCounts = QHash<QString, int>;

// Read-only views over the messages of the current session (starred, announcements,
// threads, search, media pages, call history) and the queries of the reconciliation and
// repair passes. Deleted rows are never part of a view.
class MessageViews {
public:
    // Oldest first.
    MessageListQuery watchStarredMessages(const QString& conversationId);
    // Starred images and videos, oldest first.
    std::vector<Message> getStarredMediaMessagesForChat(const QString& chatId);
    // Newest first.
    MessageListQuery watchAnnouncements(const QString& conversationId);
    std::shared_ptr<LiveQuery<ReplyCounts>> watchReplyCounts(const QString& conversationId);
    // The message and every reply below it, by time; empty for a missing or deleted root and
    // for a root of another conversation.
    // Read parent by parent through the replies' index: as many rows as the thread has.
    std::vector<Message> getReplyThread(const QString& conversationId, const QString& messageId);
    // The text of one parent's replies (conversation, parent id), whose plan is checked.
    static const QString& repliesSql();
    // A chat's (?1) announcements, newest first, and the parents its replies answer: both
    // read at every opening and change, through indexes of those rows alone.
    static const QString& announcementsSql();
    static const QString& replyParentsSql();
    // Every text of a chat (?1) with its content, newest first: the links tab's read, one
    // backward walk of idx_messages_conversation_instant without a sort.
    static const QString& chatTextsSql();
    // The newest 500 of one media type (?2: image, video or document) of a chat (?1), newest
    // first: the media tabs' read, one backward walk of idx_messages_conversation_media.
    static const QString& chatMediaSql();
    // The first ancestor without a stored parent (it may not be stored itself); a reply
    // cycle ends at the message whose parent was already seen. A message of another
    // conversation is its own root.
    QString getThreadRootId(const QString& conversationId, const QString& messageId);
    // At most 500 rows, newest first; runs on a worker.
    QCoro::Task<std::vector<Message>> searchMessages(std::optional<QString> query, MessageSearch filters = {});
    // One page of 500, newest first, after skipping offset rows.
    static constexpr int kMediaPageSize = 500;
    std::vector<Message> getMediaMessagesForChat(const QString& chatId, const QStringList& types, int offset = 0);
    // The newest 500 call notices of every chat.
    MessageListQuery watchCallEventMessages();

    // The reconciliation queries never fail: an error is logged and answers empty.
    // The user's "sent" and "delivered" messages, newest first; the newest `limit` of them
    // when one is given, read through an index in that order.
    std::vector<Message> getSentMessagesNeedingStatusUpdate(const QString& userId,
                                                            std::optional<int> limit = std::nullopt);
    // The text of that read (user id, limit), whose plan is checked.
    static const QString& sentNeedingStatusSql();
    // Ids of the newest 300 texts from others of the last 3 days.
    QStringList getRecentReceivedTextMessageIds(const QString& userId);
    // Its statement: (own user id, the day text before its bound, its bound).
    static const QString& recentReceivedTextsSql();
    // The newest 40 encrypted rows of the conversation that were stored without readable text.
    std::vector<Message> findStaleEncryptedMessagesForRetry(const QString& conversationId);

protected:
    ~MessageViews() = default;

private:
    DatabaseService& service();
};

}  // namespace velm::chat
