#pragma once

#include "velm_chat/models/transfer_task.h"

#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QNetworkAccessManager;

namespace velm::chat {

// One file download of the transfer facility. Its id is the message id; the file lands at
// baseDirectory/directory/filename, written to a ".part" file first and renamed once whole.
struct DownloadTask {
    QString taskId;
    QString url;
    QString baseDirectory;
    QString directory;
    QString filename;
    QString metaData;
    bool requiresWiFi = false;
    int retries = 0;
    bool allowPause = false;
    // A body longer than this fails the task (no retry).
    qint64 maxBytes = 0;

    TransferTask transfer() const { return TransferTask{taskId, metaData}; }
};

enum class TaskStatus { enqueued, running, complete, notFound, failed, canceled, waitingToRetry, paused };
QString taskStatusName(TaskStatus status);

// Why a task failed: fileSystem when the file could not be written (a full disk), the
// others for the request.
struct TaskException {
    enum class Kind { general, fileSystem, url, connection, httpResponse, tooLarge };
    Kind kind = Kind::general;
    QString description;
};

struct TaskStatusUpdate {
    DownloadTask task;
    TaskStatus status = TaskStatus::enqueued;
    std::optional<TaskException> exception;
};

struct TaskProgressUpdate {
    DownloadTask task;
    // 0..1, or a state signal: -1 failed, -2 cancelled, -4 waiting to retry, -5 paused.
    double progress = 0.0;
};

// The download side of the transfer facility, on Qt Network, on the thread that owns it.
// A body streams to its file; nothing holds it whole. Redirects are not followed (the only
// URLs it is given are storage objects). Live tasks are kept in memory only. Status and
// progress of enqueued tasks go to the registered callbacks; an awaited run reports its
// progress to its own callback and answers its final status. Progress goes out at most
// four times a second, plus the final 1.0. Wi-Fi: this machine cannot tell the network
// kind, so a task that requires Wi-Fi runs as any other.
class TransferFacility {
public:
    using StatusCallback = std::function<void(TaskStatusUpdate)>;
    using ProgressCallback = std::function<void(TaskProgressUpdate)>;

    static constexpr qint64 kRequestTimeoutMs = 120000;
    static constexpr qint64 kProgressIntervalMs = 250;

    TransferFacility();
    virtual ~TransferFacility();
    TransferFacility(const TransferFacility&) = delete;
    TransferFacility& operator=(const TransferFacility&) = delete;

    // This thread context's facility; the installed one when set (not owned).
    static TransferFacility& instance();
    static void install(TransferFacility* facility);

    void registerCallbacks(StatusCallback status, ProgressCallback progress);

    virtual std::optional<DownloadTask> taskForId(const QString& taskId) const;
    virtual QList<DownloadTask> allTasks() const;
    // False when a task of that id is live already or the task cannot run.
    virtual bool enqueue(DownloadTask task);
    // Runs the task to its end; never throws for the transfer's own failures.
    virtual QCoro::Task<TaskStatusUpdate> download(DownloadTask task, std::function<void(double)> onProgress);
    // False when no such task is live.
    virtual bool cancelTaskWithId(const QString& taskId);
    void cancelTasksWithIds(const QStringList& taskIds);
    static QString filePath(const DownloadTask& task);

private:
    struct Live;
    QCoro::Task<> runEnqueued(std::shared_ptr<Live> live);
    QCoro::Task<TaskStatusUpdate> runToEnd(std::shared_ptr<Live> live, std::function<void(double)> onProgress);
    QCoro::Task<std::optional<TaskException>> attempt(std::shared_ptr<Live> live,
                                                      std::function<void(double)> onProgress);

    std::unique_ptr<QNetworkAccessManager> nam_;
    QHash<QString, std::shared_ptr<Live>> live_;
    StatusCallback status_;
    ProgressCallback progress_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velm::chat
