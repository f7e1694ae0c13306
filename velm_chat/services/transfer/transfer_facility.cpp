#include "velm_chat/services/transfer/transfer_facility.h"

#include "core/async.h"
#include "core/clock.h"
#include "velm_chat/utils/logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>

#include <qcoro/qcoronetworkreply.h>

#include <algorithm>

namespace velm::chat {

namespace {
thread_local TransferFacility* installedFacility = nullptr;

constexpr qint64 kRetryBaseMs = 2000;
constexpr qint64 kRetryMaxMs = 60000;

TaskException failure(TaskException::Kind kind, QString text) { return TaskException{kind, std::move(text)}; }

// Errors a second attempt may get past.
bool isRetryable(const TaskException& e) {
    return e.kind == TaskException::Kind::connection ||
           (e.kind == TaskException::Kind::httpResponse && e.description.startsWith(QLatin1Char('5')));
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

struct TransferFacility::Live {
    DownloadTask task;
    QPointer<QNetworkReply> reply;
    bool cancelled = false;
    qint64 lastProgressMs = -1;
};

TransferFacility::TransferFacility() = default;

TransferFacility::~TransferFacility() {
    *alive_ = false;
    for (const auto& live : live_) {
        live->cancelled = true;
        if (live->reply) live->reply->abort();
    }
}

TransferFacility& TransferFacility::instance() {
    if (installedFacility) return *installedFacility;
    thread_local TransferFacility facility;
    return facility;
}

void TransferFacility::install(TransferFacility* facility) { installedFacility = facility; }

void TransferFacility::registerCallbacks(StatusCallback status, ProgressCallback progress) {
    status_ = std::move(status);
    progress_ = std::move(progress);
}

std::optional<DownloadTask> TransferFacility::taskForId(const QString& taskId) const {
    const auto it = live_.constFind(taskId);
    if (it == live_.constEnd()) return std::nullopt;
    return (*it)->task;
}

QList<DownloadTask> TransferFacility::allTasks() const {
    QList<DownloadTask> tasks;
    for (const auto& live : live_) tasks.append(live->task);
    return tasks;
}

QString TransferFacility::filePath(const DownloadTask& task) {
    return QDir(QDir(task.baseDirectory).filePath(task.directory)).filePath(task.filename);
}

bool TransferFacility::enqueue(DownloadTask task) {
    if (task.taskId.isEmpty() || live_.contains(task.taskId)) return false;
    auto live = std::make_shared<Live>();
    live->task = std::move(task);
    live_.insert(live->task.taskId, live);
    core::start(runEnqueued(live), QStringLiteral("transfer task"));
    return true;
}

QCoro::Task<TaskStatusUpdate> TransferFacility::download(DownloadTask task, std::function<void(double)> onProgress) {
    if (task.taskId.isEmpty() || live_.contains(task.taskId)) {
        co_return TaskStatusUpdate{task, TaskStatus::failed,
                                   failure(TaskException::Kind::general, QStringLiteral("a task of this id is live"))};
    }
    auto live = std::make_shared<Live>();
    live->task = std::move(task);
    live_.insert(live->task.taskId, live);
    auto running = runToEnd(live, std::move(onProgress));
    TaskStatusUpdate final = co_await std::move(running);
    co_return final;
}

bool TransferFacility::cancelTaskWithId(const QString& taskId) {
    const auto it = live_.constFind(taskId);
    if (it == live_.constEnd()) return false;
    (*it)->cancelled = true;
    if ((*it)->reply) (*it)->reply->abort();
    return true;
}

void TransferFacility::cancelTasksWithIds(const QStringList& taskIds) {
    for (const QString& id : taskIds) cancelTaskWithId(id);
}

QCoro::Task<> TransferFacility::runEnqueued(std::shared_ptr<Live> live) {
    std::shared_ptr<bool> alive = alive_;
    std::function<void(double)> onProgress = [this, alive, live](double p) {
        if (*alive && progress_) progress_(TaskProgressUpdate{live->task, p});
    };
    if (status_) status_(TaskStatusUpdate{live->task, TaskStatus::running, std::nullopt});
    auto running = runToEnd(live, onProgress);
    const TaskStatusUpdate final = co_await std::move(running);
    if (!*alive) co_return;
    if (final.status == TaskStatus::complete && progress_) progress_(TaskProgressUpdate{live->task, 1.0});
    if (final.status == TaskStatus::canceled && progress_) progress_(TaskProgressUpdate{live->task, -2.0});
    if (status_) status_(final);
}

QCoro::Task<TaskStatusUpdate> TransferFacility::runToEnd(std::shared_ptr<Live> live,
                                                         std::function<void(double)> onProgress) {
    std::shared_ptr<bool> alive = alive_;
    std::optional<TaskException> last;
    for (int attemptNo = 0;; ++attemptNo) {
        auto attempting = attempt(live, onProgress);
        last = co_await std::move(attempting);
        if (!*alive) co_return TaskStatusUpdate{live->task, TaskStatus::canceled, std::nullopt};
        if (!last || live->cancelled || !isRetryable(*last) || attemptNo >= live->task.retries) break;
        Logger::warning(QStringLiteral("Transfer ") + live->task.taskId + QStringLiteral(" attempt ") +
                        QString::number(attemptNo + 1) + QStringLiteral(" failed: ") + last->description);
        onProgress(-4.0);
        co_await core::sleep(core::jitteredBackoffMs(attemptNo, kRetryBaseMs, kRetryMaxMs));
        if (!*alive) co_return TaskStatusUpdate{live->task, TaskStatus::canceled, std::nullopt};
        if (live->cancelled) break;
    }
    live_.remove(live->task.taskId);
    if (live->cancelled) co_return TaskStatusUpdate{live->task, TaskStatus::canceled, std::nullopt};
    if (last) co_return TaskStatusUpdate{live->task, TaskStatus::failed, last};
    co_return TaskStatusUpdate{live->task, TaskStatus::complete, std::nullopt};
}

QCoro::Task<std::optional<TaskException>> TransferFacility::attempt(std::shared_ptr<Live> live,
                                                                    std::function<void(double)> onProgress) {
    const DownloadTask& task = live->task;
    const QUrl url(task.url, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != u"http" && scheme != u"https")) {
        co_return failure(TaskException::Kind::url, QStringLiteral("not an http(s) URL"));
    }
    const QString target = filePath(task);
    const QString part = target + QStringLiteral(".part");
    if (!QDir().mkpath(QFileInfo(target).path())) {
        co_return failure(TaskException::Kind::fileSystem, QStringLiteral("cannot create ") + QFileInfo(target).path());
    }
    auto file = std::make_shared<QFile>(part);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        co_return failure(TaskException::Kind::fileSystem, file->errorString());
    }

    if (!nam_) nam_ = std::make_unique<QNetworkAccessManager>();
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    QPointer<QNetworkReply> reply = nam_->get(request);
    live->reply = reply;
    if (live->cancelled) reply->abort();

    auto problem = std::make_shared<std::optional<TaskException>>();
    auto received = std::make_shared<qint64>(0);
    auto idle = std::make_shared<core::TimerHandle>();
    auto restartIdle = [reply, problem, idle] {
        *idle = core::clock().singleShot(kRequestTimeoutMs, [reply, problem] {
            if (!*problem) *problem = failure(TaskException::Kind::connection, QStringLiteral("no data for 120 s"));
            if (reply) reply->abort();
        });
    };
    restartIdle();
    const qint64 cap = task.maxBytes;
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, problem, cap] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (cap > 0 && length.isValid() && length.toLongLong() > cap) {
            *problem = failure(TaskException::Kind::tooLarge, QStringLiteral("the body is larger than the media limit"));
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
