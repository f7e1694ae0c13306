#pragma once

#include "core/date_time.h"
#include "velm_chat/database/tables/messages_table.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class ClearFilter;
class DatabaseService;

// Removing messages for good, the queries that clearing and retention choose messages by,
// tombstones, and the outbox queries of the resend service.
class MessageDeletion {
public:
    // Removes the row, its own media files (none that another row still names, none outside
    // the application's media and temporary folders), its pending status retry, and mends
    // the chat preview when it was the last message; a tombstone keeps sync from bringing
    // it back. A tombstone or status queue failure is only logged; any other is logged and
    // rethrown.
    QCoro::Task<> hardDeleteMessage(QString messageId);
    // Whether a row other than excludedId names the path, its file name, or any path that
    // ends in "/" + its file name. Never true for an empty path or a web address.
    bool isMediaFileReferencedElsewhere(const QString& path, const QString& excludedId);
    // The same for a row outside excludedIds: the rows deleted together do not keep their
    // shared file.
    bool isMediaFileReferencedOutside(const QString& path, const QSet<QString>& excludedIds);

    // The ids a clear removes: the media of the chosen kinds first, then the chosen texts
    // (with or without a link), each created before olderThan when given.
    QStringList messageIdsForClear(const QString& chatId, const ClearFilter& filter,
                                   const std::optional<core::DateTime>& olderThan = std::nullopt);
    // Undeleted texts with content, newest first.
    std::vector<Message> getTextMessagesForChat(const QString& chatId);
    // The creation time of the chat's newest row (deleted rows included); none without rows.
    std::optional<core::DateTime> newestMessageAt(const QString& chatId);
    // Deletes every call notice of every chat, without tombstones or preview changes.
    qint64 clearLocalCallHistory();
    bool isMessageTombstoned(const QString& messageId);
    qint64 pruneDeletedMessageTombstones(const core::DateTime& cutoff);
    QStringList distinctSenderIdsForConversation(const QString& chatId);

    // The outbox. These never fail: an error is logged and gives an empty answer.
    // "sending" for longer than 45 s but less than 10 days, oldest first.
    std::vector<Message> getStuckSendingMessages();
    // Failed texts of the last 10 days, oldest first.
    std::vector<Message> getFailedTextMessages();
    // "sending" for 10 days or more becomes "failed" (the user resends by hand); the count.
    qint64 retireStaleOutboxMessages();
    // A text, GIF or contact card in "sending" that no send holds (`held` answers false for
    // it) becomes "failed", so that it is offered for resending: for longer than 45 s (a
    // deferred send), or of any age (`anyAge`: rows an earlier run left, whose sends ended
    // with it, or a lost connection did). A row a live send holds is never touched; media and notices keep their
    // status (their own pipelines finish them). The count.
    qint64 failStuckSendingMessages(const std::function<bool(const QString&)>& held, bool anyAge);

    // Deletes the file a stored path resolves to, when it is ours; never fails.
    QCoro::Task<> deletePhysicalFile(QString storedPath);

protected:
    ~MessageDeletion() = default;

private:
    void removeRowAndMendPreview(const Message& row);
    DatabaseService& service();
};

}  // namespace velm::chat
