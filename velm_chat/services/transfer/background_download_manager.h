#pragma once

#include "core/completer.h"
#include "velm_chat/models/download_status.h"
#include "velm_chat/services/transfer/transfer_facility.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>

#include <atomic>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class AccountId;
class ChatSession;
class DownloadServices;
struct Message;

// Brings the encrypted media of received messages from the backend's storage onto the
// device: one transfer task per message (its id is the message id) into "temp_downloads",
// then decryption into the media cache, the row's path and status, and the media-downloaded
// acknowledgement. It owns a row's download state, the user's cancel and retry, and the
// recovery sweeps. One per thread context; what it needs of the floors above it comes
// through the installed DownloadServices (without them every download fails and is logged).
class BackgroundDownloadManager {
public:
    static constexpr qint64 kProgressIntervalMs = 750;
    static constexpr double kProgressStep = 0.05;
    static constexpr int kStartRetries = 5;
    static constexpr qint64 kStaleAfterMs = 40LL * 60 * 1000;
    static constexpr qint64 kRetryLookupTimeoutMs = 6000;
    static constexpr int kMaxIvHeals = 2;
    static constexpr int kMaxRemembered = 200;

    virtual ~BackgroundDownloadManager();

    // Readies the instance once (the facility's callbacks); a second call only warns.
    QCoro::Task<> initialize();
    bool isInitialized() const { return initialized_.load(); }

    // The task id (the message id) when a task was enqueued or is live already; none when
    // the enqueue failed (the row is then failed). Only the backend's media_files URLs are
    // fetched, and no body over the largest media size.
    virtual QCoro::Task<std::optional<QString>> startMediaDownload(std::optional<qint64> epoch, bool epochKnown,
                                                                   QJsonObject encryptionMetadata, QString mediaUrl,
                                                                   QString messageId, QString messageType,
                                                                   std::optional<qint64> sizeBytes = std::nullopt,
                                                                   bool userInitiated = false);
    // startMediaDownload, then the end of the download and its decryption: true once the
    // file is in the media cache; false when the download could not start or ended failed,
    // cancelled, paused or deferred (the row holds why). Never throws.
    QCoro::Task<bool> downloadAndProcessMedia(std::optional<qint64> epoch, bool epochKnown, QJsonObject encryptionMetadata,
                                              QString mediaUrl, QString messageId, QString messageType,
                                              std::optional<qint64> sizeBytes = std::nullopt);
    // The facility's updates of a download task.
    QCoro::Task<> onDownloadProgress(TaskProgressUpdate update);
    QCoro::Task<> onDownloadStatusChanged(TaskStatusUpdate update);
    // Never throw.
    virtual QCoro::Task<> cancelDownload(QString messageId);
    virtual QCoro::Task<> retryDownload(QString messageId);
    // The group key epoch of a message that a background sync downloads.
    void recordEncryptionEpochHint(const QString& messageId, std::optional<qint64> epoch);

    // Recovery and sweeps; each logs and swallows its errors.
    virtual QCoro::Task<> restoreInProgressDownloads(AccountId account);
    virtual QCoro::Task<> recoverFalselyFailedDownloads();
    virtual QCoro::Task<> sweepOrphanedTempDownloads();
    virtual QCoro::Task<> recoverStaleDownloadRows();
    virtual QCoro::Task<> resumeDeferredAutoDownloads();

    // This thread context's instance; the installed one when set (not owned).
    static BackgroundDownloadManager& instance();
    static void install(BackgroundDownloadManager* manager);
    // The services of the floors above, for every thread context (the chat library's start).
    static void installServices(std::shared_ptr<DownloadServices> services);
    static std::shared_ptr<DownloadServices> services();

private:
    struct ProgressThrottle {
        qint64 lastWriteMs = 0;
        double lastProgress = -1.0;
    };
    struct Reenqueue {
        std::optional<qint64> epoch;
        QString mediaUrl;
        QJsonObject encryptionMetadata;
    };
    struct Completion;

    // Throws when none are installed.
    static std::shared_ptr<DownloadServices> requireServices();
    static bool isDownloadAlreadyCompleted(const Message& row);
    DownloadTask buildTask(const QString& messageId, const QString& type, const QString& url,
                           const QJsonObject& encryptionMetadata, std::optional<qint64> epoch, bool epochKnown,
                           bool requiresWiFi, int retries, bool allowPause) const;
    void writeStatus(const QString& id, DownloadStatus status, std::optional<double> progress, std::optional<QString> error,
                     bool guarded, std::optional<QString> taskId = std::nullopt);
    QCoro::Task<> onDownloadFailed(DownloadTask task, std::optional<TaskException> exception);
    QCoro::Task<> retryNow(QString messageId);

    // Completion and decryption.
    QCoro::Task<> onDownloadComplete(DownloadTask task);
    QCoro::Task<> processCompletedDownload(DownloadTask task);
    QCoro::Task<> decryptInto(std::shared_ptr<Completion> c);
    // The manager still lives and the session is the one the completion started under.
    static bool stillCurrent(const std::shared_ptr<Completion>& c);
    QCoro::Task<> handleProcessingFailure(std::shared_ptr<Completion> c, QString error, QString kind);
    QCoro::Task<std::pair<std::optional<qint64>, bool>> resolveEncryptionEpoch(QString messageId, DownloadTask task);
    QCoro::Task<bool> tryHealStaleIv(QString failedIv, QString messageId);
    QCoro::Task<> drainStaleIvSelfHeal(QString messageId);
    static void deleteTempDownloadFile(const DownloadTask& task);
    static QCoro::Task<> sendDeliveryAcknowledgment(QString messageId);
    static void remember(QHash<QString, int>& counts, QList<QString>& order, const QString& id);
    // Answers the waiters of downloadAndProcessMedia once the row's download has ended; a row
    // still downloading (a re-enqueue after a stale IV) keeps them waiting.
    void settleOutcome(const QString& messageId);

    std::atomic<bool> initialized_{false};
    QHash<QString, ProgressThrottle> progressThrottles_;
    QSet<QString> retryInFlight_;
    bool sweepRunning_ = false;
    QHash<QString, std::optional<qint64>> encryptionEpochHints_;
    QList<QString> hintOrder_;
    QHash<QString, int> staleIvHealCounts_;
    QList<QString> healOrder_;
    QHash<QString, Reenqueue> staleIvReenqueue_;
    QHash<QString, std::shared_ptr<core::Completer<bool>>> outcomes_;
    // False once the manager is gone: a task that awaited checks it before touching it.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velm::chat
