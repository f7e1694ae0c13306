#pragma once

#include "velm_chat/models/transfer_task.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

class QNetworkAccessManager;

namespace velm::chat {

enum class TaskKind { upload, download };
enum class TaskStatus { enqueued, running, complete, notFound, failed, canceled, waitingToRetry, paused };
QString taskStatusName(TaskStatus status);

using TaskHeaders = QList<QPair<QByteArray, QByteArray>>;
// Asked before every attempt, so a retry carries the credentials of its own moment; the
// facility keeps nothing of the answer beyond the request it builds.
using TaskHeaderProvider = std::function<QCoro::Task<TaskHeaders>()>;

// One file sent as the raw request body.
struct UploadTask {
    QString taskId;
    QUrl url;
    QByteArray method = "POST";
    TaskHeaderProvider headers;
    QString baseDirectory;
    QString directory;
    QString filename;
    QString metaData;
    QString group = QStringLiteral("default");
    int retries = 5;
    int priority = 5;
    QString mimeType = QStringLiteral("application/octet-stream");

    QString filePath() const;
};

// One file download. Its id is the message id; the file lands at
// baseDirectory/directory/filename, written to a ".part" file first and renamed once whole.
struct DownloadTask {
    QString taskId;
    QString url;
    QString baseDirectory;
    QString directory;
    QString filename;
    QString metaData;
    QString group = QStringLiteral("default");
    bool requiresWiFi = false;
    int retries = 0;
    bool allowPause = false;
    // A body longer than this fails the task (no retry).
    qint64 maxBytes = 0;
    // Sent with the request, for an object that needs the session's credentials.
    TaskHeaders headers;

    TransferTask transfer() const { return TransferTask{taskId, metaData}; }
    QString filePath() const;
};

// Why a task failed: fileSystem when the file could not be read or written (a full disk),
// the others for the request.
struct TaskException {
    enum class Kind { general, fileSystem, url, connection, httpResponse, tooLarge };
    Kind kind = Kind::general;
    QString description;
};

struct TaskStatusUpdate {
    TaskKind kind = TaskKind::upload;
    TransferTask task;
    TaskStatus status = TaskStatus::enqueued;
    std::optional<TaskException> exception;
    // The server's answer to an upload.
    std::optional<int> responseStatusCode;
    QString responseBody;
    // The whole task of a download, so its file and its request can be found again.
    DownloadTask download;

    static TaskStatusUpdate forDownload(DownloadTask task, TaskStatus status,
                                        std::optional<TaskException> exception = std::nullopt);
};

struct TaskProgressUpdate {
    TaskKind kind = TaskKind::upload;
    TransferTask task;
    // 0..1, or a state signal: -1 failed, -2 cancelled, -4 waiting to retry, -5 paused.
    double progress = 0;
};

// How downloads run: how long a request may go without data, and how many megabytes of
// free space a download must leave on the disk it writes to (0: no check).
struct DownloadSettings {
    qint64 requestTimeoutMs = 120000;
    qint64 availableSpaceMb = 0;
};

// A setting the facility would not take, and why.
struct RejectedSetting {
    QString setting;
    QString reason;
};

// The background transfer tasks of this thread context, uploads and downloads, on Qt Network.
// A body streams from or to its file; nothing holds it whole. Status and progress of enqueued
// tasks go to the callbacks registered for the task's group; progress goes out at most every
// kProgressIntervalMs, plus the end. Failed attempts are retried with back-off on the clock.
// Tasks live in memory only.
// Uploads: a task that is asked to cancel after its whole body went out waits for the answer
// and reports it, since the server may already hold the bytes.
// Downloads: a body goes to "<file>.part" under a byte cap and is renamed once whole;
// redirects and cookies are not followed (the only URLs are storage objects); an awaited run
// reports to its own callback. Wi-Fi: this machine cannot tell the network kind, so a task
// that requires Wi-Fi runs as any other.
class TransferFacility {
public:
    using StatusCallback = std::function<void(TaskStatusUpdate)>;
    using ProgressCallback = std::function<void(TaskProgressUpdate)>;

    static constexpr qint64 kProgressIntervalMs = 250;
    static constexpr qint64 kReadBufferBytes = 1 << 20;
    static constexpr qint64 kRetryBaseMs = 2000;
    static constexpr qint64 kRetryMaxMs = 30000;
    static constexpr qint64 kDownloadRetryMaxMs = 60000;
    static constexpr qint64 kRequestTimeoutMs = 120000;

    TransferFacility();
    virtual ~TransferFacility();
    TransferFacility(const TransferFacility&) = delete;
    TransferFacility& operator=(const TransferFacility&) = delete;

    // This thread context's facility; the installed one when set (not owned).
    static TransferFacility& instance();
    static void install(TransferFacility* facility);

    // Takes the settings it accepts and answers the ones it rejects.
    std::vector<RejectedSetting> configure(DownloadSettings settings);
    const DownloadSettings& downloadSettings() const { return settings_; }
    // The free bytes of the disk holding a folder; the system's answer unless a test sets one.
    using FreeSpace = std::function<qint64(const QString& folder)>;
    void setFreeSpace(FreeSpace freeSpace) { freeSpace_ = std::move(freeSpace); }

    void registerCallbacks(QString group, StatusCallback status, ProgressCallback progress);
    bool hasCallbacks(const QString& group) const;

    // False when refused: an id already running, no file, no header provider.
    bool enqueue(UploadTask task);
    // False when a download of that id is live already or the task cannot run.
    virtual bool enqueue(DownloadTask task);
    // Runs the download to its end; never throws for the transfer's own failures.
    virtual QCoro::Task<TaskStatusUpdate> download(DownloadTask task, std::function<void(double)> onProgress);
    // Whether a task of that id, of either kind, was there.
    virtual bool cancelTaskWithId(const QString& taskId);
    void cancelTasksWithIds(const QStringList& taskIds);

    std::vector<TransferTask> allUploadTasks(const QString& group) const;
    virtual std::optional<DownloadTask> downloadTaskForId(const QString& taskId) const;
    virtual QList<DownloadTask> allDownloadTasks() const;

private:
    struct Running;
    struct Attempt;
    struct Live;
    QNetworkAccessManager& network();
    const std::pair<StatusCallback, ProgressCallback>* callbacksFor(const QString& group) const;

    QCoro::Task<> run(std::shared_ptr<Running> running);
    QCoro::Task<Attempt> attemptOnce(std::shared_ptr<Running> running);
    void report(const Running& running, TaskStatus status, const Attempt* attempt = nullptr);
    void reportProgress(const Running& running, double progress);

    QCoro::Task<> runEnqueued(std::shared_ptr<Live> live);
    QCoro::Task<TaskStatusUpdate> runToEnd(std::shared_ptr<Live> live, std::function<void(double)> onProgress);
    QCoro::Task<std::optional<TaskException>> attempt(std::shared_ptr<Live> live,
                                                      std::function<void(double)> onProgress);

    // The failure of a download that would leave less free space than the settings keep,
    // `incoming` bytes still to come.
    std::optional<TaskException> spaceShortfall(const QString& folder, qint64 incoming) const;

    DownloadSettings settings_;
    FreeSpace freeSpace_;
    std::unique_ptr<QNetworkAccessManager> nam_;
    std::map<QString, std::shared_ptr<Running>> uploads_;
    QHash<QString, std::shared_ptr<Live>> downloads_;
    std::map<QString, std::pair<StatusCallback, ProgressCallback>> callbacks_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velm::chat
