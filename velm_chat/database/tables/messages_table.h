/*
 * Declares the messages table as one column list, from which the row, the companion and the schema
 * in the .cpp are made. The schema then drives the DDL, the checks before a write and the reading
 * of rows, so a column's type, nullability, default and length limits are changed here and nowhere
 * else. A ColumnValue names its column by its position in the schema, so code must not keep such
 * numbers across a change in the order of the list. A new column that is NOT NULL without a
 * default also needs a parameter in insert(), and a database that already has the table does not
 * gain it from createTableSql().
 */
#pragma once

#include "velm_chat/database/table_info.h"
#include "velm_chat/database/typed_row.h"

// The messages table: X(field, sqlName, type, nullability, default, minLength, maxLength, constraint).
#define VELM_MESSAGES_COLUMNS(X) \
    X(id, "id", Text, NotNull, nullptr, 36, 36, nullptr) \
    X(conversationId, "conversation_id", Text, NotNull, nullptr, 36, 36, nullptr) \
    X(senderId, "sender_id", Text, NotNull, nullptr, 36, 36, nullptr) \
    X(type, "type", Text, NotNull, nullptr, -1, -1, nullptr) \
    X(content, "content", Text, Null, nullptr, -1, -1, nullptr) \
    X(mediaPath, "media_path", Text, Null, nullptr, -1, -1, nullptr) \
    X(originalFilename, "original_filename", Text, Null, nullptr, -1, -1, nullptr) \
    X(mediaMimeType, "media_mime_type", Text, Null, nullptr, -1, -1, nullptr) \
    X(mediaSize, "media_size", Integer, Null, nullptr, -1, -1, nullptr) \
    X(mediaDuration, "media_duration", Integer, Null, nullptr, -1, -1, nullptr) \
    X(waveformData, "waveform_data", Text, Null, nullptr, -1, -1, nullptr) \
    X(videoThumbnailPath, "video_thumbnail_path", Text, Null, nullptr, -1, -1, nullptr) \
    X(videoDimensions, "video_dimensions", Text, Null, nullptr, -1, -1, nullptr) \
    X(videoThumbnailDimensions, "video_thumbnail_dimensions", Text, Null, nullptr, -1, -1, nullptr) \
    X(replyToMessageId, "reply_to_message_id", Text, Null, nullptr, -1, -1, nullptr) \
    X(replyPreview, "reply_preview", Text, Null, nullptr, -1, 100, nullptr) \
    X(replyMediaPath, "reply_media_path", Text, Null, nullptr, -1, -1, nullptr) \
    X(replyMessageType, "reply_message_type", Text, Null, nullptr, -1, -1, nullptr) \
    X(isForwarded, "is_forwarded", Boolean, NotNull, "0", -1, -1, nullptr) \
    X(forwardedFrom, "forwarded_from", Text, Null, nullptr, -1, -1, nullptr) \
    X(forwardCount, "forward_count", Integer, NotNull, "0", -1, -1, nullptr) \
    X(status, "status", Text, NotNull, nullptr, -1, -1, nullptr) \
    X(deliveredAt, "delivered_at", DateTime, Null, nullptr, -1, -1, nullptr) \
    X(readAt, "read_at", DateTime, Null, nullptr, -1, -1, nullptr) \
    X(failureReason, "failure_reason", Text, Null, nullptr, -1, -1, nullptr) \
    X(reactions, "reactions", Text, NotNull, nullptr, -1, -1, nullptr) \
    X(isEdited, "is_edited", Boolean, NotNull, "0", -1, -1, nullptr) \
    X(originalContent, "original_content", Text, Null, nullptr, -1, -1, nullptr) \
    X(editedAt, "edited_at", DateTime, Null, nullptr, -1, -1, nullptr) \
    X(isDeleted, "is_deleted", Boolean, NotNull, "0", -1, -1, nullptr) \
    X(deletedAt, "deleted_at", DateTime, Null, nullptr, -1, -1, nullptr) \
    X(deletedForEveryone, "deleted_for_everyone", Boolean, NotNull, "0", -1, -1, nullptr) \
    X(isStarred, "is_starred", Boolean, NotNull, "0", -1, -1, nullptr) \
    X(isAnnouncement, "is_announcement", Boolean, NotNull, "0", -1, -1, nullptr) \
    X(isSystemMessage, "is_system_message", Boolean, NotNull, "0", -1, -1, nullptr) \
    X(systemMessageType, "system_message_type", Text, Null, nullptr, -1, -1, nullptr) \
    X(mentions, "mentions", Text, NotNull, nullptr, -1, -1, nullptr) \
    X(linkPreviews, "link_previews", Text, NotNull, nullptr, -1, -1, nullptr) \
    X(createdAt, "created_at", DateTime, NotNull, "(CURRENT_TIMESTAMP)", -1, -1, nullptr) \
    X(updatedAt, "updated_at", DateTime, NotNull, "(CURRENT_TIMESTAMP)", -1, -1, nullptr) \
    X(serverTimestamp, "server_timestamp", DateTime, Null, nullptr, -1, -1, nullptr) \
    X(sequenceNumber, "sequence_number", Integer, NotNull, "0", -1, -1, nullptr) \
    X(uploadProgress, "upload_progress", Real, NotNull, "0.0", -1, -1, nullptr) \
    X(encryptionStatus, "encryption_status", Text, NotNull, "'none'", -1, -1, nullptr) \
    X(uploadStatus, "upload_status", Text, Null, nullptr, -1, -1, nullptr) \
    X(uploadError, "upload_error", Text, Null, nullptr, -1, -1, nullptr) \
    X(uploadTaskId, "upload_task_id", Text, Null, nullptr, -1, -1, nullptr) \
    X(uploadStartedAt, "upload_started_at", DateTime, Null, nullptr, -1, -1, nullptr) \
    X(uploadCompletedAt, "upload_completed_at", DateTime, Null, nullptr, -1, -1, nullptr) \
    X(encryptedContent, "encrypted_content", Text, Null, nullptr, -1, -1, nullptr) \
    X(encryptedMediaPath, "encrypted_media_path", Text, Null, nullptr, -1, -1, nullptr) \
    X(iv, "iv", Text, Null, nullptr, -1, -1, nullptr) \
    X(authTag, "auth_tag", Text, Null, nullptr, -1, -1, nullptr) \
    X(captionEncrypted, "caption_encrypted", Text, Null, nullptr, -1, -1, nullptr) \
    X(captionIv, "caption_iv", Text, Null, nullptr, -1, -1, nullptr) \
    X(keyId, "key_id", Text, Null, nullptr, -1, -1, nullptr) \
    X(signature, "signature", Text, Null, nullptr, -1, -1, nullptr) \
    X(isEncrypted, "is_encrypted", Boolean, NotNull, "0", -1, -1, nullptr) \
    X(encryptionError, "encryption_error", Text, Null, nullptr, -1, -1, nullptr) \
    X(downloadStatus, "download_status", Text, Null, nullptr, -1, -1, nullptr) \
    X(downloadProgress, "download_progress", Real, Null, nullptr, -1, -1, nullptr) \
    X(downloadError, "download_error", Text, Null, nullptr, -1, -1, nullptr) \
    X(downloadTaskId, "download_task_id", Text, Null, nullptr, -1, -1, nullptr) \
    X(downloadStartedAt, "download_started_at", DateTime, Null, nullptr, -1, -1, nullptr) \
    X(downloadCompletedAt, "download_completed_at", DateTime, Null, nullptr, -1, -1, nullptr) \
    X(voiceLocalMaxPositionMs, "voice_local_max_position_ms", Integer, Null, nullptr, -1, -1, nullptr) \
    X(voiceLocalFullyPlayed, "voice_local_fully_played", Boolean, NotNull, "0", -1, -1, nullptr) \
    X(originDeviceId, "origin_device_id", Text, Null, nullptr, -1, -1, nullptr)

