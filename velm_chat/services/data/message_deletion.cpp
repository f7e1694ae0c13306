/*
 * Deletes messages together with their media files, answers which messages a chat clearing covers,
 * and moves outgoing messages that never settled to "failed". A hard delete records a tombstone,
 * removes files no other row names, then removes the row and mends the chat preview, and finally
 * clears the retry queue. File work suspends the coroutine and the signed-in account may change
 * meanwhile, so the session is captured at the start and compared again before anything more is
 * removed. The outbox methods share two age limits, 45 seconds and 10 days, and report database
 * errors as an empty result.
 */
#include "velm_chat/services/data/message_deletion.h"

#include "core/async.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/models/clear_filter.h"
#include "velm_chat/services/data/message_row.h"
#include "velm_chat/services/data/preview_text.h"
#include "velm_chat/services/data/session_file_removal.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_chat/utils/logger.h"
#include "velm_chat/utils/url_detection.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <stdexcept>

namespace velm::chat {

namespace {
// Below this age a "sending" row counts as still under way.
constexpr qint64 kStuckAfterSeconds = 45;
constexpr qint64 kOutboxWindowDays = 10;
// 10 days are 864000 seconds. The queries that offer messages for another attempt and the sweep
// that retires them use the same limit, so a row does not qualify for both.
constexpr qint64 kOutboxWindowSeconds = kOutboxWindowDays * 86400;

// Any row of the chat, deleted or not, system notices included.
std::optional<Message> newestRowOfChat(ChatDatabase& db, const QString& chatId) {
    // The same ordering as LocalSends::refreshChatPreview. If one changes alone, the preview after
    // a hard delete and the one after a refresh could show different messages.
    auto rows = db.selectRows<Message>(
        QStringLiteral("SELECT * FROM messages WHERE conversation_id = ? "
                       "ORDER BY sequence_number DESC, JULIANDAY(created_at) DESC, rowid DESC LIMIT 1"),
        {chatId});
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}


// The encrypted copy of a media file takes ".enc" in place of these extensions.
QString encryptedSibling(const QString& path) {
    // "a/photo.jpg" becomes "a/photo.enc". An extension outside the list, or one in capitals,
    // leaves the path as it was, which hardDeleteMessage recognises by comparing the two.
    static const QRegularExpression extension(QStringLiteral("\\.(jpg|png|mp4|m4a|pdf|doc|docx)$"));
    QString replaced = path;
    replaced.replace(extension, QStringLiteral(".enc"));
    return replaced;
}
}  // namespace

// Waits for the path resolver first and compares the session afterwards, since the account may
// change during the wait. The session is held by value so that it outlives the suspension. After a
// sign-out the file stays on disk.
QCoro::Task<> deleteFileOfSession(MessageDeletion* deletion, std::shared_ptr<ChatSession> session, QString storedPath) {
    co_await MediaPathResolver::ensureInitialized();
    if (!ChatSession::stillCurrent(session)) {
        Logger::info(QStringLiteral("Not deleting a file for an account that has signed out: ") + storedPath);
        co_return;
    }
    co_await deletion->deletePhysicalFile(std::move(storedPath));
}

DatabaseService& MessageDeletion::service() { return static_cast<DatabaseService&>(*this); }

// The order matters: the tombstone needs the row's conversation id, and the file paths and sharing
// checks need the row's data, so the row itself goes last. Files are removed across several waits;
// the row and its preview then change in one step without a wait in between.
QCoro::Task<> MessageDeletion::hardDeleteMessage(QString messageId) {
    // Taken before the first wait, so that every later check compares against the account that
    // asked for the deletion.
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    try {
        Logger::info(QStringLiteral("Hard deleting message: ") + messageId);
        const std::optional<Message> row = service().getMessageById(messageId);
        if (!row) {
            // With no row there are no paths to clean and no conversation to record, so only the
            // plain delete runs. The retry queue is still cleared below.
            ChatSession::requireDb().deleteWhere(Message::schema(), message_row::byId(messageId));
        } else {
            // A tombstone that cannot be written is only logged; the user's deletion goes ahead
            // without it.
            try {
                ChatSession::requireDb().recordDeletedMessageTombstone(messageId, row->conversationId);
            } catch (...) {
                Logger::warning(QStringLiteral("hardDelete: failed to record delete tombstone for ") + messageId +
                                QStringLiteral(": ") + core::currentExceptionText());
            }
            const QString mediaPath = row->mediaPath.value_or(QString());
            const QString thumbnailPath = row->videoThumbnailPath.value_or(QString());
            // Both checks run before any file is removed. A forwarded copy may name the same file,
            // and unlinking it would break that other message; this message's own row is excluded,
            // or every file would look shared.
            const bool mediaShared = !mediaPath.isEmpty() && isMediaFileReferencedElsewhere(mediaPath, messageId);
            const bool thumbnailShared =
                !thumbnailPath.isEmpty() && isMediaFileReferencedElsewhere(thumbnailPath, messageId);
            if (!mediaPath.isEmpty()) {
                if (mediaShared) {
                    Logger::info(QStringLiteral("Skipping file unlink — mediaPath shared by another message: ") +
                                 mediaPath);
                } else {
                    co_await deleteFileOfSession(this, session, mediaPath);
                }
            }
            if (!thumbnailPath.isEmpty()) {
                if (thumbnailShared) {
                    Logger::info(
                        QStringLiteral("Skipping thumbnail unlink — videoThumbnailPath shared by another message: ") +
                        thumbnailPath);
                } else {
                    co_await deleteFileOfSession(this, session, thumbnailPath);
                }
            }
            // The encrypted copy may be named in two ways, so for "photo.jpg" both "photo.enc" and
            // "photo.jpg.enc" are tried. When the media file is shared, its encrypted copies stay
            // too.
            if (!mediaPath.isEmpty() && !mediaShared) {
                const QString sibling = encryptedSibling(mediaPath);
                // An unchanged path means no extension was replaced; it names the media file
                // itself, which was dealt with above.
                if (sibling != mediaPath) co_await deleteFileOfSession(this, session, sibling);
                const QString appended = mediaPath + QStringLiteral(".enc");
                co_await deleteFileOfSession(this, session, appended);
            }
            // The file waits are over: the row goes only from the account that asked.
            ChatSession::requireStillCurrent(session);
            // removeRowAndMendPreview uses whichever database is current, so no wait may come
            // between the session check and this call.
            removeRowAndMendPreview(*row);
        }
        // Has its own handler because the message is already gone: trouble with the queue must not
        // make the deletion look failed. It works on the captured session's database rather than
        // the current one, so a missing session is raised here by hand and ends as a warning.
        try {
            if (!session) throw NoChatSession::instance();
            ChatDatabase& db = session->db();
            // The statement is raw SQL, so the table is marked as updated by hand, and only if a
            // row really went.
            if (db.execute(QStringLiteral("DELETE FROM status_retry_queue WHERE message_id = ?"), {messageId}) > 0) {
                db.markTablesUpdated({QStringLiteral("status_retry_queue")});
            }
            Logger::info(QStringLiteral("Deleted message from status retry queue: ") + messageId);
        } catch (...) {
            Logger::warning(QStringLiteral("Could not delete from status_retry_queue (table may not exist): ") +
                            core::currentExceptionText());
        }
        Logger::info(QStringLiteral("Message hard deleted successfully: ") + messageId);
    } catch (...) {
        Logger::error(QStringLiteral("Error hard deleting message ") + messageId + QStringLiteral(": ") +
                      core::currentExceptionText());
        // Passed on after logging, because the caller has to know that the row may still exist.
        throw;
    }
}

// The row goes and the preview follows in one transaction, so the chat never points at a
// message that is gone. The unread count stays as it is.
void MessageDeletion::removeRowAndMendPreview(const Message& row) {
    ChatDatabase& db = ChatSession::requireDb();
    db.transaction([&] {
        const auto chat = db.getChatById(row.conversationId);
        // Only the message the chat points at affects the preview. If the chat shows m5 and m3 is
        // deleted, or the chat row is missing, the delete is all that is needed.
        if (!chat || chat->lastMessageId != row.id) {
            db.deleteWhere(Message::schema(), message_row::byId(row.id));
            return;
        }
        Logger::info(QStringLiteral("Deleted message was last message in chat - updating chat preview"));
        db.deleteWhere(Message::schema(), message_row::byId(row.id));
        // Must follow the delete; otherwise the query would find the very row being removed.
        const auto next = newestRowOfChat(db, row.conversationId);
        if (!next) {
            Logger::info(QStringLiteral("No messages left in chat - clearing last message fields"));
            // Explicit nulls, so that no id, sender, time or status of the deleted message stays
            // behind in the chat row.
            ChatsCompanion cleared;
            cleared.lastMessageId = Value<QString>::null();
            cleared.lastMessageText = QStringLiteral("No messages yet");
            cleared.lastMessageAt = Value<core::DateTime>::null();
            cleared.lastMessageSenderId = Value<QString>::null();
            cleared.lastMessageStatus = Value<QString>::null();
            cleared.updatedAt = core::DateTime::now();
            db.update(cleared, Filter::raw(QStringLiteral("id = ?"), {row.conversationId}));
            Logger::info(QStringLiteral("Chat preview cleared - no messages remain"));
            return;
        }
        Logger::info(QStringLiteral("Found new last message: ") + next->id);
        const std::optional<QString> sender =
            next->type == u"system" ? std::nullopt : std::optional<QString>(next->senderId);
        db.updateChatLastMessage(row.conversationId, next->id, preview_text::storedMessagePreview(*next), sender,
                                 next->createdAt, next->status);
        Logger::info(QStringLiteral("Chat preview updated with new last message"));
    });
}

// Never reports failure to the caller: a missing file, a file outside the media folders and a
// failed removal all end in a log line.
QCoro::Task<> MessageDeletion::deletePhysicalFile(QString storedPath) {
    try {
        co_await MediaPathResolver::ensureInitialized();
        // The checks and the removal all use the resolved path, not the stored text, so the file
        // that is tested is the file that goes.
        const QString resolved = MediaPathResolver::resolve(storedPath);
        if (!QFileInfo::exists(resolved)) {
            Logger::debug(QStringLiteral("File not on disk: ") + resolved + QStringLiteral(" (from \"") + storedPath +
                          QStringLiteral("\")"));
            co_return;
        }
        // A received row's path is the sender's word: only files in our own folders go.
        if (!MediaPathResolver::isOwnMediaFile(resolved)) {
            Logger::warning(QStringLiteral("Not deleting a file outside the app's media folders: ") + resolved +
                            QStringLiteral(" (from \"") + storedPath + QStringLiteral("\")"));
            co_return;
        }
        QFile file(resolved);
        // QFile reports failure by its return value; the throw leads to the handler below, which
        // only logs it.
        if (!file.remove()) throw std::runtime_error(file.errorString().toStdString());
        Logger::debug(QStringLiteral("✅ Deleted file: ") + resolved);
    } catch (...) {
        // Ignored: the row is gone either way, and a file left behind costs only space.
        Logger::debug(QStringLiteral("❌ Error deleting file ") + storedPath + QStringLiteral(": ") +
                      core::currentExceptionText());
    }
}

namespace {

// The rows naming the path, its file name, or any path ending in "/" + its file name; none
// for an empty path or a web address.
std::vector<sqlite::SqlRow> rowsNaming(const QString& path, const QString& columns, const QString& extra,
                                    sqlite::SqlParams params) {
    // The parameters in params belong to the placeholders in extra, which stands before the path
    // conditions and must end in "AND " when not empty. Both columns and extra become part of the
    // SQL text, so they have to be fixed strings, never message data.
    if (path.isEmpty() || path.startsWith(QLatin1String("http://")) || path.startsWith(QLatin1String("https://"))) {
        return {};
    }
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    // Splits on both kinds of slash. "media/a.jpg" gives "a.jpg", and the pattern "%/a.jpg" then
    // also finds "/old/media/a.jpg" but not "ba.jpg", because the slash must match.
    const QString fileName = path.split(separators).last();
    // A path ending in a slash has no file name; its pattern would be "%/" and say nothing about a
    // file.
    if (fileName.isEmpty()) return {};
    // The file name goes into the pattern as it is: a "%" or "_" in it widens the match,
    // which only ever keeps a file.
    const QString tail = QStringLiteral("%/") + fileName;
    // Six values for the six placeholders, three for media_path and the same three for
    // video_thumbnail_path, in the order of the SQL below.
    for (const QString& value : {path, fileName, tail, path, fileName, tail}) params.push_back(value);
    return ChatSession::requireDb().select(QStringLiteral("SELECT ") + columns + QStringLiteral(" FROM messages WHERE ") +
                                               extra +
                                               QStringLiteral("(media_path = ? OR media_path = ? OR media_path LIKE ? OR "
                                                              "video_thumbnail_path = ? OR video_thumbnail_path = ? OR "
                                                              "video_thumbnail_path LIKE ?)"),
                                           params);
}

}  // namespace

// Rows marked deleted count as references too, since the query does not filter on is_deleted;
// their file is kept until they are removed themselves.
bool MessageDeletion::isMediaFileReferencedElsewhere(const QString& path, const QString& excludedId) {
    return !rowsNaming(path, QStringLiteral("1"), QStringLiteral("id <> ? AND "), {excludedId}).empty();
}

// For deleting several messages at once: a file shared only among them may go. With ids 1 and 2
// excluded, a file named by 1 and 2 gives false, and one also named by 3 gives true. The ids are
// compared in memory, so the size of the set adds no SQL parameters.
bool MessageDeletion::isMediaFileReferencedOutside(const QString& path, const QSet<QString>& excludedIds) {
    for (const auto& row : rowsNaming(path, QStringLiteral("id"), QString(), {})) {
        if (!excludedIds.contains(row.at(0).toText())) return true;
    }
    return false;
}

// Works in two passes: types that the row itself tells apart are chosen in SQL, while links and
// plain texts share the type "text" and are separated by looking at their content. Rows already
// marked deleted are left out of both.
QStringList MessageDeletion::messageIdsForClear(const QString& chatId, const ClearFilter& filter,
                                                const std::optional<core::DateTime>& olderThan) {
    ChatDatabase& db = ChatSession::requireDb();
    // An empty filter selects nothing, rather than the whole chat.
    if (filter.isEmpty()) return {};
    QStringList ids;
    const QStringList types = filter.nonLinkTypes();
    if (!types.isEmpty()) {
        QString sql = QStringLiteral("SELECT id FROM messages WHERE conversation_id = ? AND is_deleted = 0 AND type IN (") +
                      sqlite::placeholders(types.size()) + QStringLiteral(")");
        sqlite::SqlParams params{chatId};
        for (const QString& t : types) params.push_back(t);
        if (olderThan) {
            // Strictly older: a message created exactly at the limit is kept. The isBefore test in
            // the second pass draws the same line.
            sql += QStringLiteral(" AND JULIANDAY(created_at) < JULIANDAY(?)");
            params.push_back(toSqlValue(*olderThan));
        }
        for (const auto& r : db.select(sql, params)) ids << r.at(0).toText();
    }
    const bool links = filter.categories().contains(ClearCategory::links);
    const bool texts = filter.categories().contains(ClearCategory::text);
    if (!links && !texts) return ids;
    for (const Message& m : getTextMessagesForChat(chatId)) {
        if (olderThan && !m.createdAt.isBefore(*olderThan)) continue;
        const QString content = m.content.value_or(QString());
        const bool hasLink = !content.isEmpty() && url_detection::containsUrl(content);
        // In this pass a text with a URL answers to the links category alone. If only text was
        // asked for it is left out, and if only links were asked for a text without one is left
        // out.
        if (hasLink ? links : texts) ids << m.id;
    }
    return ids;
}

std::vector<Message> MessageDeletion::getTextMessagesForChat(const QString& chatId) {
    return ChatSession::requireDb().selectRows<Message>(
        QStringLiteral("SELECT * FROM messages WHERE conversation_id = ? AND is_deleted = 0 AND type = 'text' "
                       "AND content IS NOT NULL ORDER BY JULIANDAY(created_at) DESC"),
        {chatId});
}

// Newest means the highest sequence number, not the latest time: number 8 from 10:00 wins over
// number 7 from 10:05, and the answer is 10:00. An empty chat gives no value.
std::optional<core::DateTime> MessageDeletion::newestMessageAt(const QString& chatId) {
    const auto row = newestRowOfChat(ChatSession::requireDb(), chatId);
    if (!row) return std::nullopt;
    return row->createdAt;
}

// Covers every chat, not one. Previews are not touched here, so a chat whose last message was a
// call record needs LocalSends::refreshChatPreview afterwards.
qint64 MessageDeletion::clearLocalCallHistory() {
    return ChatSession::requireDb().deleteWhere(Message::schema(),
                                                Filter::raw(QStringLiteral("system_message_type = 'call'")));
}

bool MessageDeletion::isMessageTombstoned(const QString& messageId) {
    return ChatSession::requireDb().isMessageTombstoned(messageId);
}

qint64 MessageDeletion::pruneDeletedMessageTombstones(const core::DateTime& cutoff) {
    return ChatSession::requireDb().pruneDeletedMessageTombstones(cutoff);
}

QStringList MessageDeletion::distinctSenderIdsForConversation(const QString& chatId) {
    return ChatSession::requireDb().distinctSenderIdsForConversation(chatId);
}

// Both limits are strict. At 12:00:00 a row from 11:59:00 is returned and one from 11:59:30 is not
// yet; rows of 10 days or more are left to retireStaleOutboxMessages. Oldest first, so a caller
// working through the list keeps the order of writing. An empty list can also mean that the query
// failed.
std::vector<Message> MessageDeletion::getStuckSendingMessages() {
    try {
        const core::DateTime now = core::DateTime::now();
        return ChatSession::requireDb().selectRows<Message>(
            QStringLiteral("SELECT * FROM messages WHERE status = 'sending' AND JULIANDAY(created_at) < JULIANDAY(?) "
                           "AND JULIANDAY(created_at) > JULIANDAY(?) ORDER BY JULIANDAY(created_at) ASC"),
            {toSqlValue(now.addSeconds(-kStuckAfterSeconds)), toSqlValue(now.addSeconds(-kOutboxWindowSeconds))});
    } catch (...) {
        Logger::error(QStringLiteral("Error getting stuck sending messages: ") + core::currentExceptionText());
        return {};
    }
}

// Has no minimum age, unlike the stuck rows: "failed" is already settled, so a message may be
// returned as soon as it fails.
std::vector<Message> MessageDeletion::getFailedTextMessages() {
    try {
        const core::DateTime now = core::DateTime::now();
        return ChatSession::requireDb().selectRows<Message>(
            QStringLiteral("SELECT * FROM messages WHERE status = 'failed' AND type = 'text' "
                           "AND JULIANDAY(created_at) > JULIANDAY(?) ORDER BY JULIANDAY(created_at) ASC"),
            {toSqlValue(now.addSeconds(-kOutboxWindowSeconds))});
    } catch (...) {
        Logger::error(QStringLiteral("Error getting failed text messages: ") + core::currentExceptionText());
        return {};
    }
}

// Covers any message type. A retired row is also too old for getFailedTextMessages, so neither
// outbox query returns it again.
qint64 MessageDeletion::retireStaleOutboxMessages() {
    try {
        MessagesCompanion failed;
        failed.status = QStringLiteral("failed");
        const qint64 count = ChatSession::requireDb().update(
            failed, Filter::raw(QStringLiteral("status = 'sending' AND JULIANDAY(created_at) < JULIANDAY(?)"),
                                {toSqlValue(core::DateTime::now().addSeconds(-kOutboxWindowSeconds))}));
        if (count > 0) {
            Logger::info(QStringLiteral("OUTBOX: retired %1 message(s) older than %2d — they now wait for the user "
                                        "instead of sending themselves")
                             .arg(count)
                             .arg(kOutboxWindowDays));
        }
        return count;
    } catch (...) {
        Logger::error(QStringLiteral("OUTBOX: retire sweep failed: ") + core::currentExceptionText());
        return 0;
    }
}

// The held callback answers true for an id that must stay in "sending". With anyAge set, the 45
// second limit is dropped and even a row created just now is failed unless it is held.
qint64 MessageDeletion::failStuckSendingMessages(const std::function<bool(const QString&)>& held, bool anyAge) {
    try {
        ChatDatabase& db = ChatSession::requireDb();
        // Limited to types without a file to upload; a media message in "sending" is not touched
        // by this sweep.
        QString sql = QStringLiteral("SELECT id FROM messages WHERE status = 'sending' AND type IN ('text', 'gif', 'contact')");
        sqlite::SqlParams params;
        if (!anyAge) {
            sql += QStringLiteral(" AND JULIANDAY(created_at) < JULIANDAY(?)");
            params.push_back(toSqlValue(core::DateTime::now().addSeconds(-kStuckAfterSeconds)));
        }
        QStringList left;
        for (const sqlite::SqlRow& row : db.select(sql, params)) {
            const QString id = row.value(QStringLiteral("id")).toText();
            // An empty function means that nothing is held; calling it would throw, hence the test
            // before the call.
            if (!held || !held(id)) left << id;
        }
        // Without ids the update below would have an empty IN list and nothing to change.
        if (left.isEmpty()) return 0;
        sqlite::SqlParams ids;
        for (const QString& id : left) ids.push_back(id);
        MessagesCompanion failed;
        failed.status = QStringLiteral("failed");
        // The status is read again: a send may have settled a row since the read above.
        const qint64 count = db.update(
            failed, Filter::raw(QStringLiteral("status = 'sending' AND id IN (") +
                                    QStringList(left.size(), QStringLiteral("?")).join(u',') + u')',
                                std::move(ids)));
        if (count > 0) {
            if (anyAge) {
                Logger::info(QStringLiteral("OUTBOX: %1 message(s) left in sending by an earlier run or a lost "
                                            "connection marked failed")
                                 .arg(count));
            } else {
                Logger::info(QStringLiteral("OUTBOX: %1 message(s) stuck in sending for over %2 s marked failed")
                                 .arg(count)
                                 .arg(kStuckAfterSeconds));
            }
        }
        return count;
    } catch (...) {
        // The caller sees 0 both here and when nothing was stuck; only the log tells them apart.
        Logger::error(QStringLiteral("OUTBOX: stuck sweep failed: ") + core::currentExceptionText());
        return 0;
    }
}

}  // namespace velm::chat
