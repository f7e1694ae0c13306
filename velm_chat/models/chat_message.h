#pragma once

#include "core/date_time.h"
#include "velm_chat/models/download_status.h"
#include "velm_chat/models/message_type.h"

#include <QJsonObject>
#include <QString>

#include <optional>

namespace velm::core {
class OrderedJsonObject;
}

namespace velm::chat {

// A message as received from the backend, before it is stored as a chat database row.
struct ChatMessage {
    QString id;
    QString conversationId;
    QString senderId;
    QString content;
    MessageType messageType = MessageType::text;
    core::DateTime createdAt;
    core::DateTime updatedAt;
    std::optional<QString> mediaUrl;
    std::optional<qint64> mediaDuration;
    std::optional<qint64> mediaSize;
    std::optional<QString> waveformData;
    std::optional<QString> originalFilename;
    std::optional<QString> thumbnailPath;
    std::optional<QString> videoDimensions;
    std::optional<QString> replyToMessageId;
    std::optional<QString> replyPreview;
    bool isForwarded = false;
    std::optional<QString> forwardedFrom;
    int forwardCount = 0;
    bool isEdited = false;
    std::optional<core::DateTime> editedAt;
    bool isAnnouncement = false;
    std::optional<QString> reactions;
    bool isEncrypted = false;
    std::optional<QString> encryptedContent;
    std::optional<QJsonObject> encryptionMetadata;
    std::optional<DownloadStatus> downloadStatus;
    std::optional<double> downloadProgress;
    std::optional<core::DateTime> downloadStartedAt;
    std::optional<QString> systemMessageType;

    struct EditMetadata {
        std::optional<core::DateTime> editedAt;
        bool isEdited = false;
    };

    struct ForwardMetadata {
        int forwardCount = 0;
        std::optional<QString> forwardedFrom;
        bool isForwarded = false;
    };

    // {"conversation_id", "sender_id", "content", "message_type"} in that order.
    core::OrderedJsonObject toJson() const;

    // Readers of a server row that accept the forms the backend delivers: flags as true,
    // 1, "true" or "1"; counts as integers or reals; forwarded-from as an object or a text.
    static EditMetadata editMetadataFromServerMap(const QJsonObject& row);
    static ForwardMetadata forwardMetadataFromServerMap(const QJsonObject& row);
    // The same from the row's values already read ("edited_at", "is_edited"; "forward_count",
    // "forwarded_from", "is_forwarded"), undefined where the row has no such key.
    static EditMetadata editMetadataFromServerMap(const QJsonValue& editedAt, const QJsonValue& isEdited);
    static ForwardMetadata forwardMetadataFromServerMap(const QJsonValue& forwardCount, const QJsonValue& forwardedFrom,
                                                        const QJsonValue& isForwarded);

private:
    static std::optional<core::DateTime> parseEditedAt(const QJsonValue& value);
    static std::optional<QString> forwardedFromString(const QJsonValue& value);
};

}  // namespace velm::chat
