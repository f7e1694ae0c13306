#include "velm_rodavuz/screens/chat/picked_file_send.h"

#include "platform/audio_summary.h"
#include "velm_chat/services/media/video_message_service.h"
#include "velm_chat/services/messaging/message_service.h"

#include <QFileInfo>
#include <QMimeDatabase>
#include <QUuid>

namespace velm::app::picked_file_send {

QString mimeTypeOf(const QString& path) {
    const QString name = QMimeDatabase().mimeTypeForFile(path).name();
    return name.isEmpty() ? QStringLiteral("application/octet-stream") : name;
}

Kind kindOf(const QString& path) {
    const QString mime = mimeTypeOf(path);
    if (mime.startsWith(QStringLiteral("image/")) && mime != u"image/svg+xml") return Kind::image;
    if (mime.startsWith(QStringLiteral("video/"))) return Kind::video;
    if (mime.startsWith(QStringLiteral("audio/"))) return Kind::voice;
    return Kind::document;
}

QCoro::Task<bool> sendImage(std::shared_ptr<chat::MessageService> service, QString conversationId, QString path,
                            std::optional<QString> caption, chat::MessageService::MediaMessageOptions options) {
    const bool sent = co_await service->sendImageMessage(caption, conversationId, path, options);
    co_return sent;
}

QCoro::Task<bool> sendVideo(std::shared_ptr<chat::MessageService> service, QString conversationId, QString path,
                            std::optional<QString> caption, std::optional<QString> thumbnailSource,
                            chat::MessageService::MediaMessageOptions options) {
    const QString messageId = options.providedMessageId.value_or(QUuid::createUuid().toString(QUuid::WithoutBraces));
    options.providedMessageId = messageId;
    options.fileSizeBytes = QFileInfo(path).size();
    chat::VideoMessageService& videos = chat::VideoMessageService::instance();
    co_await videos.initialize();
    const auto dims = co_await videos.getVideoDimensions(messageId, path);
    if (dims) options.videoDimensions = dims->toJson();
    options.thumbnailPath = co_await videos.getVideoThumbnailPath(messageId, thumbnailSource, path);
    const bool sent = co_await service->sendVideoMessage(caption, conversationId, path, options);
    co_return sent;
}

QCoro::Task<bool> send(std::shared_ptr<chat::MessageService> service, QString conversationId, QString path,
                       chat::MessageService::MediaMessageOptions options) {
    const QFileInfo file(path);
    switch (kindOf(path)) {
    case Kind::image: {
        auto sending = sendImage(service, conversationId, path, std::nullopt, options);
        const bool sent = co_await std::move(sending);
        co_return sent;
    }
    case Kind::video: {
        auto sending = sendVideo(service, conversationId, path, std::nullopt, std::nullopt, options);
        const bool sent = co_await std::move(sending);
        co_return sent;
    }
    case Kind::voice: {
        // The bubble draws the note's length and shape before it is played.
        const std::optional<platform::AudioSummary> summary = platform::summarizeAudio(path);
        const qint64 durationMs = summary ? summary->durationMs : 0;
        const QList<double> waveform = summary ? summary->peaks : QList<double>();
        const bool sent = co_await service->sendVoiceMessage(conversationId, std::chrono::microseconds(durationMs * 1000),
                                                             path, waveform, options);
        co_return sent;
    }
    case Kind::document:
        break;
    }
    options.fileSize = file.size();
    const bool sent =
        co_await service->sendDocumentMessage(std::nullopt, conversationId, file.fileName(), path, mimeTypeOf(path), options);
    co_return sent;
}

QCoro::Task<bool> sendDocument(std::shared_ptr<chat::MessageService> service, QString conversationId, QString path,
                               QString fileName, QString mimeType, std::optional<QString> caption,
                               chat::MessageService::MediaMessageOptions options) {
    options.fileSize = QFileInfo(path).size();
    const bool sent = co_await service->sendDocumentMessage(caption, conversationId, fileName, path, mimeType, options);
    co_return sent;
}

QCoro::Task<bool> sendVoice(std::shared_ptr<chat::MessageService> service, QString conversationId, QString path,
                            std::chrono::milliseconds duration, QList<double> waveform,
                            chat::MessageService::MediaMessageOptions options) {
    const bool sent = co_await service->sendVoiceMessage(conversationId, std::chrono::microseconds(duration), path,
                                                         waveform, options);
    co_return sent;
}

}  // namespace velm::app::picked_file_send
