#include "velm_chat/services/transfer/transfer_facility.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/thread_context.h"
#include "platform/private_files.h"
#include "velm_chat/services/transfer/received_media_files.h"
#include "velm_chat/utils/logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStorageInfo>
#include <QUrl>

#include <qcoro/qcoronetworkreply.h>

#include <algorithm>

namespace velm::chat {

namespace {
thread_local TransferFacility* installedFacility = nullptr;

TaskException failure(TaskException::Kind kind, QString text) { return TaskException{kind, std::move(text)}; }

// Download errors a second attempt may get past.
bool isRetryable(const TaskException& e) {
    return e.kind == TaskException::Kind::connection ||
           (e.kind == TaskException::Kind::httpResponse && e.description.startsWith(QLatin1Char('5')));
}

// A download writes only where its fixed folder and name say: one plain step each.
bool writesInsideItsFolder(const DownloadTask& task) {
    return received_media_files::isPlainName(task.filename) &&
           (task.directory.isEmpty() || received_media_files::isPlainName(task.directory));
}

QString joinFilePath(const QString& base, const QString& directory, const QString& filename) {
    QString path = base;
    if (!directory.isEmpty()) path += QLatin1Char('/') + directory;
    return path + QLatin1Char('/') + filename;
}
}  // namespace

QString taskStatusName(TaskStatus status) {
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

QString UploadTask::filePath() const { return joinFilePath(baseDirectory, directory, filename); }

QString DownloadTask::filePath() const { return joinFilePath(baseDirectory, directory, filename); }

TaskStatusUpdate TaskStatusUpdate::forDownload(DownloadTask task, TaskStatus status,
                                               std::optional<TaskException> exception) {
    TaskStatusUpdate update;
    update.kind = TaskKind::download;
    update.task = task.transfer();
    update.status = status;
    update.exception = std::move(exception);
    update.download = std::move(task);
    return update;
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
    std::optional<TaskException> error;
};

struct TransferFacility::Live {
    DownloadTask task;
    QPointer<QNetworkReply> reply;
    bool cancelled = false;
    qint64 lastProgressMs = -1;
};

TransferFacility::TransferFacility() = default;

TransferFacility::~TransferFacility() {
    *alive_ = false;
    for (auto& [id, running] : uploads_) {
        running->cancelled = true;
        if (running->reply) running->reply->abort();
    }
    for (const auto& live : downloads_) {
        live->cancelled = true;
        if (live->reply) live->reply->abort();
    }
}

TransferFacility& TransferFacility::instance() {
    if (installedFacility) return *installedFacility;
    return core::ThreadContext::local<TransferFacility>();
}

void TransferFacility::install(TransferFacility* facility) { installedFacility = facility; }

QNetworkAccessManager& TransferFacility::network() {
    if (!nam_) nam_ = std::make_unique<QNetworkAccessManager>();
    return *nam_;
}

std::vector<RejectedSetting> TransferFacility::configure(DownloadSettings settings) {
    std::vector<RejectedSetting> rejected;
    if (settings.requestTimeoutMs > 0) settings_.requestTimeoutMs = settings.requestTimeoutMs;
    else rejected.push_back({QStringLiteral("requestTimeout"), QStringLiteral("must be longer than zero")});
    if (settings.availableSpaceMb >= 0) settings_.availableSpaceMb = settings.availableSpaceMb;
    else rejected.push_back({QStringLiteral("checkAvailableSpace"), QStringLiteral("must not be negative")});
    return rejected;
}

std::optional<TaskException> TransferFacility::spaceShortfall(const QString& folder, qint64 incoming) const {
    if (settings_.availableSpaceMb <= 0) return std::nullopt;
    const qint64 free = freeSpace_ ? freeSpace_(folder) : QStorageInfo(folder).bytesAvailable();
    // A disk whose free space the system cannot tell is not held up.
    if (free < 0) return std::nullopt;
    const qint64 keep = settings_.availableSpaceMb * 1024 * 1024;
    if (free - std::max<qint64>(incoming, 0) >= keep) return std::nullopt;
    return failure(TaskException::Kind::fileSystem,
                   QStringLiteral("not enough free space: ") + QString::number(free / (1024 * 1024)) +
                       QStringLiteral(" MB free, ") + QString::number(settings_.availableSpaceMb) +
                       QStringLiteral(" MB to keep"));
}

void TransferFacility::registerCallbacks(QString group, StatusCallback status, ProgressCallback progress) {
    callbacks_[group] = {std::move(status), std::move(progress)};
}

bool TransferFacility::hasCallbacks(const QString& group) const { return callbacks_.count(group) > 0; }

const std::pair<TransferFacility::StatusCallback, TransferFacility::ProgressCallback>* TransferFacility::callbacksFor(
    const QString& group) const {
    const auto it = callbacks_.find(group);
    return it == callbacks_.end() ? nullptr : &it->second;
}

bool TransferFacility::cancelTaskWithId(const QString& taskId) {
    bool found = false;
    if (const auto it = uploads_.find(taskId); it != uploads_.end()) {
        Running& running = *it->second;
        running.cancelled = true;
        // Once the body is out the server may store it whatever we do: wait for its answer.
        if (running.reply && !running.bodySent) running.reply->abort();
        found = true;
    }
    if (const auto it = downloads_.constFind(taskId); it != downloads_.constEnd()) {
        (*it)->cancelled = true;
        if ((*it)->reply) (*it)->reply->abort();
        found = true;
    }
    return found;
}

void TransferFacility::cancelTasksWithIds(const QStringList& taskIds) {
    for (const QString& id : taskIds) cancelTaskWithId(id);
}

// ---- uploads

bool TransferFacility::enqueue(UploadTask task) {
    if (task.taskId.isEmpty() || !task.headers || uploads_.count(task.taskId) > 0) return false;
    if (!QFileInfo(task.filePath()).isFile()) return false;
    auto running = std::make_shared<Running>();
    running->task = std::move(task);
    uploads_[running->task.taskId] = running;
    report(*running, TaskStatus::enqueued);
    core::start(run(running), QStringLiteral("transfer task"));
    return true;
}

std::vector<TransferTask> TransferFacility::allUploadTasks(const QString& group) const {
    std::vector<TransferTask> tasks;
    for (const auto& [id, running] : uploads_) {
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
            uploads_.erase(id);
            reportProgress(*running, 1.0);
            report(*running, TaskStatus::complete, &outcome);
            co_return;
        }
        if (running->cancelled) break;
        if (!outcome.retryable || attempt >= running->task.retries) {
            uploads_.erase(id);
            reportProgress(*running, -1.0);
            report(*running, TaskStatus::failed, &outcome);
            co_return;
        }
        report(*running, TaskStatus::waitingToRetry, &outcome);
        co_await core::sleep(core::jitteredBackoffMs(attempt + 1, kRetryBaseMs, kRetryMaxMs));
        if (!*alive) co_return;
    }
    uploads_.erase(id);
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
        outcome.error = TaskException{TaskException::Kind::general, core::currentExceptionText()};
        outcome.retryable = true;
        co_return outcome;
    }
    if (!*alive || running->cancelled) co_return outcome;
    auto file = std::make_unique<QFile>(running->task.filePath());
    if (!file->open(QIODevice::ReadOnly)) {
        outcome.error = TaskException{TaskException::Kind::fileSystem, QStringLiteral("cannot read ") +
                                                                           running->task.filename + QStringLiteral(": ") +
                                                                           file->errorString()};
        co_return outcome;
    }
    QNetworkRequest request(running->task.url);
    for (const auto& [name, value] : headers) request.setRawHeader(name, value);
    request.setHeader(QNetworkRequest::ContentLengthHeader, file->size());
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    headers.clear();
    running->bodySent = false;
    QPointer<QNetworkReply> reply = network().sendCustomRequest(request, running->task.method, file.get());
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
        outcome.error = TaskException{TaskException::Kind::general, QStringLiteral("the request was dropped")};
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
        if (!outcome.ok) outcome.error = TaskException{TaskException::Kind::httpResponse, QStringLiteral("HTTP ") + QString::number(code)};
        co_return outcome;
    }
    outcome.aborted = reply->error() == QNetworkReply::OperationCanceledError;
    outcome.retryable = !outcome.aborted;
    outcome.error = TaskException{TaskException::Kind::connection, reply->errorString()};
    co_return outcome;
}

