/*
 * Carries the taps of the media bubbles to the upload manager, the download manager and the
 * message service. The managers are fetched through instance() at each call and the message
 * service is read from the scope at each send, so the object keeps nothing but a reference to the
 * scope, which has to outlive it and its running sends. A resend picks the service call by the
 * request's kind and answers false when no service is to be had.
 */
#include "velm_rodavuz/screens/chat/bubbles/service_media_transfer_hooks.h"

#include "core/async.h"
#include "core/provider_scope.h"
#include "core/providers.h"
#include "velm_chat/providers/message_service_provider.h"
#include "velm_chat/services/messaging/message_service.h"
#include "velm_chat/services/transfer/background_download_manager.h"
#include "velm_chat/services/transfer/background_upload_manager.h"
#include "velm_rodavuz/utils/logger.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace velm::app {

QCoro::Task<> ServiceMediaTransferHooks::cancelUpload(QString messageId) {
    // The id is moved on because it has no further use here, and the named task stays in the
    // coroutine frame until the await is over.
    auto cancelling = chat::BackgroundUploadManager::instance().cancelUpload(std::move(messageId));
    co_await std::move(cancelling);
}

void ServiceMediaTransferHooks::clearCancelledFlag(QString messageId) {
    chat::BackgroundUploadManager::instance().clearCancelledFlag(messageId);
}

QCoro::Task<bool> ServiceMediaTransferHooks::retryInsertOnly(QString messageId) {
    auto retrying = chat::BackgroundUploadManager::instance().retryInsertOnly(std::move(messageId));
    const bool inserted = co_await std::move(retrying);
    co_return inserted;
}

QCoro::Task<bool> ServiceMediaTransferHooks::sendMedia(MediaSendRequest request) {
    std::shared_ptr<chat::MessageService> service;
    try {
        service = scope_.read(chat::messageServiceProvider);
    } catch (...) {
        // A throwing provider read ends as a logged false. The send calls further down are outside
        // this try, so their exceptions reach whoever awaits.
        Logger::warning(QStringLiteral("MEDIA_TRANSFER: no message service for a resend: ") + core::currentExceptionText());
        co_return false;
    }
    if (!service) co_return false;
    chat::MessageService::MediaMessageOptions options;
    options.providedMessageId = request.messageId;
    options.thumbnailPath = request.thumbnailPath;
    options.durationMs = request.durationMs;
    if (request.videoDimensions) {
        // The dimensions arrive as JSON text; text that does not parse to an object leaves the
        // option unset and the send goes on without it.
        const QJsonDocument dims = QJsonDocument::fromJson(request.videoDimensions->toUtf8());
        if (dims.isObject()) options.videoDimensions = dims.object();
    }
    std::optional<QString> caption;
    // Empty content is passed as no caption rather than as an empty one. The voice branch takes no
    // caption.
    if (!request.content.isEmpty()) caption = request.content;
    if (request.kind == MediaSendRequest::Kind::voice) {
        // The request counts milliseconds and the service takes microseconds, so 2500 becomes
        // 2500000; an absent duration is sent as 0.
        auto sending = service->sendVoiceMessage(request.conversationId,
                                                 std::chrono::microseconds(request.durationMs.value_or(0) * 1000),
                                                 request.path, request.waveform, options);
        const bool sent = co_await std::move(sending);
        co_return sent;
    }
    if (request.kind == MediaSendRequest::Kind::document) {
        auto sending = service->sendDocumentMessage(caption, request.conversationId, request.fileName, request.path,
                                                    request.mimeType.isEmpty() ? QStringLiteral("application/octet-stream")
                                                                               : request.mimeType,
                                                    options);
        const bool sent = co_await std::move(sending);
        co_return sent;
    }
    // Voice and document requests have returned by now, so this flag alone decides between video
    // and image.
    if (request.isVideo) {
        auto sending = service->sendVideoMessage(caption, request.conversationId, request.path, options);
        const bool sent = co_await std::move(sending);
        co_return sent;
    }
    auto sending = service->sendImageMessage(caption, request.conversationId, request.path, options);
    const bool sent = co_await std::move(sending);
    co_return sent;
}

QCoro::Task<> ServiceMediaTransferHooks::retryDownload(QString messageId) {
    auto retrying = chat::BackgroundDownloadManager::instance().retryDownload(std::move(messageId));
    co_await std::move(retrying);
}

QCoro::Task<> ServiceMediaTransferHooks::cancelDownload(QString messageId) {
    auto cancelling = chat::BackgroundDownloadManager::instance().cancelDownload(std::move(messageId));
    co_await std::move(cancelling);
}

}  // namespace velm::app
