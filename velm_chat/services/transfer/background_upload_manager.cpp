/*
 * Takes a message's encrypted file up to the backend's storage and then has the message inserted,
 * keeping the row's upload state in step through the installed hooks. startMediaUpload enqueues a
 * task whose id is the message id and returns without waiting for the transfer. The facility's
 * updates come back through onUploadProgress and onUploadStatusChanged, which passes a finished
 * task to onUploadComplete and a failed one to onUploadFailed. When the account changes during
 * that last work, the update is parked in a table shared by the thread contexts, and
 * handOverHeldUploads replays it for its owner.
 */
#include "velm_chat/services/transfer/background_upload_manager.h"
#include "velm_chat/services/transfer/insert_turn.h"

#include "core/async.h"
#include "core/thread_context.h"
#include "supabase/storage_client.h"
#include "supabase/supabase_client.h"
#include "velm_chat/config/chat_library_state.h"
#include "velm_chat/database/account_id.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/database/task_owner.h"
#include "velm_chat/services/session/account_session_tag.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_chat/services/transfer/transfer_facility.h"
#include "velm_chat/utils/logger.h"
#include "velm_chat/utils/state_error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMimeDatabase>

#include <atomic>
#include <cmath>
#include <mutex>

namespace velm::chat {

namespace {

// Not owned. While it is null, instance() falls back to the manager of the calling thread context.
std::atomic<BackgroundUploadManager*> installed{nullptr};

// The hooks belong to one thread context, so setHooks has to run in the context whose uploads are
// to use them.
UploadManagerHooks& hookSlot() { return core::ThreadContext::local<UploadManagerHooks>(); }

// Final updates of uploads whose account was not signed in when they ended, by account.
std::mutex heldMutex;
// Hands out a bare reference, so a caller must hold heldMutex for as long as it uses the table.
QHash<QString, QList<TaskStatusUpdate>>& heldUpdates() {
    static QHash<QString, QList<TaskStatusUpdate>> held;
    return held;
}

QString tempUploadsFolder() { return MediaPathResolver::documentsPath() + QStringLiteral("/temp_uploads"); }

// The upload's credentials of this moment: the signed-in session's access token.
QCoro::Task<TaskHeaders> currentUploadHeaders() {
    // Being a coroutine, it delivers its StateError to whoever awaits the headers, not at the
    // moment startMediaUpload stores the function in the task.
    TaskHeaders headers;
    const auto& session = supabase::SupabaseClient::instance().auth().currentSession();
    // An empty token counts as no session, otherwise a request would go out with a bare "Bearer ".
    if (!session || session->accessToken.isEmpty()) throw StateError(QStringLiteral("No active session - cannot upload"));
    headers.append({QByteArrayLiteral("Authorization"), QByteArrayLiteral("Bearer ") + session->accessToken.toUtf8()});
    headers.append({QByteArrayLiteral("apikey"), supabase::SupabaseClient::instance().anonKey().toUtf8()});
    headers.append({QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/octet-stream")});
    co_return headers;
}

// An upload whose account went away while it was being finished: its owner's next sign-in
// takes it up (the row stays as it is until then).
void holdUntilOwnerReturns(TaskStatusUpdate update) {
    // The owner comes from the tag that startMediaUpload put into the task's metadata, and is read
    // before the update is moved away. A task that names no owner is not held.
    const std::optional<AccountId> owner = TaskOwner::of(update.task);
    Logger::info(QStringLiteral("Upload ") + update.task.taskId +
                 QStringLiteral(" ended while its account is not signed in — kept for its owner"));
    if (owner) BackgroundUploadManager::holdForOwner(*owner, std::move(update));
}

}  // namespace

// Keeps one update per task id, the latest. If a failed and then a complete update arrive for the
// same upload, only the complete one is left, at the end of the list.
void BackgroundUploadManager::holdForOwner(const AccountId& owner, TaskStatusUpdate update) {
    std::lock_guard lock(heldMutex);
    QList<TaskStatusUpdate>& held = heldUpdates()[owner.owner()];
    held.removeIf([&](const TaskStatusUpdate& u) { return u.task.taskId == update.task.taskId; });
    held.append(std::move(update));
}

// Reads with value(), which gives an empty list for an unknown account and, unlike operator[],
// adds no entry to the table.
int BackgroundUploadManager::heldFor(const AccountId& owner) {
    std::lock_guard lock(heldMutex);
    return int(heldUpdates().value(owner.owner()).size());
}

// Takes the whole list out under the lock and replays it in order after the lock is released. The
// mutex must not be held over the co_await, because a replayed update can end in holdForOwner,
// which locks it again. An update held again that way goes into a new list and waits for the next
// hand-over instead of being looped over here.
QCoro::Task<> BackgroundUploadManager::handOverHeldUploads(AccountId owner) {
    QList<TaskStatusUpdate> held;
    {
        std::lock_guard lock(heldMutex);
        held = heldUpdates().take(owner.owner());
    }
    for (TaskStatusUpdate& update : held) {
        Logger::info(QStringLiteral("Upload finished while signed out of its account, handing over: ") + update.task.taskId);
        co_await onUploadStatusChanged(std::move(update));
    }
}

void BackgroundUploadManager::setHooks(UploadManagerHooks hooks) { hookSlot() = std::move(hooks); }
const UploadManagerHooks& BackgroundUploadManager::hooks() { return hookSlot(); }

// For an image of user u1 with message id m1 this gives "encrypted_image_messages/u1/m1.enc";
// voice and audio share one folder. An unknown type gives an empty string, which callers must test
// for. onUploadComplete works out the public URL from this path and not from the task's URL, so
// the upload must have been sent to the same path.
QString BackgroundUploadManager::storagePath(const QString& type, const QString& userId, const QString& messageId) {
    QString folder;
    if (type == u"voice" || type == u"audio") {
        folder = QStringLiteral("encrypted_voice_messages");
    } else if (type == u"image" || type == u"video" || type == u"document" || type == u"sticker") {
        folder = QStringLiteral("encrypted_") + type + QStringLiteral("_messages");
    } else {
        return {};
    }
    return folder + QLatin1Char('/') + userId + QLatin1Char('/') + messageId + QStringLiteral(".enc");
}

QString BackgroundUploadManager::buildSupabaseUploadUrl(const QString& objectPath) {
    Logger::info(QStringLiteral("Building upload URL for: ") + objectPath);
    if (!ChatLibraryState::hasConfig()) {
        const QString error = QString::fromUtf8(ChatLibraryState::kNotInitialized);
        Logger::error(QStringLiteral("Failed to build upload URL: ") + error);
        throw StateError(error);
    }
    // Cutting every trailing slash leaves exactly one between the base and the storage path,
    // whether the configured URL ends in none, one or several.
    QString base = ChatLibraryState::config().supabase.url;
    while (base.endsWith(QLatin1Char('/'))) base.chop(1);
    const QString url = base + QStringLiteral("/storage/v1/object/") + QString::fromLatin1(kBucket) + QLatin1Char('/') +
                        objectPath;
    Logger::info(QStringLiteral("Upload URL built"));
    return url;
}

// Returns the message id once the task is enqueued. A cancel, a refusal or an error gives none,
// with the reason written to the row where the hook allows it; the outcome of the transfer itself
// arrives later in onUploadStatusChanged.
QCoro::Task<std::optional<QString>> BackgroundUploadManager::startMediaUpload(core::OrderedJsonObject metaData,
                                                                             QString encryptedPath, QString type,
                                                                             QString messageId, QString uploadUrl) {
    Logger::info(QStringLiteral("Starting upload for message: ") + messageId + QStringLiteral(" (type: ") + type +
                 QStringLiteral(")"));
    const auto& h = hooks();
    // remove() both tests and consumes the flag left by cancelUpload, so one cancel stops one
    // start and the next start of the same message goes ahead.
    if (cancelledIds_.remove(messageId)) {
        Logger::info(QStringLiteral("Upload cancelled before start: ") + messageId);
        try {
            h.updateUploadStatus(messageId, QStringLiteral("cancelled"), std::nullopt, std::nullopt, std::nullopt);
        } catch (...) {
            Logger::error(QStringLiteral("Error starting upload for ") + messageId + QStringLiteral(": ") +
                          core::currentExceptionText());
        }
        co_return std::nullopt;
    }
    try {
        const QFileInfo file(encryptedPath);
        if (!file.isFile()) throw std::runtime_error(("Upload file not found: " + encryptedPath).toStdString());
        Logger::info(QStringLiteral("File size: ") + QString::number(double(file.size()) / 1024.0 / 1024.0, 'f', 2) +
                     QStringLiteral(" MB"));
        // Only the presence of a session is checked here, so that a signed-out user gets a failed
        // row at once. The token itself is read later by currentUploadHeaders.
        const auto& session = supabase::SupabaseClient::instance().auth().currentSession();
        if (!session) throw StateError(QStringLiteral("No active session - cannot upload"));
        const auto chatSession = ChatSession::current();
        if (!chatSession) throw NoChatSession::instance();

        UploadTask task;
        // The shared id is what lets cancelUpload find the task and the update handlers find the
        // row.
        task.taskId = messageId;
        task.url = QUrl(uploadUrl);
        task.method = "POST";
        // The token is asked for on every attempt and never kept with the task.
        task.headers = currentUploadHeaders;
        // The account is stored with the task so that an update arriving after a sign-out can
        // still be matched to its owner.
        task.metaData = QString::fromUtf8(TaskOwner::tagUploadMetaData(metaData, chatSession->account()).toJson());
        task.group = QStringLiteral("default");
        task.retries = 5;
        task.priority = 5;
        // MatchExtension judges by the file name alone and does not read the contents. An empty
        // result or the zero-size type becomes the general binary type.
        const QString mime = QMimeDatabase().mimeTypeForFile(file, QMimeDatabase::MatchExtension).name();
        task.mimeType = mime.isEmpty() || mime == u"application/x-zerosize" ? QStringLiteral("application/octet-stream")
                                                                             : mime;
        task.baseDirectory = file.absolutePath();
        task.filename = file.fileName();

        TransferFacility& facility = TransferFacility::instance();
        // An earlier task of the same message is cancelled first, so that two tasks do not run
        // under one id.
        facility.cancelTaskWithId(messageId);
        // Written before the enqueue, so that it cannot overwrite what the new task's own updates
        // put in the row. 0.5 is the value onUploadProgress stores for an upload at zero.
        h.updateUploadStatus(messageId, QStringLiteral("uploading"), 0.5, messageId, std::nullopt);
        // A refused task sends no updates of its own to rely on, so the row is moved from
        // uploading to failed here.
        if (!facility.enqueue(std::move(task))) {
            Logger::error(QStringLiteral("Upload task refused by the transfer facility: ") + messageId);
            h.updateUploadStatus(messageId, QStringLiteral("failed"), std::nullopt, std::nullopt,
                                 QStringLiteral("Failed to start upload: refused"));
            co_return std::nullopt;
        }
        Logger::info(QStringLiteral("Upload started successfully: ") + messageId + QStringLiteral(" (status: enqueued)"));
        cancelledIds_.remove(messageId);
        co_return messageId;
    } catch (...) {
        const QString error = core::currentExceptionText();
        Logger::error(QStringLiteral("Error starting upload for ") + messageId + QStringLiteral(": ") + error);
        // The hook may throw again, and may be what led here in the first place; the inner try
        // keeps that from leaving the coroutine, which still returns none.
        try {
            h.updateUploadStatus(messageId, QStringLiteral("failed"), std::nullopt, std::nullopt, error);
        } catch (...) {
            Logger::error(QStringLiteral("Error starting upload for ") + messageId + QStringLiteral(": ") +
                          core::currentExceptionText());
        }
    }
    co_return std::nullopt;
}

QCoro::Task<> BackgroundUploadManager::onUploadProgress(TaskProgressUpdate update) {
    // A negative value is no share of the file and would pull the stored progress below the half
    // where an upload starts: -1 would be stored as 0.
    if (update.progress < 0) co_return;
    const QString& id = update.task.taskId;
    // The upload fills the upper half of the row's progress: 0 is stored as 0.5, 0.5 as 0.75 and 1
    // as 1.0.
    const double stored = 0.5 + 0.5 * update.progress;
    try {
        hooks().updateUploadProgress(id, stored);
    } catch (...) {
        Logger::warning(QStringLiteral("Upload progress not stored for ") + id + QStringLiteral(": ") +
                        core::currentExceptionText());
        co_return;
    }
    const int percent = int(std::lround(stored * 100));
    // Tests the stored percentage, so for uploads from 0 to 1 the log lines come at 50, 75 and
    // 100. An upload at 0.6 is stored as 0.8 and logs nothing.
    if (percent % 25 == 0) {
        Logger::info(QStringLiteral("Upload progress: ") + id + QStringLiteral(" -> ") + QString::number(percent) +
                     QStringLiteral("% (upload: ") + QString::number(int(std::lround(update.progress * 100))) +
                     QStringLiteral("%)"));
    }
}

QCoro::Task<> BackgroundUploadManager::onUploadStatusChanged(TaskStatusUpdate update) {
    // A copy, not a reference: the update is moved into the handlers below, and the catch still
    // needs the id.
    const QString id = update.task.taskId;
    Logger::info(QStringLiteral("Upload status update: ") + id + QStringLiteral(" -> ") + taskStatusName(update.status));
    try {
        switch (update.status) {
        case TaskStatus::complete:
            co_await onUploadComplete(std::move(update));
            break;
        case TaskStatus::failed:
            co_await onUploadFailed(std::move(update));
            break;
        case TaskStatus::canceled:
            hooks().updateUploadStatus(id, QStringLiteral("cancelled"), std::nullopt, std::nullopt, std::nullopt);
            break;
        case TaskStatus::paused:
            hooks().updateUploadStatus(id, QStringLiteral("paused"), std::nullopt, std::nullopt, std::nullopt);
            break;
        // Other statuses leave the row as it is.
        default:
            break;
        }
    } catch (...) {
        Logger::error(QStringLiteral("Upload status handling failed for ") + id + QStringLiteral(": ") +
                      core::currentExceptionText());
    }
}

// Marks the row completed, waits for the message's turn, inserts it and removes the temp file. An
// OwnerChanged leaves row and file for a later replay, while other errors mark the row failed and
// delete the file.
QCoro::Task<> BackgroundUploadManager::onUploadComplete(TaskStatusUpdate update) {
    const QString id = update.task.taskId;
    const auto& h = hooks();
    Logger::info(QStringLiteral("Upload complete: ") + id);
    // Taken before the first co_await, so it stands for the account under which this work began,
    // even if another signs in while the insert waits.
    const AccountSessionTag owner = ownerNow();
    QString failure;
    try {
        // Held for the whole block, because db is a reference obtained from this session and the
        // work below suspends.
        const std::shared_ptr<ChatSession> session = ChatSession::require();
        supabase::SupabaseClient& client = supabase::SupabaseClient::instance();
        ChatDatabase& db = ChatSession::dbOf(session);
        const auto row = db.getMessageById(id);
        if (!row) throw std::runtime_error(("Message not found in database: " + id).toStdString());
        const auto user = db.getCurrentUser();
        if (row->uploadStatus && *row->uploadStatus == u"cancelled") {
            // The user cancelled while the last bytes went up: the object must not stay.
            Logger::info(QStringLiteral("Upload completed but was cancelled - deleting file from storage: ") + id);
            // With no current user or an unsupported type the path is empty and nothing is
            // deleted. A failed delete is only logged, and the row stays cancelled either way.
            const QString path = user ? storagePath(row->type, user->id, id) : QString();
            if (!path.isEmpty()) {
                try {
                    supabase::StorageClient storage = client.storage();
                    const QStringList objects{path};
                    co_await storage.remove(QString::fromLatin1(kBucket), objects);
                    Logger::info(QStringLiteral("Deleted cancelled file from storage: ") + path);
                } catch (...) {
                    Logger::error(QStringLiteral("Failed to delete cancelled file from storage: ") +
                                  core::currentExceptionText());
                }
            }
            co_return;
        }
        if (!user) throw std::runtime_error("No current user");
        const QString path = storagePath(row->type, user->id, id);
        if (path.isEmpty()) throw std::runtime_error(("Unsupported message type: " + row->type).toStdString());
        const QString publicUrl =
            client.storage().publicUrl(QString::fromLatin1(kBucket), path).toString();
        Logger::info(QStringLiteral("Public URL (") + row->type + QStringLiteral("): ") + publicUrl);
        // This speaks for the bytes only, as the insert is still to come. If that fails, the block
        // at the end overwrites the status with failed.
        h.updateUploadStatus(id, QStringLiteral("completed"), 1.0, std::nullopt, std::nullopt);
        QJsonObject metaData;
        // Text that does not parse gives an empty object, not an exception, so the insert then
        // runs without metadata.
        if (!update.task.metaData.isEmpty()) metaData = QJsonDocument::fromJson(update.task.metaData.toUtf8()).object();
        // Behind the files sent just before it, so every member gets them in their order.
        auto turn = insert_turn::waitForTurn(session, *row);
        co_await std::move(turn);
        co_await insertWithRetries(*row, publicUrl, metaData, owner);
        // The insert is done by now, so a leftover file must not reach the outer catch and turn
        // the row to failed.
        try {
            QFile::remove(tempUploadsFolder() + QLatin1Char('/') + id + QStringLiteral(".enc"));
        } catch (...) {
            Logger::warning(QStringLiteral("Failed to delete temp file (non-fatal): ") + core::currentExceptionText());
        }
        Logger::info(QStringLiteral("UPLOAD COMPLETE: ") + id);
        co_return;
    } catch (const OwnerChanged&) {
        // Returning here skips the failure block, which would mark the row failed and delete the
        // encrypted file.
        holdUntilOwnerReturns(std::move(update));
        co_return;
    } catch (...) {
        // The text is carried out of the handler because C++ does not allow co_await inside a
        // catch block, and the cleanup below has to await.
        failure = core::currentExceptionText();
    }
    Logger::error(QStringLiteral("Failed to process uploaded file: ") + failure);
    // A throwing hook is caught on its own so that the temp file is still deleted afterwards.
    try {
        h.updateUploadStatus(id, QStringLiteral("failed"), std::nullopt, std::nullopt,
                             QStringLiteral("Post-upload processing failed: ") + failure);
    } catch (...) {
        Logger::error(QStringLiteral("Failed to process uploaded file: ") + core::currentExceptionText());
    }
    co_await deleteTempEncryptedFile(id);
}

// Before giving up, tries to finish with the insert alone, since a transfer can be reported as
// failed although its bytes reached storage. A probe that throws counts as not recovered, and the
// row is then marked failed.
QCoro::Task<> BackgroundUploadManager::onUploadFailed(TaskStatusUpdate update) {
    const QString id = update.task.taskId;
    Logger::error(QStringLiteral("Upload failed: ") + id);
    const AccountSessionTag owner = ownerNow();
    bool recovered = false;
    try {
        recovered = co_await retryInsertOnlyAs(id, owner);
    } catch (const OwnerChanged&) {
        // The row and the temp files are left untouched, so the replay starts from the same state
        // as this call.
        holdUntilOwnerReturns(std::move(update));
        co_return;
    } catch (...) {
        Logger::warning(QStringLiteral("UPLOAD RECOVERY: ") + id + QStringLiteral(" probe failed: ") +
                        core::currentExceptionText());
    }
    if (recovered) {
        Logger::info(QStringLiteral("UPLOAD RECOVERY: ") + id +
                     QStringLiteral(" — bytes were already in Storage; completed with the insert alone instead of failing"));
        co_await deleteTempEncryptedFile(id);
        co_return;
    }
    try {
        hooks().updateUploadStatus(id, QStringLiteral("failed"), std::nullopt, std::nullopt, QStringLiteral("Upload failed"));
    } catch (...) {
        Logger::error(QStringLiteral("Upload failed: ") + id + QStringLiteral(": ") + core::currentExceptionText());
    }
    co_await deleteTempEncryptedFile(id);
}

QCoro::Task<> BackgroundUploadManager::cancelUpload(QString messageId) {
    Logger::info(QStringLiteral("Cancelling upload: ") + messageId);
    try {
        // Set before the task is looked up, so that an upload not yet enqueued is stopped when
        // startMediaUpload begins. The flag is kept even when a live task was found.
        cancelledIds_.insert(messageId);
        const bool found = TransferFacility::instance().cancelTaskWithId(messageId);
        hooks().updateUploadStatus(messageId, QStringLiteral("cancelled"), std::nullopt, std::nullopt, std::nullopt);
        if (found) {
            Logger::info(QStringLiteral("Upload task cancelled: ") + messageId);
        } else {
            Logger::info(QStringLiteral("Upload task not found (will be cancelled when it starts): ") + messageId);
        }
    } catch (...) {
        Logger::error(QStringLiteral("Error cancelling upload: ") + core::currentExceptionText());
    }
    // With no co_await in the body, this statement is what makes the function a coroutine.
    co_return;
}

// Needed before a cancelled message is sent again; with the flag still set, startMediaUpload would
// mark the row cancelled and return none.
void BackgroundUploadManager::clearCancelledFlag(const QString& messageId) {
    if (cancelledIds_.remove(messageId)) Logger::info(QStringLiteral("Cleared cancelled flag for: ") + messageId);
}

QCoro::Task<> BackgroundUploadManager::deleteTempEncryptedFile(QString messageId) {
    try {
        // The folder is built from the resolver's documents path, so the resolver has to be ready
        // first.
        co_await MediaPathResolver::ensureInitialized();
        const QString folder = tempUploadsFolder();
        for (const QString& name : {messageId + QStringLiteral(".enc"), messageId + QStringLiteral(".rewrap.enc")}) {
            QFile file(folder + QLatin1Char('/') + name);
            // A missing file is normal, since a message need not have both variants.
            if (!file.exists()) continue;
            // Thrown only to reach the catch below, which logs it; a failed removal does not reach
            // the caller.
            if (!file.remove()) throw std::runtime_error(file.errorString().toStdString());
            Logger::info(QStringLiteral("Deleted temp encrypted file: ") + name);
        }
    } catch (...) {
        Logger::warning(QStringLiteral("deleteTempEncryptedFile(") + messageId + QStringLiteral(") failed (non-fatal): ") +
                        core::currentExceptionText());
    }
}

QCoro::Task<> BackgroundUploadManager::initialize() {
    // exchange() sets and tests the flag in one atomic step, so of two simultaneous calls only one
    // gets past.
    if (initialized_.exchange(true)) {
        Logger::warning(QStringLiteral("BackgroundUploadManager already initialized"));
        co_return;
    }
    Logger::info(QStringLiteral("Initializing BackgroundUploadManager..."));
    Logger::info(QStringLiteral("BackgroundUploadManager initialized"));
}

BackgroundUploadManager& BackgroundUploadManager::instance() {
    BackgroundUploadManager* m = installed.load(std::memory_order_acquire);
    return m ? *m : core::ThreadContext::local<BackgroundUploadManager>();
}

// The release store pairs with the acquire load in instance(), so another thread that sees the
// pointer also sees the finished object. The caller keeps ownership and must install null or
// another manager before destroying this one.
void BackgroundUploadManager::install(BackgroundUploadManager* manager) {
    installed.store(manager, std::memory_order_release);
}

}  // namespace velm::chat
