/*
 * Deletes messages in two stages: first the files their rows name, one after another and
 * asynchronously, then the rows themselves, after which the chat's preview is brought up to date.
 * Full clears go through clearChat, which also writes a tombstone; partial ones go through
 * deleteMessageIds or clearMessagesBySender, which write none. The operations over several chats
 * loop over the single-chat ones. Each operation holds on to the session it started with and
 * checks it again between the file stage and the row stage, since the account may change while the
 * task is suspended.
 */
#include "velm_chat/services/chats/chat_management_service.h"

#include "core/async.h"
#include "core/date_time.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/models/chat_selection.h"
#include "velm_chat/models/clear_filter.h"
#include "velm_chat/services/chats/clear_chat_tombstone.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/data/session_file_removal.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_chat/utils/logger.h"

#include <QDir>
#include <QRegularExpression>

#include <iterator>

namespace velm::chat {

namespace {

constexpr int kClearScanLimit = 100000;
// Ids bound per statement, which keeps an IN list below SQLite's default limit on bound
// parameters: 1000 ids go as 400, 400 and 200.
constexpr int kDeleteChunk = 400;

const QString kTempUploads = QStringLiteral("temp_uploads");

// Listed once for a sweep instead of two lookups on disk for every row. Unknown folders
// (the resolver cannot start) list nothing, as each lookup would have found nothing.
QCoro::Task<QSet<QString>> presentTempUploads(std::shared_ptr<ChatSession> session) {
    QSet<QString> names;
    try {
        co_await MediaPathResolver::ensureInitialized();
        // The folder is the installed session's.
        session->requireCurrent();
        const QStringList found = QDir(MediaPathResolver::documentsPath() + QLatin1Char('/') + kTempUploads).entryList(QDir::Files | QDir::Hidden);
        names = QSet<QString>(found.begin(), found.end());
    } catch (...) {
        // A failed listing, a changed session included, ends here as an empty set. The sweep then
        // leaves unfinished uploads where they are, and deleteFilesOfRows checks the session
        // itself before it deletes a row's files.
        Logger::error(QStringLiteral("Error listing unfinished uploads: ") + core::currentExceptionText());
    }
    co_return names;
}

}  // namespace

ChatManagementService::ChatManagementService(DatabaseService& database, FileRemoval removeFile)
    : database_(database), removeFile_(std::move(removeFile)) {
    if (!removeFile_) {
        // Used when the caller gives no removal of its own. It captures the façade's address
        // rather than this, so it depends on the façade staying alive and not on this object.
        removeFile_ = [database = &database_](std::shared_ptr<ChatSession> session, QString storedPath) {
            return deleteFileOfSession(database, std::move(session), std::move(storedPath));
        };
    }
}

// Each path is checked against the other rows first; the encrypted copies go with the
// media file. deletePhysicalFile refuses anything outside the application's own folders,
// so a path a sender wrote into a row never reaches a file of the user's.
QCoro::Task<> ChatManagementService::deleteMessageFiles(std::shared_ptr<ChatSession> session, Message message,
                                                        std::optional<QSet<QString>> presentTemps,
                                                        QSet<QString> goingWith) {
    const QString mediaPath = message.mediaPath.value_or(QString());
    const QString thumbnailPath = message.videoThumbnailPath.value_or(QString());
    bool mediaShared = false;
    if (!mediaPath.isEmpty()) {
        // Rows in goingWith do not count as users of the file. If A and B share a picture and only
        // A is deleted, B holds it back and the file stays; if both are deleted, neither does.
        mediaShared = data(*session).isMediaFileReferencedOutside(mediaPath, goingWith);
        if (mediaShared) {
            Logger::info(QStringLiteral("Skipping file unlink — mediaPath shared by another message: ") + mediaPath);
        } else {
            co_await removeFile_(session, mediaPath);
        }
    }
    if (!thumbnailPath.isEmpty()) {
        if (data(*session).isMediaFileReferencedOutside(thumbnailPath, goingWith)) {
            Logger::info(QStringLiteral("Skipping thumbnail unlink — videoThumbnailPath shared by another message: ") +
                         thumbnailPath);
        } else {
            co_await removeFile_(session, thumbnailPath);
        }
    }
    // The encrypted copies are named after the media path, so a shared media file keeps its copies
    // too. For p/a.jpg both p/a.enc and p/a.jpg.enc are removed.
    if (!mediaPath.isEmpty() && !mediaShared) {
        static const QRegularExpression extension(QStringLiteral("\\.(jpg|png|mp4|m4a|pdf|doc|docx)$"));
        QString sibling = mediaPath;
        sibling.replace(extension, QStringLiteral(".enc"));
        // A path without one of the listed endings, such as p/a.bin or p/a.JPG, comes out of the
        // replacement unchanged. Without this check the media file's own path would be removed a
        // second time as if it were a copy.
        if (sibling != mediaPath) co_await removeFile_(session, sibling);
        const QString appended = mediaPath + QStringLiteral(".enc");
        co_await removeFile_(session, appended);
    }
    static const QStringList kTempSuffixes{QStringLiteral(".enc"), QStringLiteral(".rewrap.enc")};
    for (const QString& suffix : kTempSuffixes) {
        // With a listing given, only names found in it are removed; without one, both names are
        // tried.
        if (presentTemps && !presentTemps->contains(message.id + suffix)) continue;
        const QString temp = kTempUploads + QLatin1Char('/') + message.id + suffix;
        co_await removeFile_(session, temp);
    }
}

QCoro::Task<> ChatManagementService::deleteFilesOfRows(std::shared_ptr<ChatSession> session,
                                                       std::vector<Message> messages) {
    const QSet<QString> temps = co_await presentTempUploads(session);
    if (sweepStarted_) sweepStarted_();
    QSet<QString> goingWith;
    // The set must be complete before the first file goes: filled row by row, it would make the
    // first of two rows sharing a file see the second as an outside user.
    for (const Message& message : messages) goingWith.insert(message.id);
    for (const Message& message : messages) {
        // An unfinished upload is found by the message's id and not by a path in the row, so a row
        // without any path can still have files to remove.
        const bool leftover = !temps.isEmpty() && (temps.contains(message.id + QStringLiteral(".enc")) ||
                                                   temps.contains(message.id + QStringLiteral(".rewrap.enc")));
        if (!leftover && message.mediaPath.value_or(QString()).isEmpty() &&
            message.videoThumbnailPath.value_or(QString()).isEmpty()) {
            continue;
        }
        // Deleting a row's files can suspend, so the session is checked again before the next row.
        // A change ends the sweep here, with the remaining files and all the rows still in place,
        // because the callers delete rows only after the sweep.
        session->requireCurrent();
        co_await deleteMessageFiles(session, message, temps, goingWith);
    }
}

// To be used instead of database_ once a task may have been suspended: it stops a task whose
// session has gone before that task reads or writes through the façade, which by then may serve
// another account.
DatabaseService& ChatManagementService::data(const ChatSession& session) const {
    session.requireCurrent();
    return database_;
}

// Only for a chat without messages: it resets the last-message columns without looking at the
// messages table, so the caller has to check that first.
void ChatManagementService::writeEmptyPreview(ChatDatabase& db, const QString& chatId) {
    db.execute(
        QStringLiteral("UPDATE chats SET last_message_id = NULL, last_message_at = NULL, last_message_sender_id = NULL, "
                       "last_message_status = NULL, last_message_text = ?, updated_at = ? WHERE id = ?"),
        {QStringLiteral("No messages yet"), toSqlValue(core::DateTime::now()), chatId});
}

// The answer is the number of messages read at the start, not the number of rows the DELETE
// removed.
QCoro::Task<int> ChatManagementService::clearChat(QString chatId) {
    Logger::info(QStringLiteral("🗑️ ChatManagementService: Clearing chat ") + chatId);
    const std::shared_ptr<ChatSession> session = ChatSession::require();
    // Stamped before the files go: a message written while they are deleted is newer than
    // the clear, and must not be skipped when it arrives afterwards.
    ClearChatTombstone::markCleared(chatId);
    // Only the rows there are now go, by id: one stored while the files are deleted stays,
    // whatever rowid it was given.
    QStringList clearedIds;
    for (const auto& row :
         session->db().select(QStringLiteral("SELECT id FROM messages WHERE conversation_id = ?"), {chatId})) {
        clearedIds.append(row.value(QStringLiteral("id")).toText());
    }
    std::vector<Message> messages = database_.getMessagesForChat(chatId, kClearScanLimit);
    const int found = static_cast<int>(messages.size());
    Logger::info(QStringLiteral("🗑️ Found ") + QString::number(found) + QStringLiteral(" messages to delete"));
    // Files go before rows because the rows hold the paths: if the task stops in between, the rows
    // are still there and a later clear can find the files again.
    co_await deleteFilesOfRows(session, std::move(messages));
    Logger::info(QStringLiteral("✅ Deleted all physical files for chat ") + chatId);
    session->requireCurrent();
    ChatDatabase& db = session->db();
    db.transaction([&] {
        for (qsizetype start = 0; start < clearedIds.size(); start += kDeleteChunk) {
            const QStringList chunk = clearedIds.mid(start, kDeleteChunk);
            // The chat id is bound first, to match the order of the placeholders, so a full chunk
            // binds 401 parameters.
            sqlite::SqlParams params{chatId};
            for (const QString& id : chunk) params.push_back(id);
            db.execute(QStringLiteral("DELETE FROM messages WHERE conversation_id = ? AND id IN (") +
                           sqlite::placeholders(chunk.size()) + QLatin1Char(')'),
                       params);
        }
    });
    Logger::info(QStringLiteral("✅ Deleted all messages from database for chat ") + chatId);
    // A message stored meanwhile already wrote its own preview.
    if (db.select(QStringLiteral("SELECT 1 FROM messages WHERE conversation_id = ? LIMIT 1"), {chatId}).empty()) {
        writeEmptyPreview(db, chatId);
    }
    Logger::info(QStringLiteral("✅ Updated chat preview for ") + chatId);
    db.notifyTablesChanged();
    Logger::info(QStringLiteral("✅ Chat cleared successfully: ") + chatId);
    co_return found;
}

// Goes through clearChat first, so the tombstone is written and the messages are gone before the
// chat's own row is touched. That row has to go last, since the preferences to remember are read
// from it.
QCoro::Task<int> ChatManagementService::deleteChat(QString chatId) {
    Logger::info(QStringLiteral("🗑️ ChatManagementService: Deleting chat ") + chatId);
    const std::shared_ptr<ChatSession> session = ChatSession::require();
    const int count = co_await clearChat(chatId);
    session->requireCurrent();
    ChatDatabase& db = session->db();
    try {
        // Must run before the DELETE, which takes the mute state away with the row. A failure is
        // only logged: a lost mute setting does not stop the deletion.
        if (const auto chat = db.getChatById(chatId)) db.rememberChatPrefs(chatId, chat->isMuted, chat->muteExpiresAt);
    } catch (...) {
        Logger::warning(QStringLiteral("CHAT_PREFS: could not remember prefs before deleting ") + chatId +
                        QStringLiteral(": ") + core::currentExceptionText());
    }
    // A message stored while the files went keeps its chat, shown with it: the user deleted
    // what was there, not what arrived since.
    db.execute(QStringLiteral("DELETE FROM chats WHERE id = ? AND NOT EXISTS "
                              "(SELECT 1 FROM messages WHERE conversation_id = ?)"),
               {chatId, chatId});
    // The conditional DELETE may have matched nothing, so the row is looked up again to log what
    // happened. The count answered is the same in both cases.
    if (db.getChatById(chatId)) {
        Logger::info(QStringLiteral("✅ Chat kept: ") + chatId + QStringLiteral(" — a message arrived while it was deleted"));
    } else {
        Logger::info(QStringLiteral("✅ Chat record deleted: ") + chatId);
    }
    db.notifyTablesChanged();
    Logger::info(QStringLiteral("✅ Chat fully deleted: ") + chatId + QStringLiteral(" (including ") +
                 QString::number(count) + QStringLiteral(" messages)"));
    co_return count;
}

// Ids without a row are tolerated: files are removed only for the rows found, and the DELETE
// matches nothing for the others. They still count in the answer, so three ids of which one is
// unknown answer 3.
QCoro::Task<int> ChatManagementService::deleteMessageIds(QString chatId, QStringList messageIds) {
    if (messageIds.isEmpty()) co_return 0;
    const std::shared_ptr<ChatSession> session = ChatSession::require();
    std::vector<Message> rows;
    for (qsizetype start = 0; start < messageIds.size(); start += kDeleteChunk) {
        std::vector<Message> chunk = database_.getMessagesByIds(messageIds.mid(start, kDeleteChunk));
        std::move(chunk.begin(), chunk.end(), std::back_inserter(rows));
    }
    co_await deleteFilesOfRows(session, std::move(rows));
    session->requireCurrent();
    ChatDatabase& db = session->db();
    // One transaction: a clear is not a commit per chunk, and stops whole or not at all.
    db.transaction([&] {
        for (qsizetype start = 0; start < messageIds.size(); start += kDeleteChunk) {
            const QStringList chunk = messageIds.mid(start, kDeleteChunk);
            sqlite::SqlParams params;
            for (const QString& id : chunk) params.push_back(id);
            db.execute(QStringLiteral("DELETE FROM messages WHERE id IN (") + sqlite::placeholders(chunk.size()) +
                           QLatin1Char(')'),
                       params);
        }
    });
    // Refreshed only after the rows are gone; earlier, the preview could still be taken from a
    // message about to be deleted.
    data(*session).refreshChatPreview(chatId);
    db.notifyTablesChanged();
    Logger::info(QStringLiteral("🗑️ deleteMessageIds: removed ") + QString::number(messageIds.size()) +
                 QStringLiteral(" from ") + chatId + QStringLiteral(" (partial)"));
    co_return static_cast<int>(messageIds.size());
}

QCoro::Task<int> ChatManagementService::clearChatFiltered(QString chatId, ClearFilter filter) {
    if (filter.isEmpty()) co_return 0;
    // A full wipe needs clearChat for its tombstone, by which older messages are skipped when they
    // arrive again. The path by ids writes none: a single time per chat could not tell which older
    // messages were meant to stay.
    if (filter.isFullWipe()) {
        const int cleared = co_await clearChat(chatId);
        co_return cleared;
    }
    QStringList ids = database_.messageIdsForClear(chatId, filter);
    const int removed = co_await deleteMessageIds(chatId, std::move(ids));
    co_return removed;
}

QCoro::Task<int> ChatManagementService::clearChatsFiltered(ChatSelection selection, ClearFilter filter) {
    if (filter.isEmpty()) co_return 0;
    const std::shared_ptr<ChatSession> session = ChatSession::require();
    int total = 0;
    // The targets are resolved once, before the first clear, so a chat that appears while the loop
    // is suspended is not included.
    for (const QString& chatId : selection.resolveTargets(database_.getAllChatIds())) {
        session->requireCurrent();
        const int cleared = co_await clearChatFiltered(chatId, filter);
        total += cleared;
    }
    session->db().notifyTablesChanged();
    co_return total;
}

QCoro::Task<int> ChatManagementService::deleteChatsFiltered(ChatSelection selection) {
    const std::shared_ptr<ChatSession> session = ChatSession::require();
    const QStringList targets = selection.resolveTargets(database_.getAllChatIds());
    for (const QString& chatId : targets) {
        session->requireCurrent();
        co_await deleteChat(chatId);
        // ClearChatTombstone::remove works on whichever account is signed in at that moment.
        // Without this check, a change of account during deleteChat would remove the new account's
        // tombstone for the same chat.
        session->requireCurrent();
        ClearChatTombstone::remove(chatId);
    }
    session->db().notifyTablesChanged();
    // Counts the chats selected, not messages. A chat that deleteChat kept because a message
    // arrived meanwhile is included.
    co_return static_cast<int>(targets.size());
}

QCoro::Task<int> ChatManagementService::clearMessagesBySender(QString chatId, QString senderId) {
    Logger::info(QStringLiteral("🗑️ ChatManagementService: Clearing messages from sender ") + senderId +
                 QStringLiteral(" in chat ") + chatId);
    const std::shared_ptr<ChatSession> session = ChatSession::require();
    std::vector<Message> messages;
    // The sender is matched in memory, over the chat's messages as the façade returns them; the
    // matching ones are moved out of the temporary list rather than copied.
    for (Message& message : database_.getMessagesForChat(chatId, kClearScanLimit)) {
        if (message.senderId == senderId) messages.push_back(std::move(message));
    }
    Logger::info(QStringLiteral("🗑️ Found ") + QString::number(messages.size()) + QStringLiteral(" messages from sender ") +
                 senderId + QStringLiteral(" to delete"));
    // Taken before the next line moves the vector away.
    const int found = static_cast<int>(messages.size());
    co_await deleteFilesOfRows(session, std::move(messages));
    Logger::info(QStringLiteral("✅ Deleted all physical files from sender ") + senderId);
    session->requireCurrent();
    ChatDatabase& db = session->db();
    db.execute(QStringLiteral("DELETE FROM messages WHERE conversation_id = ? AND sender_id = ?"), {chatId, senderId});
    Logger::info(QStringLiteral("✅ Deleted all messages from sender ") + senderId + QStringLiteral(" in database"));
    data(*session).refreshChatPreview(chatId);
    Logger::info(QStringLiteral("✅ Updated chat preview for ") + chatId);
    db.notifyTablesChanged();
    Logger::info(QStringLiteral("✅ Messages from sender ") + senderId + QStringLiteral(" cleared successfully in chat ") +
                 chatId);
    co_return found;
}

}  // namespace velm::chat
