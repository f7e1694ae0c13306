#pragma once

#include "velm_chat/models/transfer_task.h"

#include <QByteArray>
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
QString taskStatusText(TaskStatus status);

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

struct TaskStatusUpdate {
    TaskKind kind = TaskKind::upload;
    TransferTask task;
    TaskStatus status = TaskStatus::enqueued;
    std::optional<int> responseStatusCode;
    QString responseBody;
    QString exception;
};

struct TaskProgressUpdate {
    TaskKind kind = TaskKind::upload;
    TransferTask task;
    double progress = 0;  // 0 to 1; negative for a task that stopped running
};

// The background transfer tasks of this thread context, on Qt Network. A body streams from
// its file; progress reaches the callbacks at most every kProgressIntervalMs (and always at
// the end of the body); failed attempts are retried with back-off on the clock. A task that
// is asked to cancel after its whole body went out waits for the answer and reports it,
// since the server may already hold the bytes. Tasks live in memory only.
class TransferFacility {
public:
    static constexpr qint64 kProgressIntervalMs = 250;
    static constexpr qint64 kRetryBaseMs = 2000;
    static constexpr qint64 kRetryMaxMs = 30000;

    TransferFacility();
    ~TransferFacility();
    TransferFacility(const TransferFacility&) = delete;
    TransferFacility& operator=(const TransferFacility&) = delete;

    static TransferFacility& instance();

    using StatusCallback = std::function<void(TaskStatusUpdate)>;
    using ProgressCallback = std::function<void(TaskProgressUpdate)>;
    void registerCallbacks(QString group, StatusCallback status, ProgressCallback progress);
    bool hasCallbacks(const QString& group) const;

    // False when refused: an id already running, no file, no header provider.
    bool enqueue(UploadTask task);
    // Whether a task of that id was there.
    bool cancelTaskWithId(const QString& taskId);
    std::vector<TransferTask> allUploadTasks(const QString& group) const;

private:
    struct Running;
    struct Attempt;
    QCoro::Task<> run(std::shared_ptr<Running> running);
    QCoro::Task<Attempt> attemptOnce(std::shared_ptr<Running> running);
    void report(const Running& running, TaskStatus status, const Attempt* attempt = nullptr);
    void reportProgress(const Running& running, double progress);

    std::unique_ptr<QNetworkAccessManager> nam_;
    std::map<QString, std::shared_ptr<Running>> tasks_;
    std::map<QString, std::pair<StatusCallback, ProgressCallback>> callbacks_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velm::chat
