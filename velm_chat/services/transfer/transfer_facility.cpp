#include "velm_chat/services/transfer/transfer_facility.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/thread_context.h"
#include "velm_chat/utils/logger.h"

#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include <qcoro/qcoronetworkreply.h>

namespace velm::chat {

QString taskStatusText(TaskStatus status) {
    switch (status) {
    case TaskStatus::enqueued: return QStringLiteral("enqueued");
    case TaskStatus::running: return QStringLiteral("running");
    case TaskStatus::complete: return QStringLiteral("complete");
    case TaskStatus::notFound: return QStringLiteral("notFound");
    case TaskStatus::failed: return QStringLiteral("failed");
    case TaskStatus::canceled: return QStringLiteral("canceled");
    case TaskStatus::waitingToRetry: return QStringLiteral("waitingToRetry");
    case TaskStatus::paused: return QStringLiteral("paused");
    }
    return QStringLiteral("unknown");
}

QString UploadTask::filePath() const {
    QString path = baseDirectory;
    if (!directory.isEmpty()) path += QLatin1Char('/') + directory;
    return path + QLatin1Char('/') + filename;
}

struct TransferFacility::Running {
    UploadTask task;
    QPointer<QNetworkReply> reply;
    bool cancelled = false;
    bool bodySent = false;
    qint64 lastProgressAt = -1;
    double lastProgress = -1;
};

struct TransferFacility::Attempt {
    bool ok = false;
    bool retryable = false;
    bool aborted = false;
    std::optional<int> status;
    QString body;
    QString error;
};

TransferFacility::TransferFacility() : nam_(std::make_unique<QNetworkAccessManager>()) {}

TransferFacility::~TransferFacility() {
    *alive_ = false;
    for (auto& [id, running] : tasks_) {
        running->cancelled = true;
        if (running->reply) running->reply->abort();
    }
}

TransferFacility& TransferFacility::instance() { return core::ThreadContext::local<TransferFacility>(); }

void TransferFacility::registerCallbacks(QString group, StatusCallback status, ProgressCallback progress) {
    callbacks_[group] = {std::move(status), std::move(progress)};
}

bool TransferFacility::hasCallbacks(const QString& group) const { return callbacks_.count(group) > 0; }

bool TransferFacility::enqueue(UploadTask task) {
    if (task.taskId.isEmpty() || !task.headers || tasks_.count(task.taskId) > 0) return false;
    if (!QFileInfo(task.filePath()).isFile()) return false;
    auto running = std::make_shared<Running>();
    running->task = std::move(task);
    tasks_[running->task.taskId] = running;
    report(*running, TaskStatus::enqueued);
    core::start(run(running), QStringLiteral("transfer task"));
    return true;
}

bool TransferFacility::cancelTaskWithId(const QString& taskId) {
    const auto it = tasks_.find(taskId);
    if (it == tasks_.end()) return false;
    Running& running = *it->second;
    running.cancelled = true;
    // Once the body is out the server may store it whatever we do: wait for its answer.
    if (running.reply && !running.bodySent) running.reply->abort();
    return true;
}

std::vector<TransferTask> TransferFacility::allUploadTasks(const QString& group) const {
    std::vector<TransferTask> tasks;
    for (const auto& [id, running] : tasks_) {
        if (running->task.group == group) tasks.push_back(TransferTask{id, running->task.metaData});
    }
    return tasks;
}

QCoro::Task<> TransferFacility::run(std::shared_ptr<Running> running) {
    auto alive = alive_;
    const QString id = running->task.taskId;
    for (int attempt = 0;; ++attempt) {
        if (running->cancelled) break;
        report(*running, TaskStatus::running);
        Attempt outcome = co_await attemptOnce(running);
        if (!*alive) co_return;
        if (outcome.ok) {
            tasks_.erase(id);
            reportProgress(*running, 1.0);
            report(*running, TaskStatus::complete, &outcome);
            co_return;
        }
        if (running->cancelled) break;
        if (!outcome.retryable || attempt >= running->task.retries) {
            tasks_.erase(id);
            reportProgress(*running, -1.0);
            report(*running, TaskStatus::failed, &outcome);
            co_return;
        }
        report(*running, TaskStatus::waitingToRetry, &outcome);
        co_await core::sleep(core::jitteredBackoffMs(attempt + 1, kRetryBaseMs, kRetryMaxMs));
        if (!*alive) co_return;
    }
    tasks_.erase(id);
    reportProgress(*running, -2.0);
    report(*running, TaskStatus::canceled);
}

QCoro::Task<TransferFacility::Attempt> TransferFacility::attemptOnce(std::shared_ptr<Running> running) {
    auto alive = alive_;
    Attempt outcome;
    TaskHeaders headers;
    try {
        headers = co_await running->task.headers();
    } catch (...) {
        outcome.error = core::currentExceptionText();
        outcome.retryable = true;
        co_return outcome;
    }
    if (!*alive || running->cancelled) co_return outcome;
    auto file = std::make_unique<QFile>(running->task.filePath());
    if (!file->open(QIODevice::ReadOnly)) {
        outcome.error = QStringLiteral("cannot read ") + running->task.filename + QStringLiteral(": ") + file->errorString();
        co_return outcome;
    }
    QNetworkRequest request(running->task.url);
    for (const auto& [name, value] : headers) request.setRawHeader(name, value);
    request.setHeader(QNetworkRequest::ContentLengthHeader, file->size());
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    headers.clear();
    running->bodySent = false;
    QPointer<QNetworkReply> reply = nam_->sendCustomRequest(request, running->task.method, file.get());
    running->reply = reply;
    Running* task = running.get();
    QObject::connect(reply.data(), &QNetworkReply::uploadProgress, reply.data(),
                     [this, task](qint64 sent, qint64 total) {
                         if (total <= 0) return;
                         if (sent >= total) task->bodySent = true;
                         reportProgress(*task, double(sent) / double(total));
                     });
    if (reply && !reply->isFinished()) co_await qCoro(reply.data()).waitForFinished();
    if (!reply) {
        outcome.error = QStringLiteral("the request was dropped");
        co_return outcome;
    }
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owned(reply.data(), [](QNetworkReply* r) { r->deleteLater(); });
    running->reply = nullptr;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && status.toInt() > 0) {
        const int code = status.toInt();
        outcome.status = code;
        outcome.body = QString::fromUtf8(reply->readAll());
        outcome.ok = code >= 200 && code < 300;
        outcome.retryable = code >= 500 || code == 408 || code == 429;
        if (!outcome.ok) outcome.error = QStringLiteral("HTTP ") + QString::number(code);
        co_return outcome;
    }
    outcome.aborted = reply->error() == QNetworkReply::OperationCanceledError;
    outcome.retryable = !outcome.aborted;
    outcome.error = reply->errorString();
    co_return outcome;
}

void TransferFacility::report(const Running& running, TaskStatus status, const Attempt* attempt) {
    const auto it = callbacks_.find(running.task.group);
    if (it == callbacks_.end() || !it->second.first) return;
    TaskStatusUpdate update;
    update.task = TransferTask{running.task.taskId, running.task.metaData};
    update.status = status;
    if (attempt) {
        update.responseStatusCode = attempt->status;
        update.responseBody = attempt->body;
        update.exception = attempt->error;
    }
    it->second.first(std::move(update));
}

void TransferFacility::reportProgress(const Running& running, double progress) {
    auto& task = const_cast<Running&>(running);
    const qint64 now = core::clock().monotonicMs();
    const bool final = progress >= 1.0 || progress < 0;
    if (!final && task.lastProgressAt >= 0 && now - task.lastProgressAt < kProgressIntervalMs) return;
    if (progress == task.lastProgress) return;
    task.lastProgressAt = now;
    task.lastProgress = progress;
    const auto it = callbacks_.find(running.task.group);
    if (it == callbacks_.end() || !it->second.second) return;
    it->second.second(TaskProgressUpdate{TaskKind::upload, TransferTask{running.task.taskId, running.task.metaData},
                                         progress});
}

}  // namespace velm::chat