namespace velm::chat {

// One row of "messages".
struct Message {
    // The ids of the message, its conversation and its sender must have exactly 36 UTF-16 units:
    // 35 or 37 is refused before any SQL. reply_preview may be NULL or hold up to 100 units, so a
    // longer text has to be cut before the write; reply_to_message_id has no length rule. None of
    // the columns carries a constraint text, so the generated DDL holds no foreign key: it does
    // not tie conversation_id to chats or a reply to its message, and SQLite will not remove
    // messages through it when a chat is deleted.
    VELM_DB_ROW_BODY(Message, VELM_MESSAGES_COLUMNS)
};

// A partial row of "messages".
struct MessagesCompanion {
    // On insert, a column left out takes its SQL default: is_edited becomes 0, upload_progress
    // 0.0, encryption_status 'none' and created_at the current UTC time in whole seconds. Giving
    // NULL instead is refused for these, since they are NOT NULL. download_progress differs from
    // upload_progress: it is nullable and has no default, so it stays NULL until a write sets it.
    // Defaults act on inserts only, so an update that should move updated_at has to give the new
    // time itself.
    VELM_DB_COMPANION_BODY(MessagesCompanion, Message, VELM_MESSAGES_COLUMNS)

    // The insert form: the columns without a default are required.
    static MessagesCompanion insert(QString id, QString conversationId, QString senderId, QString type,
                                    QString status, QString reactions, QString mentions, QString linkPreviews);
};

using MessagesTable = TableInfo<Message, MessagesCompanion>;

}  // namespace velm::chat
