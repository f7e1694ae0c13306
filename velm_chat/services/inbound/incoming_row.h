#pragma once

#include "velm_chat/models/message_type.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QUrl>

#include <optional>

// Reading one server row of "messages" as ingest needs it.
namespace velm::chat::incoming_row {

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
