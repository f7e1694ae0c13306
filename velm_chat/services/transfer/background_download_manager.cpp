/*
 * Fetches message media through the transfer facility into a shared temporary folder and mirrors
 * the state of those transfers in the message rows, by way of the installed DownloadServices. The
 * message id doubles as the task id, which is how an update, a cancel and a live-task lookup find
 * the same download. A start marks the row, enqueues the task and returns; the facility's later
 * updates move the row on and, at the end, answer whoever awaits the outcome. The retry, restore
 * and sweep passes compare rows, live tasks and files on disk and settle what disagrees. Until the
 * services are installed, work that needs a row throws or returns early.
 */
#include "velm_chat/services/transfer/background_download_manager.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/date_time.h"
#include "platform/private_files.h"
#include "velm_chat/database/account_id.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/database/filter.h"
#include "velm_chat/database/task_owner.h"
#include "velm_chat/services/transfer/download_services.h"
#include "velm_chat/services/transfer/media_auto_download_prefs.h"
#include "velm_chat/services/transfer/media_download_source.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_chat/services/transfer/received_media_files.h"
#include "velm_chat/services/transfer/temp_file_owners.h"
#include "velm_chat/utils/logger.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

namespace velm::chat {

namespace {
// One pointer per thread and not owned: install() is seen only on the thread that called it, and
// the caller keeps the manager alive until it installs another or null.
thread_local BackgroundDownloadManager* installed = nullptr;

constexpr qint64 kDownloadRequestTimeoutMs = 120000;
constexpr qint64 kKeepFreeMb = 50;

// Unlike the manager pointer, the services slot is one for the whole process, so its reads and
// writes go through this mutex.
std::mutex servicesMutex;
// A static inside the function is built at first use, so the slot is ready however early it is
// asked for. It hands out a bare reference: hold servicesMutex while using it.
std::shared_ptr<DownloadServices>& servicesSlot() {
    static std::shared_ptr<DownloadServices> slot;
    return slot;
}

// The folder is where buildTask sends files and where the sweep looks for leftovers. The prefix
// and suffix have to agree with what tempFileName gives, or the sweep would pass those files over.
const QString kTempFolder = QStringLiteral("temp_downloads");
const QString kTempPrefix = QStringLiteral("encrypted_");
const QString kTempSuffix = QStringLiteral(".enc");
constexpr qint64 kOrphanAgeMinutes = 5;

bool isWebAddress(const QString& path) {
    return path.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
           path.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
}

// The message id of "encrypted_<type>_<message id>.enc"; empty when there is none.
QString messageIdOfTempFile(const QString& name) {
    // The search starts after the prefix, so its own underscore is not taken for the cut. In
    // "encrypted_image_abc.enc" the underscore at index 15 is found, and the 23 - 15 - 1 - 4 = 3
    // characters after it are "abc". The first underscore cuts, so an id may contain more of them
    // but a type may not.
    const qsizetype cut = name.indexOf(QLatin1Char('_'), kTempPrefix.size());
    if (cut < 0) return {};
    return name.mid(cut + 1, name.size() - cut - 1 - kTempSuffix.size());
}

bool isOldEnough(const QFileInfo& file) {
    const QDateTime modified = file.lastModified();
    // A file whose time can't be read counts as old, so it can't stay in the folder forever on
    // that account.
    if (!modified.isValid()) return true;
    const qint64 ageMs = core::clock().nowMs() - modified.toMSecsSinceEpoch();
    // Whole minutes, rounded down: 299,999 ms gives 4 and the file stays, 300,000 ms gives 5 and
    // it may go. A time in the future gives no positive age, so that file stays too.
    return ageMs / 60000 >= kOrphanAgeMinutes;
}

// Turns a throw from the resolver into an empty string. The callers that touch the disk await
// MediaPathResolver::ensureInitialized() first, and the temp sweep stops on an empty answer.
QString supportFolder() {
    try {
        return MediaPathResolver::documentsPath();
    } catch (...) {
        return {};
    }
}

// The row's iv and auth tag, each only when set.
QJsonObject metadataOfRow(const Message& row) {
    QJsonObject map;
    if (row.iv && !row.iv->isEmpty()) map.insert(QStringLiteral("iv"), *row.iv);
    if (row.authTag && !row.authTag->isEmpty()) map.insert(QStringLiteral("authTag"), *row.authTag);
    return map;
}

// A row whose download was ever started: a start time or a task.
bool hasStarted(const Message& row) { return row.downloadStartedAt.has_value() || row.downloadTaskId.has_value(); }

// False once the session a piece of work began under is destroyed or no longer current, and also
// when there was none to begin with. The weak pointer lets work that is waiting on the network ask
// this without keeping an old session alive.
bool sameSession(const std::weak_ptr<ChatSession>& started) {
    const std::shared_ptr<ChatSession> held = started.lock();
    return held && held->isCurrent();
}
}  // namespace

// The fallback manager is built only when nothing is installed, one per thread, and lives until
// that thread ends.
BackgroundDownloadManager& BackgroundDownloadManager::instance() {
    if (installed) return *installed;
    thread_local BackgroundDownloadManager defaults;
    return defaults;
}

// Coroutines such as downloadAndProcessMedia hold their own copy of the alive flag and read it
// after an await before they touch a member, so it has to turn false before any waiter is resumed.
BackgroundDownloadManager::~BackgroundDownloadManager() {
    *alive_ = false;
    // A waiter resumes with its own copy: nothing of the manager is touched after this.
    const auto outcomes = std::exchange(outcomes_, {});
    // The map was emptied into a local first, so a waiter that runs at once can't change the list
    // being walked.
    for (const auto& outcome : outcomes) outcome->complete(false);
}

void BackgroundDownloadManager::install(BackgroundDownloadManager* manager) { installed = manager; }

void BackgroundDownloadManager::installServices(std::shared_ptr<DownloadServices> services) {
    std::lock_guard lock(servicesMutex);
    servicesSlot() = std::move(services);
}

// Returns a shared copy, so a caller goes on with the services it got even if others are installed
// meanwhile.
std::shared_ptr<DownloadServices> BackgroundDownloadManager::services() {
    std::lock_guard lock(servicesMutex);
    return servicesSlot();
}

// For work that can't go on without the services. The stale-row and deferred-download passes ask
// services() first and return quietly instead.
std::shared_ptr<DownloadServices> BackgroundDownloadManager::requireServices() {
    std::shared_ptr<DownloadServices> s = services();
    if (!s) throw std::runtime_error("the download services are not installed");
    return s;
}

QCoro::Task<> BackgroundDownloadManager::initialize() {
    if (initialized_) {
        Logger::warning(QStringLiteral("BackgroundDownloadManager already initialized"));
        co_return;
    }
    Logger::info(QStringLiteral("Initializing BackgroundDownloadManager..."));
    // The facility's updates of download tasks reach this instance through the transfer
    // callbacks (background_callbacks). A download that would leave the disk with less than
    // 50 MB free fails as a full disk, before its first byte.
    try {
        const std::vector<RejectedSetting> rejected =
            TransferFacility::instance().configure(DownloadSettings{kDownloadRequestTimeoutMs, kKeepFreeMb});
        // A rejected setting is only logged and initialization still counts as done; only a throw
        // from configure() fails it.
        for (const RejectedSetting& r : rejected) {
            Logger::error(QStringLiteral("BackgroundDownloadManager: downloader config REJECTED — ") + r.setting +
                          QStringLiteral(" → ") + r.reason);
        }
    } catch (...) {
        Logger::error(QStringLiteral("Failed to initialize BackgroundDownloadManager: ") + core::currentExceptionText());
        throw;
    }
    // Set only after configure() has returned, so a call that threw can be made again, while a
    // second call after success just logs.
    initialized_ = true;
    Logger::info(QStringLiteral("BackgroundDownloadManager initialized"));
}

// Either sign is enough: the status, or a media path that is no longer a web address and so names
// a local file. A row marked failed that has a local path therefore counts as completed; a row
// with no path goes by its status alone.
bool BackgroundDownloadManager::isDownloadAlreadyCompleted(const Message& row) {
    if (row.downloadStatus.value_or(QString()) == u"completed") return true;
    const QString path = row.mediaPath.value_or(QString());
    return !path.isEmpty() && !path.startsWith(QLatin1String("http"));
}

void BackgroundDownloadManager::writeStatus(const QString& id, DownloadStatus status, std::optional<double> progress,
                                            std::optional<QString> error, bool guarded, std::optional<QString> taskId) {
    // The task id comes before the error here, the reverse of this method's own parameters. Both
    // are optional strings, so a swap would still compile and put the error text in the task id.
    requireServices()->updateDownloadStatus(id, status, progress, std::move(taskId), std::move(error), guarded);
}

// Throws when there is no session or when the type has no temp file name; startMediaDownload
// catches both and marks the row failed.
DownloadTask BackgroundDownloadManager::buildTask(const QString& messageId, const QString& type, const QString& url,
                                                  const QJsonObject& encryptionMetadata, std::optional<qint64> epoch,
                                                  bool epochKnown, bool requiresWiFi, int retries,
                                                  bool allowPause) const {
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    if (!session) throw NoChatSession::instance();
    DownloadTask task;
    // Using the message id as task id lets updates, cancels and duplicate checks find the row with
    // no table between them.
    task.taskId = messageId;
    task.url = url;
    task.baseDirectory = supportFolder();
    task.directory = kTempFolder;
    const std::optional<QString> name = received_media_files::tempFileName(type, messageId);
    if (!name) throw std::runtime_error(("Unsupported message type: " + type).toStdString());
    task.filename = *name;
    // The task carries the account, the encryption data and the epoch with it, since its end may
    // come when another account is current. restoreInProgressDownloads reads the owner back
    // through TaskOwner to tell its own tasks from another account's.
    task.metaData = TaskOwner::encodeDownloadMetaData(encryptionMetadata, session->account(), epoch, epochKnown);
    task.requiresWiFi = requiresWiFi;
    task.retries = retries;
    task.allowPause = allowPause;
    // Caps the body at the largest encrypted size the download source allows, whatever size the
    // message claimed.
    task.maxBytes = media_download_source::largestEncryptedBodyBytes();
    return task;
}

// Answers the message id when a task is live or was enqueued, and nothing when the start was
// refused or failed, in which case the row has been marked failed with a text.
QCoro::Task<std::optional<QString>> BackgroundDownloadManager::startMediaDownload(
    std::optional<qint64> epoch, bool epochKnown, QJsonObject encryptionMetadata, QString mediaUrl, QString messageId,
    QString messageType, std::optional<qint64> sizeBytes, bool userInitiated) {
    TransferFacility& facility = TransferFacility::instance();
    try {
        // A second start for the same message joins the live task, and the row is left as it is.
        // If the lookup itself throws, the start goes on, since a failed check is no proof that a
        // task exists.
        if (facility.downloadTaskForId(messageId)) {
            Logger::info(QStringLiteral("startMediaDownload: task already live for ") + messageId +
                         QStringLiteral(" — returning existing task, not enqueuing a duplicate"));
            co_return messageId;
        }
    } catch (...) {
        Logger::warning(QStringLiteral("startMediaDownload: live-task lookup failed for ") + messageId + QStringLiteral(": ") +
                        core::currentExceptionText());
    }
    std::optional<QString> failure;
    try {
        co_await MediaPathResolver::ensureInitialized();
        // The sender wrote the URL: only this backend's media objects are fetched.
        if (!media_download_source::isMediaStorageUrl(mediaUrl, requireServices()->backendUrl())) {
            Logger::warning(QStringLiteral("Refusing download of ") + messageId +
                            QStringLiteral(": the media URL is not a media_files object of this backend"));
            writeStatus(messageId, DownloadStatus::failed, 0.0, QStringLiteral("Download failed"), true);
            co_return std::nullopt;
        }
        // The folder must exist, and be private, before the facility is given a task that writes
        // into it.
        platform::ensurePrivateFolder(QDir(supportFolder()).filePath(kTempFolder));
        // The Wi-Fi rule holds for automatic downloads only; one the user asked for runs on any
        // network. The size is used for nothing else in this method.
        const bool requiresWiFi =
            !userInitiated && MediaAutoDownloadPrefs::requiresWifiForAutoDownloadTaskForType(messageType, sizeBytes);
        DownloadTask task = buildTask(messageId, messageType, mediaUrl, encryptionMetadata, epoch, epochKnown,
                                      requiresWiFi, kStartRetries, true);
        // Written before the task is enqueued, so this write can't land on top of a status the new
        // task has already reported. If the enqueue is refused, the failed status below replaces
        // it.
        writeStatus(messageId, DownloadStatus::downloading, 0.0, std::nullopt, false, messageId);
        if (facility.enqueue(std::move(task))) {
            Logger::info(QStringLiteral("Download enqueued successfully: ") + messageId);
            co_return messageId;
        }
        Logger::error(QStringLiteral("Failed to enqueue download: ") + messageId);
        writeStatus(messageId, DownloadStatus::failed, std::nullopt, QStringLiteral("Failed to enqueue download"), false);
        co_return std::nullopt;
    } catch (...) {
        failure = core::currentExceptionText();
    }
    Logger::error(QStringLiteral("Error starting download for ") + messageId + QStringLiteral(": ") + *failure);
    writeStatus(messageId, DownloadStatus::failed, std::nullopt, *failure, false);
    co_return std::nullopt;
}

// Starts the download and resumes only when settleOutcome answers for this message, with true when
// the row ended as completed. Callers that ask for the same message meanwhile share one completer
// and get the same answer.
QCoro::Task<bool> BackgroundDownloadManager::downloadAndProcessMedia(std::optional<qint64> epoch, bool epochKnown,
                                                                     QJsonObject encryptionMetadata, QString mediaUrl,
                                                                     QString messageId, QString messageType,
                                                                     std::optional<qint64> sizeBytes) {
    std::shared_ptr<core::Completer<bool>> outcome = outcomes_.value(messageId);
    if (!outcome) {
        outcome = std::make_shared<core::Completer<bool>>();
        outcomes_.insert(messageId, outcome);
    }
    // A copy in the coroutine's own frame: the manager may be destroyed during the awaits below,
    // and the member with it.
    const std::shared_ptr<bool> alive = alive_;
    auto starting = startMediaDownload(epoch, epochKnown, std::move(encryptionMetadata), std::move(mediaUrl), messageId,
                                       std::move(messageType), sizeBytes);
    const std::optional<QString> task = co_await std::move(starting);
    if (!task) {
        // While the start was awaited the manager may have gone, or the entry may have been
        // settled and replaced by a newer one. Only this call's own entry is removed; another's
        // waiter would otherwise never be answered.
        if (*alive && outcomes_.value(messageId) == outcome) outcomes_.remove(messageId);
        outcome->complete(false);
    }
    // From here on only the local completer is used, so the wait may outlast the manager, whose
    // destructor answers false.
    const bool done = co_await outcome->wait();
    co_return done;
}

// Answers those waiting for a message from its row, not from the update that ended the task, so
// the status must be written before this is called. A row that can't be read, or whose status is
// anything but completed, answers false; a paused download does so too.
void BackgroundDownloadManager::settleOutcome(const QString& messageId) {
    const std::shared_ptr<core::Completer<bool>> outcome = outcomes_.value(messageId);
    if (!outcome) return;
    std::optional<QString> status;
    try {
        const std::optional<Message> row = requireServices()->getMessageById(messageId);
        if (row) status = row->downloadStatus;
    } catch (...) {
        Logger::warning(QStringLiteral("Download row lookup failed for ") + messageId + QStringLiteral(": ") +
                        core::currentExceptionText());
    }
    // Downloading again under a live task (a stale IV's second fetch): that task's end
    // answers. A row left "downloading" by a task that ended (a pause or a retry wait
    // written over it, a re-fetch put off) answers now, or nothing would.
    bool live = false;
    try {
        live = TransferFacility::instance().downloadTaskForId(messageId).has_value();
    } catch (...) {
        Logger::warning(QStringLiteral("Download live-task lookup failed for ") + messageId + QStringLiteral(": ") +
                        core::currentExceptionText());
    }
    if (status == QStringLiteral("downloading") && live) return;
    // Removed before it is completed, so a waiter that resumes at once and asks for the same
    // message again gets a new completer and not this spent one.
    outcomes_.remove(messageId);
    outcome->complete(status == QStringLiteral("completed"));
}

// Two kinds of value arrive here: from 0 up it is the fraction done, and below 0 it is a marker
// that stands for a state.
QCoro::Task<> BackgroundDownloadManager::onDownloadProgress(TaskProgressUpdate update) {
    const QString id = update.task.taskId;
    const double progress = update.progress;
    if (progress >= 0) {
        const double p = std::clamp(progress, 0.0, 1.0);
        ProgressThrottle& throttle = progressThrottles_[id];
        const qint64 now = core::clock().nowMs();
        // Limits the database writes: one is due at the end, after the interval, or after a big
        // enough step. The 1e-9 allows for rounding: with a step of 0.1, going from 0.2 to 0.3
        // gives 0.09999999999999998, which would otherwise miss it.
        const bool write = p >= 1.0 || now - throttle.lastWriteMs >= kProgressIntervalMs ||
                           std::abs(p - throttle.lastProgress) >= kProgressStep - 1e-9;
        if (!write) co_return;
        throttle.lastWriteMs = now;
        throttle.lastProgress = p;
        // The reference taken above points into this map and dangles after the removal, so nothing
        // may use it below this line.
        if (p >= 1.0) progressThrottles_.remove(id);
        requireServices()->updateDownloadProgress(id, p);
        const int percent = int(std::lround(p * 100));
        // Logs at whole quarters after rounding: 0.254 becomes 25 and is logged, 0.256 becomes 26
        // and is not.
        if (percent % 25 == 0) {
            Logger::info(QStringLiteral("Download progress: ") + id + QStringLiteral(" -> ") + QString::number(percent) +
                         QStringLiteral("%"));
        }
        co_return;
    }
    // Any negative value not listed below means failed. -2 gives cancelled, while -4 and -5 keep
    // the row at downloading, because the task has not come to its end.
    DownloadStatus mapped = DownloadStatus::failed;
    if (progress == -2.0) mapped = DownloadStatus::cancelled;
    else if (progress == -4.0 || progress == -5.0) mapped = DownloadStatus::downloading;
    std::shared_ptr<DownloadServices> s = requireServices();
    try {
        const std::optional<Message> row = s->getMessageById(id);
        // A marker can arrive after the file is already in place; writing it would turn a finished
        // row back. If the row can't be read, the guarded write below still goes ahead.
        if (row && isDownloadAlreadyCompleted(*row)) {
            Logger::info(QStringLiteral("IGNORE_LATE_STATUS: ") + id +
                         QStringLiteral(" already completed locally — dropping stale progress sentinel ") +
                         QString::number(progress, 'f', 1));
            progressThrottles_.remove(id);
            co_return;
        }
    } catch (...) {
        Logger::warning(QStringLiteral("Download row lookup failed for ") + id + QStringLiteral(": ") +
                        core::currentExceptionText());
    }
    progressThrottles_.remove(id);
    writeStatus(id, mapped, 0.0, std::nullopt, true);
}

// The order is fixed: the row is brought up to date first, then the waiter is answered from that
// row, and only then does an error from the handling go on to the caller.
QCoro::Task<> BackgroundDownloadManager::onDownloadStatusChanged(TaskStatusUpdate update) {
    const QString id = update.task.taskId;
    Logger::info(QStringLiteral("Download status update: ") + id + QStringLiteral(" -> ") + taskStatusName(update.status));
    // These three can come late from an earlier task for the same message, after a newer one has
    // finished. The completed row wins, and the waiter is still answered from it.
    if (update.status == TaskStatus::canceled || update.status == TaskStatus::failed ||
        update.status == TaskStatus::paused) {
        try {
            const std::optional<Message> row = requireServices()->getMessageById(id);
            if (row && isDownloadAlreadyCompleted(*row)) {
                Logger::info(QStringLiteral("IGNORE_LATE_STATUS: ") + id + QStringLiteral(" already completed locally — dropping stale ") +
                             taskStatusName(update.status) + QStringLiteral(" echo from a prior task"));
                settleOutcome(id);
                co_return;
            }
        } catch (...) {
            Logger::warning(QStringLiteral("Download row lookup failed for ") + id + QStringLiteral(": ") +
                            core::currentExceptionText());
        }
    }
    // Handling a completed download can suspend for long, and the manager may be destroyed
    // meanwhile; the copy tells whether settleOutcome may still be called.
    const std::shared_ptr<bool> alive = alive_;
    std::exception_ptr escaped;
    try {
        switch (update.status) {
        case TaskStatus::complete: co_await onDownloadComplete(update.download); break;
        case TaskStatus::failed: co_await onDownloadFailed(update.download, update.exception); break;
        case TaskStatus::canceled: writeStatus(id, DownloadStatus::cancelled, std::nullopt, std::nullopt, false); break;
        case TaskStatus::paused: writeStatus(id, DownloadStatus::paused, std::nullopt, std::nullopt, false); break;
        default: break;
        }
    } catch (...) {
        // Kept and rethrown at the end. Thrown straight on, it would skip settleOutcome and leave
        // the waiter of this message hanging.
        escaped = std::current_exception();
    }
    // A status outside this list leaves the waiter waiting. notFound writes nothing to the row,
    // but it still ends the task, so the waiter gets the row's present state.
    const bool ended = update.status == TaskStatus::complete || update.status == TaskStatus::failed ||
                       update.status == TaskStatus::canceled || update.status == TaskStatus::paused ||
                       update.status == TaskStatus::notFound;
    if (ended && *alive) settleOutcome(id);
    if (escaped) std::rethrow_exception(escaped);
}

QCoro::Task<> BackgroundDownloadManager::onDownloadFailed(DownloadTask task, std::optional<TaskException> exception) {
    // Only a file system error picks the storage text the user can act on; another kind, or no
    // exception at all, gives the general one.
    const bool diskFull = exception && exception->kind == TaskException::Kind::fileSystem;
    Logger::warning(QStringLiteral("Download failed: ") + task.taskId + QStringLiteral(" (") +
                    (exception ? exception->description : QStringLiteral("no exception")) + QStringLiteral(")"));
    Logger::info(QStringLiteral("[DIAG_TRACE] media_dl message_id=") + task.taskId +
                 QStringLiteral(" phase=transport_fail disk_full=") + (diskFull ? QStringLiteral("true") : QStringLiteral("false")));
    writeStatus(task.taskId, DownloadStatus::failed, std::nullopt,
                diskFull ? QStringLiteral("Not enough storage — free up space and retry") : QStringLiteral("Download failed"),
                true);
    // With no await in the body, this statement is what makes the function a coroutine, and so
    // what produces the task it returns.
    co_return;
}

QCoro::Task<> BackgroundDownloadManager::cancelDownload(QString messageId) {
    try {
        Logger::info(QStringLiteral("Cancelling download: ") + messageId);
        // False from the facility does not stop the cancel: a row whose task is gone would
        // otherwise go on showing a download. If the facility throws, the row is left as it was
        // and the error is logged.
        if (!TransferFacility::instance().cancelTaskWithId(messageId)) {
            Logger::warning(QStringLiteral("cancelTaskWithId returned false for ") + messageId +
                            QStringLiteral(" — task may have already finished or never existed; still marking cancelled"));
        }
        writeStatus(messageId, DownloadStatus::cancelled, 0.0, std::nullopt, true);
    } catch (...) {
        Logger::error(QStringLiteral("Error cancelling download: ") + core::currentExceptionText());
    }
    co_return;
}

QCoro::Task<> BackgroundDownloadManager::retryDownload(QString messageId) {
    if (retryInFlight_.contains(messageId)) {
        Logger::info(QStringLiteral("Retry ignored: a retry is already in flight for ") + messageId);
        co_return;
    }
    // Entered before the first await, so a second tap is turned away even while the first retry
    // waits for the server. Errors from retryNow are caught, so the removal at the end is reached
    // and the message can be tried again.
    retryInFlight_.insert(messageId);
    try {
        co_await retryNow(messageId);
    } catch (...) {
        Logger::error(QStringLiteral("Error retrying download: ") + core::currentExceptionText());
    }
    retryInFlight_.remove(messageId);
}

// Chooses by the row's path. A local path whose file exists only needs its status put right; a
// local path without its file needs the server's address; a web address is fetched again; an empty
// path ends the retry. Before fetching, the server is asked for the current encryption data.
QCoro::Task<> BackgroundDownloadManager::retryNow(QString messageId) {
    std::shared_ptr<DownloadServices> s = requireServices();
    // Taken before the first await, so that the check after the server lookup compares with the
    // session that asked for the retry.
    const std::weak_ptr<ChatSession> started = ChatSession::current();
    const std::optional<Message> row = s->getMessageById(messageId);
    if (!row) {
        Logger::error(QStringLiteral("Message not found: ") + messageId);
        co_return;
    }
    const QString path = row->mediaPath.value_or(QString());
    const QString status = row->downloadStatus.value_or(QString());
    std::optional<QString> url;
    if (!path.isEmpty() && !path.startsWith(QLatin1String("http"))) {
        // A local path counts only with its file; without it the server's copy is fetched again.
        co_await MediaPathResolver::ensureInitialized();
        QString file;
        try {
            file = MediaPathResolver::resolve(path);
        } catch (const UnsafeMediaPath&) {
            // A path that leads outside the media folders is treated like a missing file, so the
            // server's copy is fetched.
            file.clear();
        }
        if (!file.isEmpty() && QFileInfo(file).isFile()) {
            Logger::info(QStringLiteral("Retry: file already local for ") + messageId +
                         QStringLiteral(" — flipping status to completed so the bubble repaints (was: ") + status +
                         QStringLiteral(")"));
            writeStatus(messageId, DownloadStatus::completed, 1.0, std::nullopt, false);
            co_return;
        }
        Logger::warning(QStringLiteral("Retry: local file of ") + messageId + QStringLiteral(" is missing — fetching the server's copy"));
        // From here on an empty url means that the address has to come from the server. The early
        // live-task check and the downloading status are skipped for it; startMediaDownload does
        // both itself.
        url = std::nullopt;
    } else if (path.isEmpty()) {
        Logger::error(QStringLiteral("Cannot retry - no remote URL available"));
        co_return;
    } else {
        url = path;
    }
    try {
        if (url && TransferFacility::instance().downloadTaskForId(messageId)) {
            Logger::info(QStringLiteral("Retry ignored: a download task is already live for ") + messageId +
                         QStringLiteral(" — not enqueuing a duplicate"));
            // The live task goes on by itself; only a row that shows something else, such as
            // failed, is put right.
            if (status != u"downloading") writeStatus(messageId, DownloadStatus::downloading, std::nullopt, std::nullopt, false);
            co_return;
        }
    } catch (...) {
        Logger::warning(QStringLiteral("Retry: live-task lookup failed for ") + messageId + QStringLiteral(": ") +
                        core::currentExceptionText());
    }
    QJsonObject metadata = metadataOfRow(*row);
    // Written before the lookup, which can take up to its whole timeout, so the user sees at once
    // that the retry has begun.
    if (url) writeStatus(messageId, DownloadStatus::downloading, std::nullopt, std::nullopt, false);

    std::optional<qint64> epoch;
    // Keeps two cases apart that an empty epoch alone would merge: the server answered that the
    // message has none, or the server did not answer.
    bool epochKnown = false;
    MediaCryptoAnswer server;
    try {
        auto fetching = s->fetchMessageMediaCrypto(messageId);
        auto lookup = core::withTimeout(std::move(fetching), kRetryLookupTimeoutMs);
        server = co_await std::move(lookup);
    } catch (const core::TimeoutError&) {
        // A timeout is not a failure of the retry: with a web address in the row it goes on with
        // the row's own encryption data and an unknown epoch.
        server = MediaCryptoAnswer{};
    } catch (...) {
        Logger::warning(QStringLiteral("Retry: crypto lookup failed for ") + messageId + QStringLiteral(": ") +
                        core::currentExceptionText());
    }
    // Another account may have become current during the lookup, and the writes below are meant
    // for a row of the account that asked.
    if (!sameSession(started)) co_return;
    if (server.resolved && !server.mediaUrl) {
        Logger::warning(QStringLiteral("Retry: ") + messageId +
                        QStringLiteral(" has no media_url on the server — the retention wipe already ran; marking expired "
                                       "instead of re-downloading"));
        writeStatus(messageId, DownloadStatus::failed, std::nullopt,
                    QStringLiteral("Media expired — ask the sender to send it again"), url.has_value());
        co_return;
    }
    if (server.resolved) {
        epoch = server.epoch;
        epochKnown = true;
        // A different IV means the media was encrypted anew, so the row's old one would not
        // decrypt what is fetched now. The auth tag goes with its IV: it is replaced too, or
        // removed when the server gives none, since an old tag would not match.
        if (row->isEncrypted && server.iv && server.iv != row->iv) {
            Logger::warning(QStringLiteral("🔐 STALE IV ON RETRY: ") + messageId +
                            QStringLiteral(" — the server row carries a different IV; adopting it"));
            s->updateEncryptionMetadata(messageId, *server.iv, server.authTag);
            metadata.insert(QStringLiteral("iv"), *server.iv);
            if (server.authTag) metadata.insert(QStringLiteral("authTag"), *server.authTag);
            else metadata.remove(QStringLiteral("authTag"));
        }
    }
    if (!url) {
        // The cached file is gone and the row keeps no remote address: the server's is the only one.
        if (!server.resolved) {
            writeStatus(messageId, DownloadStatus::failed, std::nullopt, QStringLiteral("Download failed"), false);
            co_return;
        }
        // The value is there: an unresolved answer returned just above, and a resolved one without
        // an address returned earlier as expired.
        url = *server.mediaUrl;
    }
    // Marked as started by the user, so no Wi-Fi is demanded; that is also why the size, which
    // only that rule reads, can be left out.
    auto starting = startMediaDownload(epoch, epochKnown, metadata, *url, messageId, row->type, std::nullopt, true);
    co_await std::move(starting);
}

void BackgroundDownloadManager::recordEncryptionEpochHint(const QString& messageId, std::optional<qint64> epoch) {
    // The order list holds an id once and the oldest goes first when the limit is reached.
    // Recording an id again renews its epoch but not its place: with room for two, A, B, A, C
    // drops A and keeps B and C.
    if (!encryptionEpochHints_.contains(messageId)) {
        if (hintOrder_.size() >= kMaxRemembered) encryptionEpochHints_.remove(hintOrder_.takeFirst());
        hintOrder_.append(messageId);
    }
    encryptionEpochHints_.insert(messageId, epoch);
}

// Matches the pending rows with the facility's tasks in both directions: a started row without a
// task is marked failed, and a task without a row is cancelled. A pair that matches needs nothing,
// since its task is still running.
QCoro::Task<> BackgroundDownloadManager::restoreInProgressDownloads(AccountId account) {
    try {
        Logger::info(QStringLiteral("Restoring in-progress downloads..."));
        std::shared_ptr<DownloadServices> s = requireServices();
        const std::vector<Message> rows = s->messagesWithPendingDownloads();
        Logger::info(QStringLiteral("Found ") + QString::number(rows.size()) + QStringLiteral(" pending downloads in database"));
        if (rows.empty()) {
            Logger::info(QStringLiteral("No downloads to restore"));
            co_return;
        }
        TransferFacility& facility = TransferFacility::instance();
        const QList<DownloadTask> tasks = facility.allDownloadTasks();
        Logger::info(QStringLiteral("Found ") + QString::number(tasks.size()) + QStringLiteral(" active tasks in OS"));
        QHash<QString, DownloadTask> byId;
        for (const DownloadTask& task : tasks) byId.insert(task.taskId, task);
        QSet<QString> rowIds;
        int restored = 0, stuck = 0, orphaned = 0, foreign = 0;
        for (const Message& row : rows) {
            rowIds.insert(row.id);
            // Rows that recorded no task id fall back to the message id, which buildTask uses as
            // the task id.
            const QString taskId = row.downloadTaskId.value_or(row.id);
            if (!byId.contains(taskId)) {
                // Such a row was never handed to the facility, so a missing task is no sign of an
                // interruption; it still waits for its first start.
                if (row.downloadStatus.value_or(QString()) == u"pending" && !hasStarted(row)) {
                    Logger::info(QStringLiteral("Restore skip: pending-not-started ") + row.id);
                    continue;
                }
                Logger::warning(QStringLiteral("Stuck download found: ") + row.id + QStringLiteral(" - no OS task"));
                writeStatus(row.id, DownloadStatus::failed, std::nullopt, QStringLiteral("Download interrupted - please retry"), false);
                ++stuck;
                continue;
            }
            Logger::info(QStringLiteral("Restored download: ") + row.id + QStringLiteral(" (") + row.type + QStringLiteral(")"));
            Logger::info(QStringLiteral("   Progress: ") + QString::number(int(row.downloadProgress.value_or(0.0) * 100)) +
                         QStringLiteral("%"));
            ++restored;
        }
        for (const DownloadTask& task : tasks) {
            if (rowIds.contains(task.taskId)) continue;
            const std::optional<AccountId> owner = TaskOwner::of(task.transfer());
            // Only tasks known to be another account's are spared, as their rows are in that
            // account's database and can't be seen here. A task whose owner can't be read is taken
            // for an orphan and cancelled.
            if (owner && !(*owner == account)) {
                ++foreign;
                continue;
            }
            Logger::warning(QStringLiteral("Orphaned task found: ") + task.taskId + QStringLiteral(" - cancelling"));
            facility.cancelTaskWithId(task.taskId);
            ++orphaned;
        }
        if (foreign > 0) Logger::info(QStringLiteral("   - Left alone (another account's): ") + QString::number(foreign));
        Logger::info(QStringLiteral("Download restoration complete:"));
        Logger::info(QStringLiteral("   - Restored: ") + QString::number(restored));
        Logger::info(QStringLiteral("   - Stuck (marked failed): ") + QString::number(stuck));
        Logger::info(QStringLiteral("   - Orphaned (cancelled): ") + QString::number(orphaned));
    } catch (...) {
        Logger::error(QStringLiteral("Failed to restore downloads: ") + core::currentExceptionText());
    }
}

// Looks for rows marked failed whose path names a file that is on disk after all, and sets them to
// completed. A row that still holds a web address has no such file and keeps its status.
QCoro::Task<> BackgroundDownloadManager::recoverFalselyFailedDownloads() {
    try {
        const std::shared_ptr<ChatSession> session = ChatSession::require();
        co_await MediaPathResolver::ensureInitialized();
        ChatDatabase& db = ChatSession::dbOf(session);
        const auto rows = db.select(QStringLiteral(
            "SELECT id, type, media_path FROM messages WHERE download_status = 'failed' AND media_path IS NOT NULL"));
        int flipped = 0;
        for (const auto& row : rows) {
            const QString id = row.value(QStringLiteral("id")).toText();
            // One try for each row, so that a row that can't be handled is logged and the scan
            // goes on with the next.
            try {
                const QString stored = row.value(QStringLiteral("media_path")).toText();
                if (stored.isEmpty() || isWebAddress(stored)) continue;
                QString path;
                try {
                    path = MediaPathResolver::resolve(stored);
                } catch (const UnsafeMediaPath&) {
                    continue;  // a path that leaves the media folders is a missing file
                }
                if (!QFileInfo(path).isFile()) continue;
                // Through the data layer: it stamps the completion time and tells the views.
                writeStatus(id, DownloadStatus::completed, 1.0, std::nullopt, false);
                ++flipped;
                Logger::info(QStringLiteral("RECOVERY: Flipped ") + id + QStringLiteral(" (") +
                             row.value(QStringLiteral("type")).toText() +
                             QStringLiteral(") failed → completed (cached file present at ") + path + QStringLiteral(")"));
            } catch (...) {
                Logger::warning(QStringLiteral("RECOVERY: skipping ") + id + QStringLiteral(" — ") +
                                core::currentExceptionText());
            }
        }
        if (flipped > 0) {
            Logger::info(QStringLiteral("RECOVERY: Restored ") + QString::number(flipped) +
                         QStringLiteral(" falsely-failed downloads"));
        }
    } catch (...) {
        Logger::warning(QStringLiteral("RECOVERY: scan failed: ") + core::currentExceptionText());
    }
    co_return;
}

QCoro::Task<> BackgroundDownloadManager::sweepOrphanedTempDownloads() {
    try {
        co_await MediaPathResolver::ensureInitialized();
        const QDir folder(QDir(supportFolder()).filePath(kTempFolder));
        // With an empty support folder the path above would be relative to the working directory,
        // and the sweep would delete files there.
        if (supportFolder().isEmpty() || !folder.exists()) co_return;
        int swept = 0;
        for (const QFileInfo& file : folder.entryInfoList(QDir::Files)) {
            const QString name = file.fileName();
            // Only files named like this manager's downloads are considered, and fresh ones are
            // left alone, since their row may not show the download yet.
            if (!name.startsWith(kTempPrefix) || !name.endsWith(kTempSuffix) || !isOldEnough(file)) continue;
            const QString messageId = messageIdOfTempFile(name);
            if (messageId.isEmpty()) continue;
            // The folder is every account's: a file stays while any account's download wants it.
            const QStringList live{QStringLiteral("pending"), QStringLiteral("downloading"), QStringLiteral("paused")};
            // A download that has ended, whether completed, failed or cancelled, no longer holds
            // its file.
            if (temp_file_owners::isWantedByAnyAccount(messageId, QStringLiteral("download_status"), live)) continue;
            if (QFile::remove(file.filePath())) ++swept;
        }
        if (swept > 0) Logger::info(QStringLiteral("Swept ") + QString::number(swept) + QStringLiteral(" orphaned temp download file(s)"));
    } catch (...) {
        Logger::warning(QStringLiteral("Orphaned temp-download sweep failed (non-fatal): ") + core::currentExceptionText());
    }
}

// Marks rows failed that have been downloading too long with no task behind them. Both signs are
// needed: a slow download that is old but has a live task is left alone.
QCoro::Task<> BackgroundDownloadManager::recoverStaleDownloadRows() {
    if (!services()) co_return;  // the chat library has not started
    try {
        std::shared_ptr<DownloadServices> s = requireServices();
        const std::vector<Message> rows = s->messagesWithPendingDownloads();
        if (rows.empty()) co_return;
        const qint64 nowUs = core::clock().nowMicros();
        // Pointers into rows, which therefore must stay unchanged and alive until the last loop is
        // done.
        std::vector<const Message*> candidates;
        for (const Message& row : rows) {
            if (row.downloadStatus.value_or(QString()) == u"pending" && !hasStarted(row)) continue;
            const core::DateTime since = row.downloadStartedAt ? *row.downloadStartedAt : row.createdAt;
            // The row's time is in microseconds and the limit in milliseconds, hence the factor
            // 1000: a limit of 2,400,000 ms is compared as 2,400,000,000. A row with no start time
            // is measured from its creation.
            if (nowUs - since.microsecondsSinceEpoch() > kStaleAfterMs * 1000) candidates.push_back(&row);
        }
        if (candidates.empty()) co_return;
        QSet<QString> live;
        // The facility is asked once, and only when some row is old enough, so the usual pass ends
        // without it.
        for (const DownloadTask& task : TransferFacility::instance().allDownloadTasks()) live.insert(task.taskId);
        for (const Message* row : candidates) {
            if (live.contains(row->downloadTaskId.value_or(row->id))) continue;
            Logger::warning(QStringLiteral("Stale download (no OS task, age>40m): ") + row->id + QStringLiteral(" (") + row->type +
                            QStringLiteral(")"));
            writeStatus(row->id, DownloadStatus::failed, std::nullopt, QStringLiteral("Download stalled — tap to retry"), false);
        }
    } catch (...) {
        Logger::error(QStringLiteral("recoverStaleDownloadRows: ") + core::currentExceptionText());
    }
}

QCoro::Task<> BackgroundDownloadManager::resumeDeferredAutoDownloads() {
    if (!services()) co_return;  // the chat library has not started
    if (sweepRunning_) {
        Logger::info(QStringLiteral("Deferred-download sweep already in flight — skipping"));
        co_return;
    }
    // Two passes at once would start the same rows twice. The flag is cleared on the last line
    // only, so the try block leaves its loop with break and must not use co_return, or later
    // passes would all be skipped.
    sweepRunning_ = true;
    try {
        std::shared_ptr<DownloadServices> s = requireServices();
        const std::weak_ptr<ChatSession> started = ChatSession::current();
        const std::optional<QString> user = s->currentUserId();
        if (user) {
            const std::vector<Message> rows = s->incomingMediaPendingAutoDownload(*user);
            const bool allowedNow = MediaAutoDownloadPrefs::autoDownloadAllowedNow();
            std::optional<EpochsAnswer> epochs;
            for (const Message& row : rows) {
                // Asked again on each round, because every start awaits and the account may change
                // meanwhile; the remaining rows would belong to the earlier one.
                if (!sameSession(started)) break;
                // The network is judged once for the pass, while type and size are judged for each
                // row, so a small picture may start while a large video goes on waiting.
                if (MediaAutoDownloadPrefs::shouldDeferIncomingAutoMediaDownloadForTypeWith(row.type, allowedNow, row.mediaSize)) {
                    continue;
                }
                const QString url = row.mediaPath.value_or(QString());
                if (!url.startsWith(QLatin1String("http://")) && !url.startsWith(QLatin1String("https://"))) continue;
                const QJsonObject metadata = metadataOfRow(row);
                // An encrypted row with neither IV nor auth tag could not be decrypted after the
                // download, so no traffic is spent on it.
                if (row.isEncrypted && metadata.isEmpty()) continue;
                // Fetched when the first row gets this far, for all rows in one request; a pass in
                // which everything is deferred makes none.
                if (!epochs) {
                    QStringList ids;
                    for (const Message& m : rows) ids << m.id;
                    auto fetching = s->fetchMessageEncryptionEpochs(ids);
                    epochs = co_await std::move(fetching);
                    if (!sameSession(started)) break;
                }
                // An id absent from the answer is passed on as unknown, which differs from an id
                // the server listed with no epoch.
                const bool known = epochs->resolved && epochs->epochs.contains(row.id);
                const std::optional<qint64> epoch = known ? epochs->epochs.value(row.id) : std::nullopt;
                auto starting = startMediaDownload(epoch, known, metadata, url, row.id, row.type, row.mediaSize);
                co_await std::move(starting);
            }
        }
    } catch (...) {
        Logger::error(QStringLiteral("resumeDeferredAutoDownloads: ") + core::currentExceptionText());
    }
    sweepRunning_ = false;
}

}  // namespace velm::chat
