#pragma once

#include "core/date_time.h"
#include "velm_chat/database/live_query.h"
#include "velm_chat/database/message_presence.h"
#include "velm_chat/database/sqlite.h"
#include "velm_chat/database/tables/messages_table.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class ChatDatabase;
class RecentReceivedTexts;
struct ReceivedRow;

// The filters of a message search.
struct MessageSearch {
    std::optional<QString> chatId{};
    std::optional<core::DateTime> onLocalDay{};
    std::optional<QString> senderId{};
    bool starredOnly = false;
    QStringList types{};
};

// A chat's preview after an ingest: what updateChatLastMessage writes.
struct ChatPreviewUpdate {
    QString chatId;
    std::optional<QString> messageId{};
    std::optional<QString> text{};
    std::optional<QString> senderId{};
    std::optional<core::DateTime> time{};
    std::optional<QString> status{};
};

// The hand-written queries of ChatDatabase on "messages". Database errors reach the caller.
class MessageQueries {
public:
    // The presence of every id, read for the whole list at once (one statement per 512
    // ids). Outside a transaction the answers are kept for messagePresence while the
    // connection's read stamp holds, so a page of rows checked once is not read again row by
    // row.
    QHash<QString, MessagePresence> readMessagePresence(const QStringList& ids);
    // One id's presence: a kept answer while nothing was written since, else one read.
    MessagePresence messagePresence(const QString& id);
    // Called after a commit that stored these ids: their presence is kept as stored.
    void keepStoredPresence(const QStringList& ids);
    // Plain insert; returns the message id.
    QString sendMessage(const MessagesCompanion& message);
    // Ingest: plain inserts of the messages, then the previews, in one transaction, so live
    // queries of messages and chats hear of it once, after the commit. A refused or
    // duplicate row rolls all of it back and reaches the caller.
    void insertMessagesWithPreviews(const std::vector<MessagesCompanion>& messages,
                                    const std::vector<ChatPreviewUpdate>& previews = {});
    // Received rows in one transaction, each bound straight into one statement prepared once
    // per connection. Per row, whether it was stored now: a row whose id is stored already
    // (before or earlier in the list) is left as it is. A row the table's rules refuse is
    // refused as the typed insert refuses it, and rolls all of it back.
    std::vector<bool> insertReceivedRows(const std::vector<ReceivedRow>& rows);
    std::optional<Message> getMessageById(const QString& id);
    // One page of a conversation, newest first.
    std::vector<Message> getMessagesForChat(const QString& chatId, int limit, int offset = 0);
    // The page that follows lastSeen (the last row of the page before) in the same order: it
    // seeks to its place in the index, so a page deep in a long conversation costs what the
    // first one does. A lastSeen since removed still gives the rows after its place.
    std::vector<Message> getOlderMessagesForChat(const QString& chatId, const Message& lastSeen, int limit);
    std::shared_ptr<LiveQuery<std::vector<Message>>> watchMessagesForChat(const QString& chatId,
                                                                           std::optional<int> limit = std::nullopt);
    // How many of the conversation's pages' rows come before the message (its index in the
    // newest-first order); none when it is no shown row of that conversation. Counted in the
    // index, no row read.
    std::optional<int> rowsNewerThan(const QString& chatId, const QString& messageId);
    // Writes the status (and its time for "delivered" and "read"), then the chat preview's
    // status when this is the chat's last message. Separate statements.
    void updateMessageStatus(const QString& messageId, const QString& status,
                             std::optional<core::DateTime> time = std::nullopt);
    // Promotes this account's sent/delivered messages of the conversation to read, with the
    // chat preview, in one transaction; the number of messages changed.
    int applyRemoteReadReceipt(const QString& conversationId, const QString& ownUserId, const QStringList& messageIds,
                               const core::DateTime& readAt);
    // At most 500 rows; empty without text and filter, or without text outside one chat.
    // The text is found in the content or file name as typed (no wildcards), in any case.
    // A text search scans every message (tens of milliseconds in a large file), so it runs
    // on a read-only connection of a worker thread; nothing of this object is touched there.
    QCoro::Task<std::vector<Message>> searchMessages(std::optional<QString> query, MessageSearch filters = {});
    QStringList distinctSenderIdsForConversation(const QString& conversationId);
    std::shared_ptr<LiveQuery<std::optional<qint64>>> watchNewestMessageSequence(const QString& conversationId);

    // The texts of the hot pages, whose plans are checked: (conversation, limit, offset),
    // (conversation, limit) and (conversation, id, sequence number, time, limit).
    static const QString& pageSql();
    static const QString& livePageSql();
    static const QString& olderPageSql();

    // Removes the legacy placeholder rows of messages this device could not read (status
    // "content_unavailable" or the placeholder text); how many went. Its text, with its
    // parameters, is checked to search the two indexes instead of every message.
    qint64 purgeContentUnavailableRows();
    static const QString& contentUnavailablePurgeSql();
    static sqlite::SqlParams contentUnavailablePurgeParams();

    // Ids, newest first, of the newest 300 texts from others than userId, not deleted,
    // after `since` and stored as a text not before `dayBefore`; kept between reads, so a
    // read after a page of rows written here reads those rows alone. Throws.
    QStringList recentReceivedTextIds(const QString& userId, const QString& dayBefore, const sqlite::SqlValue& since);
    // How many of those reads read every recent text.
    qint64 recentReceivedTextsWholeReads() const;

protected:
    MessageQueries();
    ~MessageQueries();

private:
    ChatDatabase& db();
    // Kept presence answers and the read stamp they hold under.
    void keepPresence(const QHash<QString, MessagePresence>& answers);
    std::optional<sqlite::Connection::ReadStamp> presenceStamp_;
    QHash<QString, MessagePresence> keptPresence_;
    std::unique_ptr<RecentReceivedTexts> recentTexts_;
};

}  // namespace velm::chat
