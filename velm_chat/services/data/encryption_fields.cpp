#include "velm_chat/services/data/encryption_fields.h"

#include "core/async.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/message_row.h"
#include "velm_chat/services/data/preview_text.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/utils/announcement_preview.h"
#include "velm_chat/utils/logger.h"
#include "velm_chat/utils/view_once_marker.h"

namespace velm::chat {

namespace {
void setText(MessagesCompanion& change, const QString& text) {
    change.content = text;
    change.mentions = preview_text::mentionsJsonFromContent(text);
}
}  // namespace

DatabaseService& EncryptionFields::service() { return static_cast<DatabaseService&>(*this); }

bool EncryptionFields::refreshPreviewIfLast(const Message& row, const QString& newText, CaptionPreview caption,
                                            const std::optional<QString>& status) {
    ChatDatabase& db = ChatSession::requireDb();
    const auto chat = db.getChatById(row.conversationId);
    if (!chat || chat->lastMessageId != row.id) return false;
    // A notice's line names people: the notice previews build it, never from its raw text.
    if (row.type == u"system" || row.isSystemMessage) return false;
    QString text;
    if (row.type == u"text") {
        text = preview_text::cutPreview(newText);
    } else if (caption == CaptionPreview::captionOrLabel) {
        const QString stripped = view_once_marker::stripVelmViewOnceMarker(newText);
        text = stripped.isEmpty() ? preview_text::mediaTypeDisplayText(row.type) : preview_text::cutPreview(stripped);
    } else {
        return false;
    }
    text = announcement_preview::applyAnnouncementPreviewPrefix(text, row.isAnnouncement);
    db.updateChatLastMessage(row.conversationId, row.id, text, row.senderId, row.createdAt, status.value_or(row.status));
    return true;
}

void EncryptionFields::clearMessageEncryptionFieldsForPlaintextMedia(const QString& messageId) {
    try {
        MessagesCompanion change;
        change.iv = Value<QString>::null();
        change.authTag = Value<QString>::null();
        change.captionEncrypted = Value<QString>::null();
        change.captionIv = Value<QString>::null();
        change.isEncrypted = false;
        message_row::update(messageId, change);
        Logger::info(QStringLiteral("STATE: Cleared encryption fields (plaintext media) for ") + messageId);
    } catch (...) {
        Logger::error(QStringLiteral("STATE: Failed to clear encryption fields: ") + core::currentExceptionText());
        throw;
    }
}

void EncryptionFields::updateMessageCaptionCiphertext(const QString& messageId,
                                                      const std::optional<QString>& ciphertext,
                                                      const std::optional<QString>& iv) {
    try {
        MessagesCompanion change;
        change.captionEncrypted = Value<QString>::of(ciphertext);
        change.captionIv = Value<QString>::of(iv);
        message_row::update(messageId, change);
    } catch (...) {
        Logger::error(QStringLiteral("STATE: Failed to save caption ciphertext for ") + messageId +
                      QStringLiteral(": ") + core::currentExceptionText());
        throw;
    }
}

void EncryptionFields::updateMessageEncryptionMetadata(const QString& messageId, const QString& iv,
                                                       const std::optional<QString>& authTag) {
    try {
        MessagesCompanion change;
        change.iv = iv;
        change.authTag = Value<QString>::absentIfNull(authTag);
        change.isEncrypted = true;
        message_row::update(messageId, change);
        Logger::info(QStringLiteral("STATE: Saved encryption metadata for ") + messageId + QStringLiteral(" (IV: ") +
                     iv.left(8) + QStringLiteral("...)"));
    } catch (...) {
        Logger::error(QStringLiteral("STATE: Failed to save encryption metadata: ") + core::currentExceptionText());
        throw;
    }
}

void EncryptionFields::updateMessagePlaintextAfterDecryption(const QString& messageId, const QString& plaintext) {
    try {
        ChatSession::requireDb().transaction([&] {
            const auto row = service().getMessageById(messageId);
            MessagesCompanion change;
            setText(change, plaintext);
            change.encryptionError = Value<QString>::null();
            change.updatedAt = core::DateTime::now();
            message_row::update(messageId, change);
            if (row) refreshPreviewIfLast(*row, plaintext, CaptionPreview::captionOrLabel, std::nullopt);
        });
        Logger::info(QStringLiteral("✅ Decrypt retry: updated plaintext for ") + messageId);
    } catch (...) {
        Logger::error(QStringLiteral("❌ updateMessagePlaintextAfterDecryption: ") + core::currentExceptionText());
    }
}

void EncryptionFields::patchTextMessageCryptoAfterServerRewrap(const QString& messageId, const QString& ciphertext,
                                                               const QString& iv, const std::optional<QString>& authTag,
                                                               const QString& plaintext,
                                                               const std::optional<QString>& replyPreview,
                                                               const std::optional<QString>& status,
                                                               const RewrapEdit& edit) {
    try {
        // None without a row; else whether the preview was refreshed.
        const std::optional<bool> refreshed = ChatSession::requireDb().transaction([&]() -> std::optional<bool> {
            const auto row = service().getMessageById(messageId);
            if (!row) return std::nullopt;
            const core::DateTime now = core::DateTime::now();
            MessagesCompanion change;
            change.encryptedContent = ciphertext;
            change.iv = iv;
            change.authTag = Value<QString>::of(authTag);
            change.isEncrypted = true;
            setText(change, plaintext);
            change.updatedAt = now;
            change.status = Value<QString>::absentIfNull(status);
            change.replyPreview = Value<QString>::absentIfNull(
                replyPreview ? std::optional<QString>(preview_text::fitReplyPreviewColumn(*replyPreview)) : std::nullopt);
            if (edit.setMessageEdited) {
                change.isEdited = true;
                change.editedAt = edit.messageEditedAt.value_or(now);
            }
            message_row::update(messageId, change);
            return refreshPreviewIfLast(*row, plaintext, CaptionPreview::none, status);
        });
        if (!refreshed) {
            Logger::warning(QStringLiteral("patchTextMessageCryptoAfterServerRewrap: message ") + messageId +
                            QStringLiteral(" not found"));
            return;
        }
        Logger::info(QStringLiteral("✅ Text crypto rewrap: patched local fields for ") + messageId);
        if (*refreshed) Logger::info(QStringLiteral("✅ Chat list preview refreshed for last message ") + messageId);
    } catch (const InvalidDataException& refused) {
        // The refusal's own text holds the row, decrypted text included: only its fields.
        QStringList fields;
        for (const ValidationFailure& f : refused.failures()) fields << f.field + QStringLiteral(": ") + f.reason;
        Logger::error(QStringLiteral("❌ patchTextMessageCryptoAfterServerRewrap: refused ") + messageId +
                      QStringLiteral(" (") + fields.join(QStringLiteral("; ")) + QStringLiteral(")"));
        throw;
    } catch (...) {
        Logger::error(QStringLiteral("❌ patchTextMessageCryptoAfterServerRewrap: ") + core::currentExceptionText());
        throw;
    }
}

void EncryptionFields::updateMessageAfterPlaintextEditFromServer(const QString& messageId, const QString& newText,
                                                                 bool edited,
                                                                 const std::optional<core::DateTime>& editedAt) {
    try {
        ChatSession::requireDb().transaction([&] {
            const auto row = service().getMessageById(messageId);
            if (!row) return;
            MessagesCompanion change;
            setText(change, newText);
            change.isEdited = edited;
            change.updatedAt = core::DateTime::now();
            change.editedAt = Value<core::DateTime>::absentIfNull(editedAt);
            message_row::update(messageId, change);
            refreshPreviewIfLast(*row, newText, CaptionPreview::none, std::nullopt);
        });
    } catch (...) {
        Logger::error(QStringLiteral("❌ updateMessageAfterPlaintextEditFromServer: ") + core::currentExceptionText());
    }
}

void EncryptionFields::applyOutgoingTextMessageEdit(const QString& messageId, const QString& newText,
                                                    const QString& originalContent, bool encrypted,
                                                    const core::DateTime& editedAt, const EditCiphertext& ciphertext) {
    try {
        const bool found = ChatSession::requireDb().transaction([&] {
            const auto row = service().getMessageById(messageId);
            if (!row) return false;
            MessagesCompanion change;
            setText(change, newText);
            change.isEdited = true;
            change.originalContent = originalContent;
            change.editedAt = editedAt;
            change.isEncrypted = encrypted;
            change.encryptedContent = Value<QString>::of(ciphertext.encryptedContent);
            change.iv = Value<QString>::of(ciphertext.iv);
            change.authTag = Value<QString>::of(ciphertext.authTag);
            change.updatedAt = core::DateTime::now();
            message_row::update(messageId, change);
            refreshPreviewIfLast(*row, newText, CaptionPreview::none, std::nullopt);
            return true;
        });
        if (!found) {
            Logger::warning(QStringLiteral("applyOutgoingTextMessageEdit: message ") + messageId +
                            QStringLiteral(" not found"));
            return;
        }
        Logger::info(QStringLiteral("✅ Outgoing text edit applied locally: ") + messageId);
    } catch (...) {
        Logger::error(QStringLiteral("❌ applyOutgoingTextMessageEdit: ") + core::currentExceptionText());
        throw;
    }
}

void EncryptionFields::updateMessageForwardMetadata(const QString& messageId, bool forwarded,
                                                    const std::optional<QString>& source, qint64 forwardCount) {
    try {
        MessagesCompanion change;
        change.isForwarded = forwarded;
        change.forwardedFrom = source && !source->isEmpty() ? Value<QString>(*source) : Value<QString>::null();
        change.forwardCount = forwardCount;
        change.updatedAt = core::DateTime::now();
        message_row::update(messageId, change);
        Logger::info(QStringLiteral("✅ Updated forward metadata for message: ") + messageId);
    } catch (...) {
        Logger::error(QStringLiteral("❌ Error updating forward metadata: ") + core::currentExceptionText());
    }
}

}  // namespace velm::chat
