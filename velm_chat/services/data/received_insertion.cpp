#include "velm_chat/services/data/received_insertion.h"

#include "core/async.h"
#include "core/stack_trace.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/database/received_row.h"
#include "velm_chat/models/chat_message.h"
#include "velm_chat/services/data/active_chat_manager.h"
#include "velm_chat/services/data/preview_text.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/utils/announcement_preview.h"
#include "velm_chat/utils/logger.h"

#include <QJsonDocument>
#include <QSet>

#include <algorithm>

#include <exception>

namespace velm::chat {

namespace {
QString typeName(const ChatMessage& m) { return messageTypeNames().name(m.messageType); }

bool isDuplicateFailure(const QString& error) {
    return error.contains(QStringLiteral("UNIQUE constraint failed")) || error.contains(QStringLiteral("duplicate")) ||
           error.contains(QStringLiteral("already exists"));
}

ReceivedRow receivedRow(const ChatMessage& m, const core::DateTime& serverTime, const std::optional<QString>& status) {
    ReceivedRow row;
    row.id = m.id;
    row.conversationId = m.conversationId;
    row.senderId = m.senderId;
    row.type = typeName(m);
    row.status = status.value_or(QStringLiteral("delivered"));
    row.reactions = m.reactions.value_or(QStringLiteral("{}"));
    row.mentions = preview_text::mentionsJsonFromContent(m.content);
    row.linkPreviews = QStringLiteral("[]");
    row.content = m.content;
    row.replyToMessageId = m.replyToMessageId;
    if (m.replyPreview) row.replyPreview = preview_text::fitReplyPreviewColumn(*m.replyPreview);
    row.isForwarded = m.isForwarded;
    if (m.forwardedFrom && !m.forwardedFrom->isEmpty()) row.forwardedFrom = *m.forwardedFrom;
    row.forwardCount = qint64(m.forwardCount);
    row.isEdited = m.isEdited;
    row.editedAt = m.editedAt;
    row.isAnnouncement = m.isAnnouncement;
    row.isSystemMessage = m.messageType == MessageType::system;
    row.systemMessageType = m.systemMessageType;
    row.createdAt = m.createdAt;
    row.updatedAt = m.updatedAt;
    row.serverTimestamp = serverTime;
    row.sequenceNumber = serverTime.millisecondsSinceEpoch();
    row.mediaPath = m.mediaUrl;
    row.mediaDuration = m.mediaDuration;
    row.mediaSize = m.mediaSize;
    row.waveformData = m.waveformData;
    row.originalFilename = m.originalFilename;
    row.videoThumbnailPath = m.thumbnailPath;
    row.videoDimensions = m.videoDimensions;
    row.isEncrypted = m.isEncrypted;
    row.encryptedContent = m.encryptedContent;
    row.iv = preview_text::encryptionIv(m);
    row.authTag = preview_text::encryptionAuthTag(m);
    if (m.downloadStatus) row.downloadStatus = downloadStatusNames().name(*m.downloadStatus);
    row.downloadProgress = m.downloadProgress;
    row.downloadStartedAt = m.downloadStartedAt;
    return row;
}

void logMediaDiagnostics(const ChatMessage& m) {
    if (m.messageType == MessageType::document) {
        Logger::info(QStringLiteral("insertMessage: Starting insert for DOCUMENT message ") + m.id);
    }
    const bool media = m.messageType == MessageType::voice || m.messageType == MessageType::image ||
                       m.messageType == MessageType::video;
    if (!media || !m.mediaUrl || !m.mediaUrl->startsWith(QStringLiteral("http"))) return;
    if (!m.downloadStatus) {
        Logger::warning(QStringLiteral("insertMessage: remote ") + typeName(m) + QStringLiteral(" message ") + m.id +
                        QStringLiteral(" has no download status"));
        Logger::warning(QStringLiteral("insertMessage: its download stays untracked until a status is set"));
    } else {
        Logger::info(QStringLiteral("insertMessage: remote ") + typeName(m) + QStringLiteral(" message ") + m.id +
                     QStringLiteral(" download status: ") + downloadStatusNames().name(*m.downloadStatus));
    }
}

// The preview of every kind but a system notice, whose text may need the group's members.
std::optional<QString> previewWithoutLookup(const ChatMessage& m) {
    switch (m.messageType) {
    case MessageType::system:
        return std::nullopt;
    case MessageType::voice:
    case MessageType::gif:
    case MessageType::sticker:
        return preview_text::mediaTypeDisplayText(typeName(m));
    case MessageType::contact:
        return QStringLiteral("👤 ") + preview_text::contactPreviewName(m.content);
    default:
        break;
    }
    if (preview_text::isUnreadableText(m)) return QString::fromUtf16(preview_text::kUndecryptablePlaceholder);
    if (!m.content.isEmpty()) return preview_text::cutPreview(m.content);
    return preview_text::mediaTypeDisplayText(typeName(m));
}

// An older message (a late catch-up, a backfill) must not replace a newer preview.
bool previewMayMoveTo(ChatDatabase& db, const QString& chatId, qint64 sequence) {
    const auto chat = db.getChatById(chatId);
    if (!chat || !chat->lastMessageId) return true;
    const auto last = db.getMessageById(*chat->lastMessageId);
    return !last || sequence >= last->sequenceNumber;
}
}  // namespace

DatabaseService& ReceivedInsertion::service() { return static_cast<DatabaseService&>(*this); }

bool ReceivedInsertion::isMessageStored(const QString& id) {
    return ChatSession::requireDb().messagePresence(id) == MessagePresence::stored;
}

ReceivedInsertion::KnownMessage ReceivedInsertion::knownMessage(const QString& id) {
    return ChatSession::requireDb().messagePresence(id);
}

QCoro::Task<QString> ReceivedInsertion::receivedPreview(ChatMessage m, std::optional<QString> ownUserId) {
    if (std::optional<QString> text = previewWithoutLookup(m)) co_return *text;
    QString text = co_await service().noticePreview(m.conversationId, m.systemMessageType.value_or(QString()), m.content,
                                                    m.senderId, ownUserId);
    co_return text;
}

QCoro::Task<> ReceivedInsertion::insertMessage(ChatMessage message, core::DateTime serverTime,
                                               std::optional<QString> status) {
    std::exception_ptr failure;
    try {
        logMediaDiagnostics(message);
        const MessagesCompanion row = receivedRow(message, serverTime, status).toCompanion();
        const auto self = ChatSession::requireDb().getCurrentUser();
        const std::shared_ptr<ChatSession> session = ChatSession::current();
        const std::optional<QString> ownUserId = self ? std::optional<QString>(self->id) : std::nullopt;
        const bool own = ownUserId == message.senderId;

        QString preview = co_await receivedPreview(message, ownUserId);
        preview = preview_text::fitPreviewColumn(
            announcement_preview::applyAnnouncementPreviewPrefix(preview, message.isAnnouncement));

        // A group preview may wait for the server: the message belongs to the account that
        // was installed when it arrived, never to one installed since.
        if (!ChatSession::stillCurrent(session)) throw NoChatSession::instance();
        ChatDatabase& db = session->db();
        const QString chatId = message.conversationId;
        db.transaction([&] {
            db.sendMessage(row);
            if (previewMayMoveTo(db, chatId, serverTime.millisecondsSinceEpoch())) {
                const std::optional<QString> sender = message.messageType == MessageType::system
                                                          ? std::nullopt
                                                          : std::optional<QString>(message.senderId);
                db.updateChatLastMessage(chatId, message.id, preview, sender, message.createdAt);
            }
            if (own) return;
            if (ActiveChatManager::instance().chatReadOnArrival() == chatId) {
                db.markChatAsRead(chatId);
            } else {
                db.incrementUnreadCount(chatId);
                db.markTablesUpdated({QStringLiteral("chats")});
            }
        });
        Logger::info(QStringLiteral("Message inserted with proper chat updates: ") + message.id);
        if (message.messageType == MessageType::document) {
            Logger::info(QStringLiteral("insertMessage: DOCUMENT message successfully saved to database: ") +
                         message.id);
        }
    } catch (...) {
        failure = std::current_exception();
        Logger::error(QStringLiteral("insertMessage: FATAL ERROR inserting message ") + message.id +
                      QStringLiteral(": ") + core::currentExceptionText());
        Logger::error(QStringLiteral("insertMessage: Message type: ") + typeName(message));
        Logger::error(QStringLiteral("insertMessage: Stack trace: ") + core::currentStackTrace());
    }
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<std::vector<bool>> ReceivedInsertion::insertReceivedMessages(std::vector<ReceivedMessage> messages) {
    std::vector<bool> stored(messages.size(), false);
    if (messages.empty()) co_return stored;
    const auto self = ChatSession::requireDb().getCurrentUser();
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    const std::optional<QString> ownUserId = self ? std::optional<QString>(self->id) : std::nullopt;
    std::vector<QString> previews;
    previews.reserve(messages.size());
    for (const auto& received : messages) {
        const ChatMessage& m = *received.message;
        logMediaDiagnostics(m);
        // Only a system notice waits for its preview; the message is copied only then.
        std::optional<QString> preview = previewWithoutLookup(m);
        if (!preview) {
            auto making = receivedPreview(m, ownUserId);
            preview = co_await std::move(making);
        }
        previews.push_back(preview_text::fitPreviewColumn(
            announcement_preview::applyAnnouncementPreviewPrefix(*preview, m.isAnnouncement)));
    }
    // As insertMessage: the batch belongs to the account installed when it arrived.
    if (!ChatSession::stillCurrent(session)) throw NoChatSession::instance();
    ChatDatabase& db = session->db();
    const std::optional<QString> openChat = ActiveChatManager::instance().chatReadOnArrival();
    db.transaction([&] {
        // Repeats within the batch are skipped here, stored ones by the insert itself.
        std::vector<ReceivedRow> rows;
        std::vector<size_t> messageOfRow;
        rows.reserve(messages.size());
        messageOfRow.reserve(messages.size());
        QSet<QString> ids;
        ids.reserve(qsizetype(messages.size()));
        for (size_t i = 0; i < messages.size(); ++i) {
            const ChatMessage& m = *messages[i].message;
            const qsizetype known = ids.size();
            ids.insert(m.id);
            if (ids.size() == known) continue;
            rows.push_back(receivedRow(m, messages[i].serverTime, messages[i].status));
            messageOfRow.push_back(i);
        }
        const std::vector<bool> written = db.insertReceivedRows(rows);
        for (size_t r = 0; r < rows.size(); ++r) stored[messageOfRow[r]] = written[r];
        // The newest new message of each chat, by server time.
        std::vector<std::pair<QString, size_t>> newest;
        for (size_t i = 0; i < messages.size(); ++i) {
            if (!stored[i]) continue;
            const ChatMessage& m = *messages[i].message;
            auto chat = std::find_if(newest.begin(), newest.end(), [&](const auto& e) { return e.first == m.conversationId; });
            if (chat == newest.end()) {
                newest.emplace_back(m.conversationId, i);
            } else if (messages[i].serverTime.millisecondsSinceEpoch() >=
                       messages[chat->second].serverTime.millisecondsSinceEpoch()) {
                chat->second = i;
            }
        }
        // Each chat's preview still names its last message from before the batch.
        for (const auto& [chatId, i] : newest) {
            const ChatMessage& m = *messages[i].message;
            if (!previewMayMoveTo(db, chatId, messages[i].serverTime.millisecondsSinceEpoch())) continue;
            const std::optional<QString> sender =
                m.messageType == MessageType::system ? std::nullopt : std::optional<QString>(m.senderId);
            db.updateChatLastMessage(chatId, m.id, previews[i], sender, m.createdAt);
        }
        // One unread change per chat of the batch: the open chat is marked read once, every
        // other chat counts its new messages from others in one statement.
        std::vector<std::pair<QString, qint64>> unread;
        for (size_t i = 0; i < messages.size(); ++i) {
            const ChatMessage& m = *messages[i].message;
            if (!stored[i] || ownUserId == m.senderId) continue;
            auto chat = std::find_if(unread.begin(), unread.end(), [&](const auto& e) { return e.first == m.conversationId; });
            if (chat == unread.end()) {
                unread.emplace_back(m.conversationId, 1);
            } else {
                ++chat->second;
            }
        }
        bool unreadChanged = false;
        for (const auto& [chatId, count] : unread) {
            if (openChat == chatId) {
                db.markChatAsRead(chatId);
            } else {
                db.incrementUnreadCount(chatId, count);
                unreadChanged = true;
            }
        }
        if (unreadChanged) db.markTablesUpdated({QStringLiteral("chats")});
    });
    // Each ingest of the batch reads its row back once it is stored.
    QStringList batchIds;
    batchIds.reserve(qsizetype(messages.size()));
    for (const auto& received : messages) batchIds.append(received.message->id);
    db.keepStoredPresence(batchIds);
    for (size_t i = 0; i < messages.size(); ++i) {
        if (stored[i]) service().applyPendingReactions(messages[i].message->id);
    }
    co_return stored;
}

QCoro::Task<> ReceivedInsertion::insertMessageIfNotExists(ChatMessage message, core::DateTime serverTime,
                                                          std::optional<QString> statusOverride) {
    const bool document = message.messageType == MessageType::document;
    if (document) {
        Logger::debug(QStringLiteral("DOCUMENT insert: id ") + message.id);
        Logger::debug(QStringLiteral("DOCUMENT insert: conversation ") + message.conversationId);
        Logger::debug(QStringLiteral("DOCUMENT insert: sender ") + message.senderId);
        Logger::debug(QStringLiteral("DOCUMENT insert: media path ") + message.mediaUrl.value_or(QStringLiteral("null")));
        Logger::debug(QStringLiteral("DOCUMENT insert: file name ") +
                      message.originalFilename.value_or(QStringLiteral("null")));
        Logger::debug(QStringLiteral("DOCUMENT insert: encryption metadata ") +
                      (message.encryptionMetadata
                           ? QString::fromUtf8(QJsonDocument(*message.encryptionMetadata).toJson(QJsonDocument::Compact))
                           : QStringLiteral("null")));
        Logger::debug(QStringLiteral("DOCUMENT insert: download status ") +
                      (message.downloadStatus ? downloadStatusNames().name(*message.downloadStatus)
                                              : QStringLiteral("null")));
    }
    std::exception_ptr failure;
    QString error;
    try {
        co_await insertMessage(message, serverTime, statusOverride);
    } catch (...) {
        failure = std::current_exception();
        error = core::currentExceptionText();
    }
    if (!failure) {
        service().applyPendingReactions(message.id);
        if (document) Logger::info(QStringLiteral("DEBUG: Successfully inserted DOCUMENT message to database: ") + message.id);
        co_return;
    }
    if (isDuplicateFailure(error)) {
        Logger::info(QStringLiteral("IDEMPOTENT: Message ") + message.id.left(8) +
                     QStringLiteral("... already exists, skipping insert"));
        co_return;
    }
    Logger::error(QStringLiteral("IDEMPOTENT: Unexpected error inserting message ") + message.id + QStringLiteral(": ") +
                  error);
    Logger::error(QStringLiteral("IDEMPOTENT: Message type: ") + typeName(message));
    Logger::error(QStringLiteral("IDEMPOTENT: Stack trace: ") + core::currentStackTrace());
    std::rethrow_exception(failure);
}

}  // namespace velm::chat
