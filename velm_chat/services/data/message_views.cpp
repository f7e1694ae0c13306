/*
 * Reads messages in three ways: live queries that run again when the messages table changes,
 * one-time selects, and a search that is awaited. Statements exposed through static functions are
 * built once and shared by reference. Threads are put together in code: one walk goes down from a
 * message to its replies, another goes up through the reply links, and both stay inside one
 * conversation and remember visited ids so that reply cycles end. The queries for reconciliation
 * and repair catch their errors, a missing session included, and answer empty; the other reads let
 * them reach the caller.
 */
#include "velm_chat/services/data/message_views.h"

#include "core/async.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/database/recent_received_texts.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/utils/logger.h"
#include "velm_chat/utils/view_once_marker.h"

#include <QSet>

#include <algorithm>
#include <deque>

namespace velm::chat {

namespace {
const QSet<QString> kMessagesTable = {QStringLiteral("messages")};

// The statement and its parameters are captured by value because the live query runs the function
// again long after this call has returned.
MessageListQuery watchRows(const QString& sql, sqlite::SqlParams params) {
    return ChatSession::requireDb().watch<std::vector<Message>>(
        kMessagesTable, [sql, params = std::move(params)](ChatDatabase& db) { return db.selectRows<Message>(sql, params); });
}
}  // namespace

DatabaseService& MessageViews::service() { return static_cast<DatabaseService&>(*this); }

MessageListQuery MessageViews::watchStarredMessages(const QString& conversationId) {
    // JULIANDAY compares instants rather than text: 10:00+02:00 sorts before 09:00Z, although its
    // text is greater.
    return watchRows(QStringLiteral("SELECT * FROM messages WHERE conversation_id = ? AND is_starred = 1 AND "
                                    "is_deleted = 0 ORDER BY JULIANDAY(created_at) ASC"),
                     {conversationId});
}

std::vector<Message> MessageViews::getStarredMediaMessagesForChat(const QString& chatId) {
    return ChatSession::requireDb().selectRows<Message>(
        QStringLiteral("SELECT * FROM messages WHERE conversation_id = ? AND is_deleted = 0 AND is_starred = 1 AND "
                       "type IN ('image', 'video') ORDER BY JULIANDAY(created_at) ASC"),
        {chatId});
}

const QString& MessageViews::announcementsSql() {
    static const QString sql = QStringLiteral(
        "SELECT * FROM messages WHERE conversation_id = ?1 AND is_announcement = 1 AND is_deleted = 0 "
        "ORDER BY JULIANDAY(created_at) DESC");
    return sql;
}

const QString& MessageViews::replyParentsSql() {
    static const QString sql = QStringLiteral(
        "SELECT reply_to_message_id FROM messages WHERE conversation_id = ?1 AND reply_to_message_id IS NOT NULL AND "
        "is_deleted = 0");
    return sql;
}

MessageListQuery MessageViews::watchAnnouncements(const QString& conversationId) {
    return watchRows(announcementsSql(), {conversationId});
}

std::shared_ptr<LiveQuery<ReplyCounts>> MessageViews::watchReplyCounts(const QString& conversationId) {
    return ChatSession::requireDb().watch<ReplyCounts>(kMessagesTable, [conversationId](ChatDatabase& db) {
        ReplyCounts counts;
        // A parent seen for the first time starts at 0, so two replies to A and one to B give A 2
        // and B 1. The parents themselves are not looked up, so an id can have a count without a
        // stored row.
        for (const auto& r : db.select(replyParentsSql(), {conversationId})) ++counts[r.at(0).toText()];
        return counts;
    });
}

const QString& MessageViews::repliesSql() {
    // The numbered parameters let callers bind the conversation first and the parent second,
    // although the statement tests them the other way round.
    static const QString sql = QStringLiteral(
        "SELECT * FROM messages WHERE reply_to_message_id = ?2 AND conversation_id = ?1 AND is_deleted = 0");
    return sql;
}

const QString& MessageViews::chatTextsSql() {
    // The sequence number decides the order; the creation time only separates rows that share one.
    static const QString sql = QStringLiteral(
        "SELECT * FROM messages WHERE conversation_id = ?1 AND is_deleted = 0 AND type = 'text' AND content IS NOT NULL "
        "ORDER BY sequence_number DESC, JULIANDAY(created_at) DESC");
    return sql;
}

const QString& MessageViews::chatMediaSql() {
    // The last term is the index's own condition, which it is used under.
    static const QString sql =
        QStringLiteral("SELECT * FROM messages WHERE conversation_id = ?1 AND type = ?2 AND is_deleted = 0 "
                       "AND type IN ('image', 'video', 'document') "
                       "ORDER BY JULIANDAY(created_at) DESC, rowid DESC LIMIT ") +
        QString::number(kMediaPageSize);
    return sql;
}

// Walks the replies breadth first: each message taken from the queue is asked for its direct
// replies, which join both the queue and the result.
std::vector<Message> MessageViews::getReplyThread(const QString& conversationId, const QString& messageId) {
    const auto root = service().getMessageById(messageId);
    if (!root || root->isDeleted || root->conversationId != conversationId) return {};
    ChatDatabase& db = ChatSession::requireDb();
    std::vector<Message> thread{*root};
    // Keeps each message in the thread once and ends cycles: if A and B reply to each other, a
    // walk from A adds B, then finds A already seen and stops.
    QSet<QString> seen{root->id};
    std::deque<QString> queue{root->id};
    while (!queue.empty()) {
        const QString parent = queue.front();
        queue.pop_front();
        for (Message& reply : db.selectRows<Message>(repliesSql(), {root->conversationId, parent})) {
            if (seen.contains(reply.id)) continue;
            seen.insert(reply.id);
            queue.push_back(reply.id);
            // Moved last, because the lines above still read the reply's id.
            thread.push_back(std::move(reply));
        }
    }
    // Replies of the same instant keep their walk order, parents before children. A reply dated
    // earlier than the root sorts ahead of it, so the first element need not be the root.
    std::stable_sort(thread.begin(), thread.end(),
                     [](const Message& a, const Message& b) { return a.createdAt.isBefore(b.createdAt); });
    return thread;
}

QString MessageViews::getThreadRootId(const QString& conversationId, const QString& messageId) {
    ChatDatabase& db = ChatSession::requireDb();
    QSet<QString> visited{messageId};
    QString current = messageId;
    std::optional<Message> message = db.getMessageById(current);
    if (message && message->conversationId != conversationId) return messageId;
    // A reply link is written by the sender: one that names a message of another
    // conversation ends the chain there, so no other chat's messages join the thread.
    for (;;) {
        // A message that is not stored has no link to follow, so its id is the answer: from C,
        // which replies to B, which replies to an unstored A, the result is A. In a cycle the
        // answer depends on the start: with A and B replying to each other, A gives B and B gives
        // A.
        const QString parent = message ? message->replyToMessageId.value_or(QString()) : QString();
        if (parent.isEmpty() || visited.contains(parent)) return current;
        std::optional<Message> above = db.getMessageById(parent);
        if (above && above->conversationId != conversationId) return current;
        visited.insert(parent);
        current = parent;
        message = std::move(above);
    }
}

QCoro::Task<std::vector<Message>> MessageViews::searchMessages(std::optional<QString> query, MessageSearch filters) {
    // The database is looked up before the first wait, so the search runs on the session that was
    // current at the call.
    auto search = ChatSession::requireDb().searchMessages(std::move(query), std::move(filters));
    std::vector<Message> rows = co_await std::move(search);
    co_return rows;
}

std::vector<Message> MessageViews::getMediaMessagesForChat(const QString& chatId, const QStringList& types,
                                                           int offset) {
    sqlite::SqlParams params{chatId};
    // Bound in the order of the placeholders: chat, types, limit, offset. Images and videos from
    // the start give chat, image, video, 500, 0.
    for (const QString& t : types) params.push_back(t);
    params.push_back(kMediaPageSize);
    params.push_back(offset);
    return ChatSession::requireDb().selectRows<Message>(
        QStringLiteral("SELECT * FROM messages WHERE conversation_id = ? AND is_deleted = 0 AND type IN (") +
            sqlite::placeholders(types.size()) +
            QStringLiteral(") ORDER BY JULIANDAY(created_at) DESC, rowid DESC LIMIT ? OFFSET ?"),
        params);
}

MessageListQuery MessageViews::watchCallEventMessages() {
    // There is no conversation condition, so the limit of 500 is shared by the notices of all
    // chats.
    return watchRows(QStringLiteral("SELECT * FROM messages WHERE system_message_type = 'call' AND is_deleted = 0 "
                                    "ORDER BY JULIANDAY(created_at) DESC LIMIT 500"),
                     {});
}

const QString& MessageViews::sentNeedingStatusSql() {
    // Served in its order by idx_messages_sender_instant: a limit reads only its rows.
    static const QString sql =
        QStringLiteral("SELECT * FROM messages WHERE sender_id = ? AND status IN ('sent', 'delivered') "
                       "ORDER BY JULIANDAY(created_at) DESC LIMIT ?");
    return sql;
}

std::vector<Message> MessageViews::getSentMessagesNeedingStatusUpdate(const QString& userId, std::optional<int> limit) {
    try {
        // LIMIT -1 is no limit.
        auto rows = ChatSession::requireDb().selectRows<Message>(sentNeedingStatusSql(),
                                                                 {userId, qint64(limit.value_or(-1))});
        Logger::info(QStringLiteral("LOCAL: Found %1 sent messages needing status update").arg(rows.size()));
        return rows;
    } catch (...) {
        Logger::error(QStringLiteral("Error querying sent messages needing status update: ") +
                      core::currentExceptionText());
        return {};
    }
}

const QString& MessageViews::recentReceivedTextsSql() { return RecentReceivedTexts::wholeReadSql(); }

QStringList MessageViews::getRecentReceivedTextMessageIds(const QString& userId) {
    try {
        // 259200 seconds are 3 days, counted back from now in UTC.
        const core::DateTime since = core::DateTime::nowUtc().addSeconds(-259200);
        // A stored time's text begins with its day in its own zone, never more than a day
        // before its UTC day: that day's text as a bound keeps the read to the recent end of
        // the type's index, and the instants decide which rows are kept.
        const QString dayBefore = since.addSeconds(-86400).toIso8601String().left(10);
        // If the bound is 06:00Z on the 10th, dayBefore is the 9th. A message of 08:00Z written at
        // -10:00 has a text that begins with the 9th, so it is still within the read.
        return ChatSession::requireDb().recentReceivedTextIds(userId, dayBefore, toSqlValue(since));
    } catch (...) {
        Logger::error(QStringLiteral("Error querying recent received text message ids: ") +
                      core::currentExceptionText());
        return {};
    }
}

// Unreadable means one of four contents: null, empty, the view-once marker alone, or the
// placeholder sentence. The sentence is compared as a whole, so it must stay identical to the
// stored text, or rows holding it are no longer found. Reactions are left out whatever their
// content.
std::vector<Message> MessageViews::findStaleEncryptedMessagesForRetry(const QString& conversationId) {
    try {
        const QString viewOnceOnly(QChar(view_once_marker::kViewOnceMarker));
        return ChatSession::requireDb().selectRows<Message>(
            QStringLiteral("SELECT * FROM messages WHERE conversation_id = ? AND is_encrypted = 1 AND is_deleted = 0 "
                           "AND NOT (type = 'reaction') AND (content IS NULL OR content = '' OR content = ? OR "
                           "content = ?) ORDER BY JULIANDAY(created_at) DESC LIMIT 40"),
            {conversationId, viewOnceOnly, QStringLiteral("🔐 Message encrypted - refresh keys needed")});
    } catch (...) {
        Logger::error(QStringLiteral("findStaleEncryptedMessagesForRetry: ") + core::currentExceptionText());
        return {};
    }
}

}  // namespace velm::chat
