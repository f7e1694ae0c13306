#include "velm_chat/services/data/transfer_fields.h"

#include "core/async.h"
#include "core/named_ports.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/bg_write_port.h"
#include "velm_chat/services/data/message_row.h"
#include "velm_chat/utils/logger.h"

#include <QJsonObject>

#include <cmath>

namespace velm::chat {

namespace {
std::vector<Message> selectMessages(const QString& sql, const sqlite::SqlParams& params = {}) {
    return ChatSession::requireDb().selectRows<Message>(sql, params);
}
}  // namespace

void TransferFields::updateMessageUploadStatus(const QString& messageId, const QString& status,
                                               const UploadStatusUpdate& update) {
    MessagesCompanion change;
    change.uploadStatus = status;
    if (update.progress) change.uploadProgress = *update.progress;
    if (update.taskId) change.uploadTaskId = *update.taskId;
    if (update.error) change.uploadError = *update.error;
    if (status == u"uploading" && update.taskId) change.uploadStartedAt = core::DateTime::now();
    if (status == u"completed") change.uploadCompletedAt = core::DateTime::now();
    message_row::update(messageId, change);
    Logger::debug(QStringLiteral("Upload status updated: ") + messageId + QStringLiteral(" -> ") + status);
}

void TransferFields::updateMessageUploadProgress(const QString& messageId, double progress) {
    MessagesCompanion change;
    change.uploadProgress = progress;
    message_row::update(messageId, change);
}

void TransferFields::updateMessageDownloadStatus(const QString& messageId, DownloadStatus status,
                                                 const DownloadStatusUpdate& update) {
    const QString name = downloadStatusNames().name(status);
    qint64 changed = 0;
    try {
        MessagesCompanion change;
        change.downloadStatus = name;
        if (update.progress) change.downloadProgress = *update.progress;
        if (update.taskId) change.downloadTaskId = *update.taskId;
        if (update.error) change.downloadError = *update.error;
        if (status == DownloadStatus::downloading && update.progress && *update.progress == 0.0) {
            change.downloadStartedAt = core::DateTime::now();
        }
        if (status == DownloadStatus::completed) change.downloadCompletedAt = core::DateTime::now();
        Filter where = message_row::byId(messageId);
        if (update.onlyIfNotCompleted) {
            where = where && Filter::raw(QStringLiteral("download_status IS NULL OR download_status <> 'completed'"));
        }
        changed = ChatSession::requireDb().update(change, where);
    } catch (...) {
        Logger::error(QStringLiteral("Failed to update download status: ") + core::currentExceptionText());
        throw;
    }
    if (!update.onlyIfNotCompleted || changed > 0) {
        Logger::debug(QStringLiteral("Updated download status: ") + messageId + QStringLiteral(" -> ") + name);
        signalMainIsolateForDownloadChange(messageId);
        return;
    }
    Logger::info(QStringLiteral("Download status write skipped for ") + messageId +
                 QStringLiteral(" — row already completed (monotonic guard blocked ") + name + QStringLiteral(")"));
}

void TransferFields::updateMessageDownloadProgress(const QString& messageId, double progress) {
    try {
        MessagesCompanion change;
        change.downloadProgress = progress;
        message_row::update(messageId, change);
    } catch (...) {
        Logger::error(QStringLiteral("Failed to update download progress: ") + core::currentExceptionText());
        return;
    }
    const long percent = std::lround(progress * 100);
    if (percent % 25 == 0) {
        Logger::debug(QStringLiteral("Download progress: ") + messageId + QStringLiteral(" -> %1%").arg(percent));
    }
    signalMainIsolateForDownloadChange(messageId);
}

void TransferFields::updateMessageAfterDownload(const QString& messageId, const QString& localPath) {
    try {
        MessagesCompanion change;
        change.mediaPath = localPath;
        change.downloadStatus = downloadStatusNames().name(DownloadStatus::completed);
        change.downloadProgress = 1.0;
        change.downloadError = Value<QString>::null();
        change.downloadCompletedAt = core::DateTime::now();
        message_row::update(messageId, change);
    } catch (...) {
        Logger::error(QStringLiteral("Failed to update message after download: ") + core::currentExceptionText());
        throw;
    }
    Logger::info(QStringLiteral("Message updated after download: ") + messageId + QStringLiteral(" -> ") + localPath);
    signalMainIsolateForDownloadChange(messageId);
}

void TransferFields::updateMessageVideoThumbnailPath(const QString& messageId, const QString& thumbnailPath) {
    MessagesCompanion change;
    change.videoThumbnailPath = thumbnailPath;
    change.updatedAt = core::DateTime::now();
    message_row::update(messageId, change);
    signalMainIsolateForDownloadChange(messageId);
}

void TransferFields::updateMessageMediaFields(const QString& messageId, const QString& mediaUrl,
                                              const std::optional<QString>& fileName,
                                              const std::optional<qint64>& durationMs,
                                              const std::optional<QString>& waveformData,
                                              const std::optional<qint64>& sizeBytes) {
    try {
        MessagesCompanion change;
        change.mediaPath = mediaUrl;
        change.originalFilename = Value<QString>::absentIfNull(fileName);
        change.mediaDuration = Value<qint64>::absentIfNull(durationMs);
        change.waveformData = Value<QString>::absentIfNull(waveformData);
        change.mediaSize = Value<qint64>::absentIfNull(sizeBytes);
        message_row::update(messageId, change);
    } catch (...) {
        Logger::error(QStringLiteral("Failed to update media fields: ") + core::currentExceptionText());
        throw;
    }
    Logger::info(QStringLiteral("Updated media fields for message: ") + messageId);
}

bool TransferFields::clearMessageReplyLink(const QString& messageId) {
    try {
        MessagesCompanion change;
        change.replyToMessageId = Value<QString>::null();
        change.replyPreview = Value<QString>::null();
        change.replyMediaPath = Value<QString>::null();
        change.replyMessageType = Value<QString>::null();
        const qint64 rows = message_row::update(messageId, change);
        Logger::info(QStringLiteral("STATE: Cleared reply link for %1 (rows=%2)").arg(messageId).arg(rows));
        return rows > 0;
    } catch (...) {
        Logger::error(QStringLiteral("STATE: Failed to clear reply link for ") + messageId +
                      QStringLiteral(" (message stays sent; sender may still show a stale quote): ") +
                      core::currentExceptionText());
        return false;
    }
}

const QString& TransferFields::pendingUploadsSql() {
    static const QString sql =
        QStringLiteral("SELECT * FROM messages WHERE upload_status IN ('uploading', 'paused', 'pending')");
    return sql;
}

// A NULL start time sorts below every time, so rows never started come last.
const QString& TransferFields::pendingDownloadsSql() {
    static const QString sql =
        QStringLiteral("SELECT * FROM messages WHERE download_status IN ('downloading', 'paused', 'pending') "
                       "ORDER BY JULIANDAY(download_started_at) DESC");
    return sql;
}

std::vector<Message> TransferFields::getMessagesWithPendingUploads() { return selectMessages(pendingUploadsSql()); }

std::vector<Message> TransferFields::getMessagesNeedingDownload() {
    try {
        return selectMessages(QStringLiteral("SELECT * FROM messages WHERE download_status IN ('pending', 'failed') "
                                             "ORDER BY JULIANDAY(created_at) ASC"));
    } catch (...) {
        Logger::error(QStringLiteral("Failed to get messages needing download: ") + core::currentExceptionText());
        return {};
    }
}

std::vector<Message> TransferFields::getMessagesWithPendingDownloads() {
    try {
        return selectMessages(pendingDownloadsSql());
    } catch (...) {
        Logger::error(QStringLiteral("Failed to get messages with pending downloads: ") +
                      core::currentExceptionText());
        return {};
    }
}

std::vector<Message> TransferFields::getIncomingMediaPendingAutoDownload(const QString& userId) {
    try {
        std::vector<Message> rows = selectMessages(
            QStringLiteral("SELECT * FROM messages WHERE download_status = 'pending' AND sender_id IS NOT ? AND "
                           "is_deleted = 0 AND type IN ('voice', 'audio', 'image', 'video', 'document') AND "
                           "media_path IS NOT NULL ORDER BY JULIANDAY(created_at) DESC LIMIT 40"),
            {userId});
        std::erase_if(rows, [](const Message& m) {
            const QString& path = *m.mediaPath;
            return !path.startsWith(QLatin1String("http://")) && !path.startsWith(QLatin1String("https://"));
        });
        return rows;
    } catch (...) {
        Logger::error(QStringLiteral("Failed to get incoming media pending auto download: ") +
                      core::currentExceptionText());
        return {};
    }
}

void TransferFields::signalMainIsolateForDownloadChange(const QString& messageId) {
    try {
        const auto port = core::port_names::lookupPortByName(BgWritePort::kPortName);
        if (!port) return;
        port->send(QJsonObject{{QStringLiteral("event"), QStringLiteral("download_update")},
                               {QStringLiteral("msgId"), messageId}});
    } catch (...) {
        // The row change stands; the main context catches up at its next change or sync.
    }
}

}  // namespace velm::chat