void TransferFacility::report(const Running& running, TaskStatus status, const Attempt* attempt) {
    const auto* callbacks = callbacksFor(running.task.group);
    if (!callbacks || !callbacks->first) return;
    TaskStatusUpdate update;
    update.kind = TaskKind::upload;
    update.task = TransferTask{running.task.taskId, running.task.metaData};
    update.status = status;
    if (attempt) {
        update.responseStatusCode = attempt->status;
        update.responseBody = attempt->body;
        update.exception = attempt->error;
    }
    callbacks->first(std::move(update));
}

void TransferFacility::reportProgress(const Running& running, double progress) {
    auto& task = const_cast<Running&>(running);
    const qint64 now = core::clock().monotonicMs();
    const bool final = progress >= 1.0 || progress < 0;
    if (!final && task.lastProgressAt >= 0 && now - task.lastProgressAt < kProgressIntervalMs) return;
    if (progress == task.lastProgress) return;
    task.lastProgressAt = now;
    task.lastProgress = progress;
    const auto* callbacks = callbacksFor(running.task.group);
    if (!callbacks || !callbacks->second) return;
    callbacks->second(TaskProgressUpdate{TaskKind::upload, TransferTask{running.task.taskId, running.task.metaData},
                                         progress});
}

// ---- downloads

