#pragma once

#include "velm_chat/services/messaging/message_service.h"

#include <QList>
#include <QString>

#include <chrono>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::app {

// A file the user picked in the composer, sent as the media kind its type names: pictures
// as images, videos as videos, audio as voice notes, anything else as a document.
namespace picked_file_send {

enum class Kind { image, video, voice, document };
// By the file's content type (its name first, then its bytes).
Kind kindOf(const QString& path);
QString mimeTypeOf(const QString& path);

// Each takes the named arguments of its service call (recipient, reply) in options.
// True when the row is stored and its upload enqueued (or stored failed for a resend).
QCoro::Task<bool> send(std::shared_ptr<chat::MessageService> service, QString conversationId, QString path,
                       chat::MessageService::MediaMessageOptions options);

// A picture, and a video with its size, dimensions and thumbnail (drawn from
// thumbnailSource when that file exists), each with its caption.
QCoro::Task<bool> sendImage(std::shared_ptr<chat::MessageService> service, QString conversationId, QString path,
                            std::optional<QString> caption, chat::MessageService::MediaMessageOptions options);
QCoro::Task<bool> sendVideo(std::shared_ptr<chat::MessageService> service, QString conversationId, QString path,
                            std::optional<QString> caption, std::optional<QString> thumbnailSource,
                            chat::MessageService::MediaMessageOptions options);
// A document under the type the attachment menu or a preview gave it.
QCoro::Task<bool> sendDocument(std::shared_ptr<chat::MessageService> service, QString conversationId, QString path,
                               QString fileName, QString mimeType, std::optional<QString> caption,
                               chat::MessageService::MediaMessageOptions options);
// A recorded voice note with its length and level samples.
QCoro::Task<bool> sendVoice(std::shared_ptr<chat::MessageService> service, QString conversationId, QString path,
                            std::chrono::milliseconds duration, QList<double> waveform,
                            chat::MessageService::MediaMessageOptions options);

}  // namespace picked_file_send

}  // namespace velm::app
