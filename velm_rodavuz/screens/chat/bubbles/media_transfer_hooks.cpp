#include "velm_rodavuz/screens/chat/bubbles/media_transfer_hooks.h"

#include "core/async.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_rodavuz/utils/logger.h"

#include <QSet>

namespace velm::app {

namespace {
MediaTransferHooks*& installed() {
    static MediaTransferHooks* hooks = nullptr;
    return hooks;
}
}  // namespace

MediaTransferHooks& MediaTransferHooks::instance() {
    static MediaTransferHooks fallback;
    MediaTransferHooks* hooks = installed();
    return hooks ? *hooks : fallback;
}

void MediaTransferHooks::install(MediaTransferHooks* hooks) { installed() = hooks; }

void MediaTransferHooks::notAvailable(const QString& member) {
    static QSet<QString> told;
    if (told.contains(member)) return;
    told.insert(member);
    Logger::info(QStringLiteral("MEDIA_TRANSFER: ") + member + QStringLiteral(": not available in this program"));
}

QCoro::Task<> MediaTransferHooks::cancelUpload(QString) {
    notAvailable(QStringLiteral("BackgroundUploadManager.cancelUpload"));
    co_return;
}

void MediaTransferHooks::clearCancelledFlag(QString) {
    notAvailable(QStringLiteral("BackgroundUploadManager.clearCancelledFlag"));
}

QCoro::Task<bool> MediaTransferHooks::retryInsertOnly(QString) {
    notAvailable(QStringLiteral("BackgroundUploadManager.retryInsertOnly"));
    co_return false;
}

void MediaTransferHooks::resetUploadStatus(QString messageId) {
    try {
        chat::DatabaseService::instance().updateMessageUploadStatus(messageId, QStringLiteral("pending"),
                                                                    chat::UploadStatusUpdate{0.0, {}, {}});
    } catch (...) {
        Logger::warning(QStringLiteral("MEDIA_TRANSFER: could not reset the upload status of ") + messageId + QStringLiteral(": ") +
                        core::currentExceptionText());
    }
}

QCoro::Task<bool> MediaTransferHooks::sendMedia(MediaSendRequest request) {
    notAvailable(request.isVideo ? QStringLiteral("MessageService.sendVideoMessage")
                                 : QStringLiteral("MessageService.sendImageMessage"));
    co_return false;
}

namespace media_transfer_actions {
QCoro::Task<> logged(HookAction action, QString messageId, QString start, QString done, QString failed,
                     std::function<void()> onFailure) {
    Logger::info(start);
    bool ok = false;
    try {
        auto running = (MediaTransferHooks::instance().*action)(messageId);
        co_await std::move(running);
        ok = true;
    } catch (...) {
        Logger::error(failed + core::currentExceptionText());
    }
    if (ok) Logger::info(done);
    else if (onFailure) onFailure();
}

void startDownload(const QString& who, const QString& id, bool again, std::function<void()> onFailure) {
    const QString w = who + QStringLiteral(": ");
    core::start(logged(&MediaTransferHooks::retryDownload, id,
                       QStringLiteral("🔄 ") + w + (again ? QStringLiteral("Retrying download for ") : QStringLiteral("Starting download for ")) + id,
                       QStringLiteral("✅ ") + w + (again ? QStringLiteral("Retry initiated for ") : QStringLiteral("Download started for ")) + id,
                       QStringLiteral("❌ ") + w + (again ? QStringLiteral("Failed to retry download: ") : QStringLiteral("Failed to start download: ")),
                       std::move(onFailure)),
                QStringLiteral("bubble.download"));
}

void cancelDownload(const QString& who, const QString& id) {
    const QString w = who + QStringLiteral(": ");
    core::start(logged(&MediaTransferHooks::cancelDownload, id, QStringLiteral("🚫 ") + w + QStringLiteral("Cancelling download for ") + id,
                       QStringLiteral("✅ ") + w + QStringLiteral("Download cancelled for ") + id,
                       QStringLiteral("❌ ") + w + QStringLiteral("Failed to cancel download: ")),
                QStringLiteral("bubble.cancelDownload"));
}

void cancelUpload(const QString& who, const QString& id) {
    const QString w = who + QStringLiteral(": ");
    core::start(logged(&MediaTransferHooks::cancelUpload, id, QStringLiteral("🚫 ") + w + QStringLiteral("Cancelling upload for ") + id,
                       QStringLiteral("✅ ") + w + QStringLiteral("Upload cancelled for ") + id,
                       QStringLiteral("❌ ") + w + QStringLiteral("Failed to cancel upload: ")),
                QStringLiteral("bubble.cancelUpload"));
}
}  // namespace media_transfer_actions

QCoro::Task<> MediaTransferHooks::retryDownload(QString) {
    notAvailable(QStringLiteral("BackgroundDownloadManager.retryDownload"));
    co_return;
}

QCoro::Task<> MediaTransferHooks::cancelDownload(QString) {
    notAvailable(QStringLiteral("BackgroundDownloadManager.cancelDownload"));
    co_return;
}

}  // namespace velm::app