std::optional<DownloadTask> TransferFacility::downloadTaskForId(const QString& taskId) const {
    const auto it = downloads_.constFind(taskId);
    if (it == downloads_.constEnd()) return std::nullopt;
    return (*it)->task;
}

QList<DownloadTask> TransferFacility::allDownloadTasks() const {
    QList<DownloadTask> tasks;
    for (const auto& live : downloads_) tasks.append(live->task);
    return tasks;
}

bool TransferFacility::enqueue(DownloadTask task) {
    if (task.taskId.isEmpty() || downloads_.contains(task.taskId) || !writesInsideItsFolder(task)) return false;
    auto live = std::make_shared<Live>();
    live->task = std::move(task);
    downloads_.insert(live->task.taskId, live);
    core::start(runEnqueued(live), QStringLiteral("transfer task"));
    return true;
}

QCoro::Task<TaskStatusUpdate> TransferFacility::download(DownloadTask task, std::function<void(double)> onProgress) {
    if (!writesInsideItsFolder(task)) {
        co_return TaskStatusUpdate::forDownload(
            task, TaskStatus::failed, failure(TaskException::Kind::general, QStringLiteral("an unsafe file name")));
    }
    if (task.taskId.isEmpty() || downloads_.contains(task.taskId)) {
        co_return TaskStatusUpdate::forDownload(
            task, TaskStatus::failed, failure(TaskException::Kind::general, QStringLiteral("a task of this id is live")));
    }
    auto live = std::make_shared<Live>();
    live->task = std::move(task);
    downloads_.insert(live->task.taskId, live);
    auto running = runToEnd(live, std::move(onProgress));
    TaskStatusUpdate final = co_await std::move(running);
    co_return final;
}

