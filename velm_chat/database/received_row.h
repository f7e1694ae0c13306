#pragma once

#include "core/date_time.h"
#include "velm_chat/database/tables/messages_table.h"

#include <QString>

#include <optional>

namespace velm::chat {

namespace sqlite {
class Statement;
}

// The columns a received message sets, X(field, sqlName); the rest keep their defaults.
#define VELM_RECEIVED_ROW_COLUMNS(X)                                                                              \
    X(id, "id") X(conversationId, "conversation_id") X(senderId, "sender_id") X(type, "type")                  \
    X(content, "content") X(mediaPath, "media_path") X(originalFilename, "original_filename")                   \
    X(mediaSize, "media_size") X(mediaDuration, "media_duration") X(waveformData, "waveform_data")              \
    X(videoThumbnailPath, "video_thumbnail_path") X(videoDimensions, "video_dimensions")                        \
    X(replyToMessageId, "reply_to_message_id") X(replyPreview, "reply_preview") X(isForwarded, "is_forwarded")  \
    X(forwardedFrom, "forwarded_from") X(forwardCount, "forward_count") X(status, "status")                     \
    X(reactions, "reactions") X(isEdited, "is_edited") X(editedAt, "edited_at") X(isDeleted, "is_deleted")      \
    X(deletedForEveryone, "deleted_for_everyone") X(isStarred, "is_starred")                                     \
    X(isAnnouncement, "is_announcement") X(isSystemMessage, "is_system_message")                                \
    X(systemMessageType, "system_message_type") X(mentions, "mentions") X(linkPreviews, "link_previews")        \
    X(createdAt, "created_at") X(updatedAt, "updated_at") X(serverTimestamp, "server_timestamp")                \
    X(sequenceNumber, "sequence_number") X(encryptedContent, "encrypted_content") X(iv, "iv")                   \
    X(authTag, "auth_tag") X(isEncrypted, "is_encrypted") X(downloadStatus, "download_status")                  \
    X(downloadProgress, "download_progress") X(downloadStartedAt, "download_started_at")

// One received message as "messages" stores it. An unset optional is a column left to its
// default, which for each of these is NULL.
struct ReceivedRow {
    QString id;
    QString conversationId;
    QString senderId;
    QString type;
    QString content;
    std::optional<QString> mediaPath;
    std::optional<QString> originalFilename;
    std::optional<qint64> mediaSize;
    std::optional<qint64> mediaDuration;
    std::optional<QString> waveformData;
    std::optional<QString> videoThumbnailPath;
    std::optional<QString> videoDimensions;
    std::optional<QString> replyToMessageId;
    std::optional<QString> replyPreview;
    bool isForwarded = false;
    std::optional<QString> forwardedFrom;
    qint64 forwardCount = 0;
    QString status;
    QString reactions;
    bool isEdited = false;
    std::optional<core::DateTime> editedAt;
    bool isDeleted = false;
    bool deletedForEveryone = false;
    bool isStarred = false;
    bool isAnnouncement = false;
    bool isSystemMessage = false;
    std::optional<QString> systemMessageType;
    QString mentions;
    QString linkPreviews;
    core::DateTime createdAt;
    core::DateTime updatedAt;
    core::DateTime serverTimestamp;
    qint64 sequenceNumber = 0;
    std::optional<QString> encryptedContent;
    std::optional<QString> iv;
    std::optional<QString> authTag;
    bool isEncrypted = false;
    std::optional<QString> downloadStatus;
    std::optional<double> downloadProgress;
    std::optional<core::DateTime> downloadStartedAt;

    // The same row for the typed write path: the unset optionals absent.
    MessagesCompanion toCompanion() const;
};

namespace received_row {
// The INSERT that names the columns of a ReceivedRow, in their order; it stores nothing for
// an id already stored.
const QString& insertSql();
// The cache key of that statement on a connection.
const QByteArray& statementKey();
// Binds the row to that statement, which must be freshly reset (its parameters NULL),
// converted as the typed write path converts it. False
// (with nothing bound) when the row breaks a rule of the table's columns: the typed path
// then refuses it with its own message.
bool bind(sqlite::Statement& statement, const ReceivedRow& row);
}  // namespace received_row

}  // namespace velm::chat
