#pragma once

#include "velm_chat/database/tables/messages_table.h"
#include "velm_chat/models/download_status.h"

#include <QString>

#include <optional>
#include <vector>

namespace velm::chat {

class DatabaseService;

// The optional columns of an upload status write.
struct UploadStatusUpdate {
    std::optional<double> progress{};
    std::optional<QString> taskId{};
    std::optional<QString> error{};
};

// The optional columns of a download status write. With onlyIfNotCompleted a row whose
// download completed is never moved back (checked inside the UPDATE).
struct DownloadStatusUpdate {
    std::optional<double> progress{};
    std::optional<QString> taskId{};
    std::optional<QString> error{};
    bool onlyIfNotCompleted = false;
};

// The transfer state of media rows: one UPDATE by id per writer (an id without a row
// changes nothing), and the queries of the transfer managers' restarts and sweeps. The
// download writers then signal the main context's port, since they may run on another
// connection whose writes the main context's live queries do not hear of; upload writers
// signal nothing. An error text not given never clears an earlier one.
class TransferFields {
public:
    void updateMessageUploadStatus(const QString& messageId, const QString& status, const UploadStatusUpdate& update = {});
    void updateMessageUploadProgress(const QString& messageId, double progress);
    // Logs and rethrows its failures.
    void updateMessageDownloadStatus(const QString& messageId, DownloadStatus status,
                                     const DownloadStatusUpdate& update = {});
    // Logs its failures and returns, without a signal.
    void updateMessageDownloadProgress(const QString& messageId, double progress);
    // The local file replaces the URL; completed, progress 1, no error. Logs and rethrows.
    void updateMessageAfterDownload(const QString& messageId, const QString& localPath);
    void updateMessageVideoThumbnailPath(const QString& messageId, const QString& thumbnailPath);
    // The optional facts are written only when given. Logs and rethrows.
    void updateMessageMediaFields(const QString& messageId, const QString& mediaUrl,
                                  const std::optional<QString>& fileName = std::nullopt,
                                  const std::optional<qint64>& durationMs = std::nullopt,
                                  const std::optional<QString>& waveformData = std::nullopt,
                                  const std::optional<qint64>& sizeBytes = std::nullopt);
    // Whether a row changed; a failure is logged and answers false.
    bool clearMessageReplyLink(const QString& messageId);

    // "pending", "uploading" or "paused" uploads.
    std::vector<Message> getMessagesWithPendingUploads();
    // These three log their failures and answer empty.
    // "pending" or "failed" downloads, oldest first.
    std::vector<Message> getMessagesNeedingDownload();
    // "pending", "downloading" or "paused" downloads, latest start first, never started last.
    std::vector<Message> getMessagesWithPendingDownloads();
    // Others' undeleted media rows still on a web address whose download waits: of the
    // newest 40 pending rows, those whose path is a URL.
    std::vector<Message> getIncomingMediaPendingAutoDownload(const QString& userId);
    // The statements of the two start-up sweeps above, whose plans the tests read.
    static const QString& pendingUploadsSql();
    static const QString& pendingDownloadsSql();

protected:
    ~TransferFields() = default;

private:
    // Posts {"event": "download_update", "msgId"} to the main context's port when one is
    // registered; never fails.
    static void signalMainIsolateForDownloadChange(const QString& messageId);
};

}  // namespace velm::chat
