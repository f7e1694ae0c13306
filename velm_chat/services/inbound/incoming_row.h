#pragma once

#include "velm_chat/models/message_type.h"

#include <QCborMap>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QUrl>

#include <array>
#include <optional>

// Reading one server row of "messages" as ingest needs it.
namespace velm::chat::incoming_row {

// The keys of a row that ingest reads.
enum class Key : quint8 {
    authTag,
    authTagCamel,
    content,
    conversationId,
    createdAt,
    editedAt,
    encryptedContent,
    encryptedReplyPreview,
    encryptionEpoch,
    encryptionIv,
    encryptionMetadata,
    forwardCount,
    forwardedFrom,
    id,
    isAnnouncement,
    isEdited,
    isEncrypted,
    isForwarded,
    iv,
    mediaDuration,
    mediaPath,
    mediaSize,
    mediaUrl,
    messageType,
    originalFilename,
    reactions,
    replyEncryptionMetadata,
    replyToMessageId,
    senderId,
    status,
    thumbnailPath,
    type,
    videoDimensions,
    waveformData,
};
inline constexpr size_t kKeyCount = size_t(Key::waveformData) + 1;

// The row's name of a key ("auth_tag", "authTag", "content", ...).
QLatin1StringView keyName(Key key);

// The fields of one row that ingest reads, each looked up in the row at most once, when
// first asked. Each answers what the lookup of its key in the row answers: undefined when
// absent, null when null. A lookup first tries where the key stood in the last row this
// thread read, the way rows of one source are laid out. Not shared between threads.
class Fields {
public:
    explicit Fields(const QJsonObject& row);

    const QJsonValue& value(Key key) const;
    // As text(row, keyName(key)).
    std::optional<QString> text(Key key) const;
    // As integer(row, keyName(key)).
    std::optional<qint64> integer(Key key) const;
    // As wireType(row).
    QString wireType() const;
    // As mediaLocation(row).
    std::optional<QString> mediaLocation() const;

private:
    QJsonValue lookup(Key key) const;

    QJsonObject row_;
    QCborMap keys_;  // the same row, whose keys compare in place
    mutable std::array<std::optional<QJsonValue>, kKeyCount> values_;
};

// "type", else "message_type", else "text".
QString wireType(const QJsonObject& row);
// The stored type of a wire type: "audio" is stored as voice, unknown types as text.
MessageType storedType(const QString& wireType);
// Voice, audio, image, video, document and sticker; a GIF is not.
bool isMediaWireType(const QString& wireType);
// An object, or the object a non-blank JSON text holds; none otherwise.
std::optional<QJsonObject> objectOrJsonText(const QJsonValue& value);
// A value that must be a text when present: none when absent or null; throws for another kind.
std::optional<QString> text(const QJsonObject& row, const QString& key);
// An integer when the value is a number; none otherwise.
std::optional<qint64> integer(const QJsonObject& row, const QString& key);
// "media_url", else "media_path": the first present one.
std::optional<QString> mediaLocation(const QJsonObject& row);
// A media location a sender may hand us: an http(s) address of the backend's own storage.
// Anything else (a local path, a file: URL, another host) is refused, so a row can never
// point this device at a file of its own.
bool isBackendStorageUrl(const QString& location, const QUrl& backend);

}  // namespace velm::chat::incoming_row
