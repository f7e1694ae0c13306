#include "velm_chat/services/chats/chat_management_service.h"

#include "core/async.h"
#include "core/date_time.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/models/chat_selection.h"
#include "velm_chat/models/clear_filter.h"
#include "velm_chat/services/chats/clear_chat_tombstone.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/utils/logger.h"

#include <QRegularExpression>

namespace velm::chat {

namespace {

constexpr int kClearScanLimit = 100000;
constexpr int kDeleteChunk = 400;

QStringList allChatIds(DatabaseService& data) {
    QStringList ids;
    for (const Chat& chat : data.getAllChats()) ids << chat.id;
    return ids;
}

}  // namespace

// Each path is checked against the other rows first; the encrypted copies go with the
// media file. deletePhysicalFile refuses anything outside the application's own folders,
// so a path a sender wrote into a row never reaches a file of the user's.
QCoro::Task<> ChatManagementService::deleteMessageFiles(Message message) {
    const QString mediaPath = message.mediaPath.value_or(QString());
    const QString thumbnailPath = message.videoThumbnailPath.value_or(QString());
    bool mediaShared = false;
    if (!mediaPath.isEmpty()) {
        mediaShared = database_.isMediaFileReferencedElsewhere(mediaPath, message.id);
        if (mediaShared) {
            Logger::info(QStringLiteral("Skipping file unlink — mediaPath shared by another message: ") + mediaPath);
        } else {
            co_await database_.deletePhysicalFile(mediaPath);
        }
    }
    if (!thumbnailPath.isEmpty()) {
        if (database_.isMediaFileReferencedElsewhere(thumbnailPath, message.id)) {
            Logger::info(QStringLiteral("Skipping thumbnail unlink — videoThumbnailPath shared by another message: ") +
                         thumbnailPath);
        } else {
            co_await database_.deletePhysicalFile(thumbnailPath);
        }
    }
    if (!mediaPath.isEmpty() && !mediaShared) {
        static const QRegularExpression extension(QStringLiteral("\\.(jpg|png|mp4|m4a|pdf|doc|docx)$"));
        QString sibling = mediaPath;
        sibling.replace(extension, QStringLiteral(".enc"));
        if (sibling != mediaPath) co_await database_.deletePhysicalFile(sibling);
        const QString appended = mediaPath + QStringLiteral(".enc");
        co_await database_.deletePhysicalFile(appended);
    }
    static const QStringList kTempSuffixes{QStringLiteral(".enc"), QStringLiteral(".rewrap.enc")};
    for (const QString& suffix : kTempSuffixes) {
        const QString temp = QStringLiteral("temp_uploads/") + message.id + suffix;
        co_await database_.deletePhysicalFile(temp);
    }
}

void ChatManagementService::writeEmptyPreview(const QString& chatId) {
    ChatSession::requireDb().execute(
        QStringLiteral("UPDATE chats SET last_message_id = NULL, last_message_at = NULL, last_message_sender_id = NULL, "
                       "last_message_status = NULL, last_message_text = ?, updated_at = ? WHERE id = ?"),
        {QStringLiteral("No messages yet"), toSqlValue(core::DateTime::now()), chatId});
}

QCoro::Task<int> ChatManagementService::clearChat(QString chatId) {
    Logger::info(QStringLiteral("🗑️ ChatManagementService: Clearing chat ") + chatId);
    const std::vector<Message> messages = database_.getMessagesForChat(chatId, kClearScanLimit);
    Logger::info(QStringLiteral("🗑️ Found ") + QString::number(messages.size()) + QStringLiteral(" messages to delete"));
    for (const Message& message : messages) co_await deleteMessageFiles(message);
    Logger::info(QStringLiteral("✅ Deleted all physical files for chat ") + chatId);
    ChatDatabase& db = ChatSession::requireDb();
    db.execute(QStringLiteral("DELETE FROM messages WHERE conversation_id = ?"), {chatId});
    Logger::info(QStringLiteral("✅ Deleted all messages from database for chat ") + chatId);
    writeEmptyPreview(chatId);
    Logger::info(QStringLiteral("✅ Updated chat preview for ") + chatId);
    ClearChatTombstone::markCleared(chatId);
    db.notifyTablesChanged();
    Logger::info(QStringLiteral("✅ Chat cleared successfully: ") + chatId);
    co_return static_cast<int>(messages.size());
}

QCoro::Task<int> ChatManagementService::deleteChat(QString chatId) {
    Logger::info(QStringLiteral("🗑️ ChatManagementService: Deleting chat ") + chatId);
    const int count = co_await clearChat(chatId);
    ChatDatabase& db = ChatSession::requireDb();
    try {
        if (const auto chat = db.getChatById(chatId)) db.rememberChatPrefs(chatId, chat->isMuted, chat->muteExpiresAt);
    } catch (...) {
        Logger::warning(QStringLiteral("CHAT_PREFS: could not remember prefs before deleting ") + chatId +
                        QStringLiteral(": ") + core::currentExceptionText());
    }
    db.execute(QStringLiteral("DELETE FROM chats WHERE id = ?"), {chatId});
    Logger::info(QStringLiteral("✅ Chat record deleted: ") + chatId);
    db.notifyTablesChanged();
    Logger::info(QStringLiteral("✅ Chat fully deleted: ") + chatId + QStringLiteral(" (including ") +
                 QString::number(count) + QStringLiteral(" messages)"));
    co_return count;
}

QCoro::Task<int> ChatManagementService::deleteMessageIds(QString chatId, QStringList messageIds) {
    if (messageIds.isEmpty()) co_return 0;
    for (const Message& message : database_.getMessagesByIds(messageIds)) co_await deleteMessageFiles(message);
    ChatDatabase& db = ChatSession::requireDb();
    for (qsizetype start = 0; start < messageIds.size(); start += kDeleteChunk) {
        const QStringList chunk = messageIds.mid(start, kDeleteChunk);
        sqlite::SqlParams params;
        for (const QString& id : chunk) params.push_back(id);
        db.execute(QStringLiteral("DELETE FROM messages WHERE id IN (") + sqlite::placeholders(chunk.size()) +
                       QLatin1Char(')'),
                   params);
    }
    database_.refreshChatPreview(chatId);
    db.notifyTablesChanged();
    Logger::info(QStringLiteral("🗑️ deleteMessageIds: removed ") + QString::number(messageIds.size()) +
                 QStringLiteral(" from ") + chatId + QStringLiteral(" (partial)"));
    co_return static_cast<int>(messageIds.size());
}

QCoro::Task<int> ChatManagementService::clearChatFiltered(QString chatId, ClearFilter filter) {
    if (filter.isEmpty()) co_return 0;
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
    int total = 0;
    for (const QString& chatId : selection.resolveTargets(allChatIds(database_))) {
        const int cleared = co_await clearChatFiltered(chatId, filter);
        total += cleared;
    }
    ChatSession::requireDb().notifyTablesChanged();
    co_return total;
}

QCoro::Task<int> ChatManagementService::deleteChatsFiltered(ChatSelection selection) {
    const QStringList targets = selection.resolveTargets(allChatIds(database_));
    for (const QString& chatId : targets) {
        co_await deleteChat(chatId);
        ClearChatTombstone::remove(chatId);
    }
    ChatSession::requireDb().notifyTablesChanged();
    co_return static_cast<int>(targets.size());
}

QCoro::Task<int> ChatManagementService::clearMessagesBySender(QString chatId, QString senderId) {
    Logger::info(QStringLiteral("🗑️ ChatManagementService: Clearing messages from sender ") + senderId +
                 QStringLiteral(" in chat ") + chatId);
    std::vector<Message> messages;
    for (Message& message : database_.getMessagesForChat(chatId, kClearScanLimit)) {
        if (message.senderId == senderId) messages.push_back(std::move(message));
    }
    Logger::info(QStringLiteral("🗑️ Found ") + QString::number(messages.size()) + QStringLiteral(" messages from sender ") +
                 senderId + QStringLiteral(" to delete"));
    for (const Message& message : messages) co_await deleteMessageFiles(message);
    Logger::info(QStringLiteral("✅ Deleted all physical files from sender ") + senderId);
    ChatDatabase& db = ChatSession::requireDb();
    db.execute(QStringLiteral("DELETE FROM messages WHERE conversation_id = ? AND sender_id = ?"), {chatId, senderId});
    Logger::info(QStringLiteral("✅ Deleted all messages from sender ") + senderId + QStringLiteral(" in database"));
    database_.refreshChatPreview(chatId);
    Logger::info(QStringLiteral("✅ Updated chat preview for ") + chatId);
    db.notifyTablesChanged();
    Logger::info(QStringLiteral("✅ Messages from sender ") + senderId + QStringLiteral(" cleared successfully in chat ") +
                 chatId);
    co_return static_cast<int>(messages.size());
}

}  // namespace velm::chat