QCoro::Task<> TransferFacility::runEnqueued(std::shared_ptr<Live> live) {
    std::shared_ptr<bool> alive = alive_;
    auto progress = [this, live](double p) {
        const auto* callbacks = callbacksFor(live->task.group);
        if (callbacks && callbacks->second) callbacks->second(TaskProgressUpdate{TaskKind::download, live->task.transfer(), p});
    };
    auto status = [this, live](TaskStatusUpdate update) {
        const auto* callbacks = callbacksFor(live->task.group);
        if (callbacks && callbacks->first) callbacks->first(std::move(update));
    };
    std::function<void(double)> onProgress = [alive, progress](double p) {
        if (*alive) progress(p);
    };
    status(TaskStatusUpdate::forDownload(live->task, TaskStatus::running));
    auto running = runToEnd(live, onProgress);
    const TaskStatusUpdate final = co_await std::move(running);
    if (!*alive) co_return;
    if (final.status == TaskStatus::complete) progress(1.0);
    if (final.status == TaskStatus::canceled) progress(-2.0);
    status(final);
}

QCoro::Task<TaskStatusUpdate> TransferFacility::runToEnd(std::shared_ptr<Live> live,
                                                         std::function<void(double)> onProgress) {
    std::shared_ptr<bool> alive = alive_;
    std::optional<TaskException> last;
    for (int attemptNo = 0;; ++attemptNo) {
        auto attempting = attempt(live, onProgress);
        last = co_await std::move(attempting);
        if (!*alive) co_return TaskStatusUpdate::forDownload(live->task, TaskStatus::canceled);
        if (!last || live->cancelled || !isRetryable(*last) || attemptNo >= live->task.retries) break;
        Logger::warning(QStringLiteral("Transfer ") + live->task.taskId + QStringLiteral(" attempt ") +
                        QString::number(attemptNo + 1) + QStringLiteral(" failed: ") + last->description);
        onProgress(-4.0);
        co_await core::sleep(core::jitteredBackoffMs(attemptNo, kRetryBaseMs, kDownloadRetryMaxMs));
        if (!*alive) co_return TaskStatusUpdate::forDownload(live->task, TaskStatus::canceled);
        if (live->cancelled) break;
    }
    downloads_.remove(live->task.taskId);
    if (live->cancelled) co_return TaskStatusUpdate::forDownload(live->task, TaskStatus::canceled);
    if (last) co_return TaskStatusUpdate::forDownload(live->task, TaskStatus::failed, last);
    co_return TaskStatusUpdate::forDownload(live->task, TaskStatus::complete);
}

QCoro::Task<std::optional<TaskException>> TransferFacility::attempt(std::shared_ptr<Live> live,
                                                                    std::function<void(double)> onProgress) {
    const DownloadTask& task = live->task;
    const QUrl url(task.url, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != u"http" && scheme != u"https")) {
        co_return failure(TaskException::Kind::url, QStringLiteral("not an http(s) URL"));
    }
    const QString target = task.filePath();
    const QString part = target + QStringLiteral(".part");
    const QString folder = QFileInfo(target).path();
    if (!platform::ensurePrivateFolder(folder)) {
        co_return failure(TaskException::Kind::fileSystem, QStringLiteral("cannot create ") + folder);
    }
    if (std::optional<TaskException> full = spaceShortfall(folder, 0)) co_return *full;
    // Made 0600 before the first byte: the rename keeps the mode, and the file is the account's alone.
    if (!platform::ensurePrivateFile(part)) {
        co_return failure(TaskException::Kind::fileSystem, QStringLiteral("cannot create ") + part);
    }
    auto file = std::make_shared<QFile>(part);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        co_return failure(TaskException::Kind::fileSystem, file->errorString());
    }

    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    for (const auto& [name, value] : task.headers) request.setRawHeader(name, value);
    QPointer<QNetworkReply> reply = network().get(request);
    // Qt's network thread would otherwise read a fast sender's body into memory ahead of the
    // file writes; a bounded buffer makes it wait for them.
    reply->setReadBufferSize(kReadBufferBytes);
    live->reply = reply;
    if (live->cancelled) reply->abort();

    auto problem = std::make_shared<std::optional<TaskException>>();
    auto received = std::make_shared<qint64>(0);
    auto idle = std::make_shared<core::TimerHandle>();
    const qint64 timeoutMs = settings_.requestTimeoutMs;
    auto restartIdle = [reply, problem, idle, timeoutMs] {
        *idle = core::clock().singleShot(timeoutMs, [reply, problem] {
            if (!*problem) *problem = failure(TaskException::Kind::connection, QStringLiteral("no data for 120 s"));
            if (reply) reply->abort();
        });
    };
    restartIdle();
    const qint64 cap = task.maxBytes;
    // The body's announced length must leave the disk its free space, before a byte lands.
    std::function<std::optional<TaskException>(qint64)> roomFor = [this, folder, alive = std::weak_ptr<bool>(alive_)](
                                                                      qint64 incoming) -> std::optional<TaskException> {
        if (alive.expired()) return std::nullopt;
        return spaceShortfall(folder, incoming);
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, problem, cap, roomFor] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (cap > 0 && length.isValid() && length.toLongLong() > cap) {
            *problem = failure(TaskException::Kind::tooLarge, QStringLiteral("the body is larger than the media limit"));
            reply->abort();
            return;
        }
        if (!length.isValid() || *problem) return;
        if (std::optional<TaskException> full = roomFor(length.toLongLong())) {
            *problem = std::move(full);
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, file, problem, received, cap, restartIdle] {
        if (*problem) return;
        restartIdle();
        const QByteArray chunk = reply->readAll();
        *received += chunk.size();
        if (cap > 0 && *received > cap) {
            *problem = failure(TaskException::Kind::tooLarge, QStringLiteral("the body is larger than the media limit"));
            reply->abort();
            return;
        }
        if (file->write(chunk) != chunk.size()) {
            *problem = failure(TaskException::Kind::fileSystem, file->errorString());
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                     [live, onProgress](qint64 got, qint64 total) {
                         if (total <= 0 || got >= total) return;
                         const qint64 now = core::clock().monotonicMs();
                         if (live->lastProgressMs >= 0 && now - live->lastProgressMs < kProgressIntervalMs) return;
                         live->lastProgressMs = now;
                         onProgress(double(got) / double(total));
                     });

    if (reply && !reply->isFinished()) co_await qCoro(reply.data()).waitForFinished();
    idle->cancel();
    live->reply = nullptr;
    std::optional<TaskException> outcome = *problem;
    if (reply) {
        std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owned(reply.data(),
                                                                      [](QNetworkReply* r) { r->deleteLater(); });
        if (!outcome && !live->cancelled) {
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            if (status > 0 && status != 200) {
                outcome = failure(TaskException::Kind::httpResponse, QString::number(status));
            } else if (reply->error() != QNetworkReply::NoError) {
                outcome = failure(TaskException::Kind::connection, reply->errorString());
            } else {
                const QByteArray rest = reply->readAll();
                *received += rest.size();
                if (cap > 0 && *received > cap) {
                    outcome = failure(TaskException::Kind::tooLarge, QStringLiteral("the body is larger than the media limit"));
                } else if (file->write(rest) != rest.size() || !file->flush()) {
                    outcome = failure(TaskException::Kind::fileSystem, file->errorString());
                }
            }
        }
    } else if (!outcome) {
        outcome = failure(TaskException::Kind::general, QStringLiteral("the request was dropped"));
    }
    file->close();
    if (outcome || live->cancelled) {
        QFile::remove(part);
        co_return outcome;
    }
    QFile::remove(target);
    if (!QFile::rename(part, target)) {
        QFile::remove(part);
        co_return failure(TaskException::Kind::fileSystem, QStringLiteral("cannot move the download into place"));
    }
    co_return std::nullopt;
}

}  // namespace velm::chat
