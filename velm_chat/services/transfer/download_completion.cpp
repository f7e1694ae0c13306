// The end of a download task of BackgroundDownloadManager: the encrypted temporary file
// becomes the message's plaintext file in the media cache.
#include "velm_chat/services/transfer/background_download_manager.h"

#include "core/async.h"
#include "platform/private_files.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/database/task_owner.h"
#include "velm_chat/services/network/transient_network_exception.h"
#include "velm_chat/services/transfer/download_services.h"
#include "velm_chat/services/transfer/incoming_media_semaphore.h"
#include "velm_chat/services/transfer/media_auto_download_prefs.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_chat/services/transfer/received_media_files.h"
#include "velm_chat/utils/logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <typeinfo>

namespace velm::chat {

namespace {
// A processing step that failed, with the name of its kind for the diagnostic line.
struct ProcessingFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The completion stopped on purpose after recording its own status (no report).
struct DeferredCompletion {};

// Throws a typed error, so the std::exception handler in processCompletedDownload can record both
// the text and a type name.
[[noreturn]] void fail(const QString& text) { throw ProcessingFailure(text.toStdString()); }

// Whether the row is completed and its file is on disk.
bool completedWithFile(const std::optional<Message>& row, QString* file) {
    // A row counts as done only with the completed status and a media path together; a missing row
    // or an empty status gives false.
    if (!row || row->downloadStatus.value_or(QString()) != u"completed" || !row->mediaPath) return false;
    // A path that cannot be resolved is treated as a file that is not there, so the caller goes on
    // with its normal work.
    try {
        *file = MediaPathResolver::resolve(*row->mediaPath);
    } catch (...) {
        return false;
    }
    return !file->isEmpty() && QFileInfo(*file).isFile();
}
}  // namespace

// The state of one finished download, shared by the coroutine steps and by the decrypt job. It is
// held through a shared_ptr, so the job can still read it after the manager is gone.
struct BackgroundDownloadManager::Completion {
    QString id;
    Message row;
    QString tempPath;
    QString userId;
    QString destination;
    std::shared_ptr<DownloadServices> services;
    QString iv;
    // Empty with epochResolved true means the pairwise key applies; a number selects that version
    // of the group key.
    std::optional<qint64> epoch;
    bool epochResolved = false;
    // Whether a failure is reported to the server. It stays false for failures that do not point
    // to the sender's key, such as a missing file or an unreachable group key.
    bool reportable = false;
    // Set only when the decryption itself threw. A key that could not be loaded leaves it empty,
    // and then no IV healing is tried.
    std::optional<QString> failedIv;
    // Weak, so a waiting completion does not keep a closed session alive; stillCurrent locks it
    // for each check.
    std::weak_ptr<ChatSession> session;
    std::shared_ptr<bool> alive;
};

// Runs the processing, then removes the temporary file, then starts a download that healing has
// queued, and last rethrows what escaped. The restart comes after the removal, so the cleanup of
// the old task cannot hit the new download's file.
QCoro::Task<> BackgroundDownloadManager::onDownloadComplete(DownloadTask task) {
    // Copied before the first suspension: the manager may be destroyed meanwhile, and the flag
    // must be readable without touching this.
    const std::shared_ptr<bool> alive = alive_;
    std::exception_ptr escaped;
    try {
        co_await processCompletedDownload(task);
    } catch (...) {
        // Kept for later because a handler cannot co_await, and the cleanup below has to run on
        // failure too.
        escaped = std::current_exception();
    }
    deleteTempDownloadFile(task);
    if (*alive) co_await drainStaleIvSelfHeal(task.taskId);
    if (escaped) std::rethrow_exception(escaped);
}

// Turns the downloaded file into the cached one and updates the row. After a suspension it checks
// stillCurrent before writing, so a sign-out or account switch ends it silently. Errors are
// collected in failure and handled after the try block, where awaiting is allowed again.
QCoro::Task<> BackgroundDownloadManager::processCompletedDownload(DownloadTask task) {
    auto c = std::make_shared<Completion>();
    c->id = task.taskId;
    c->session = ChatSession::current();
    c->alive = alive_;
    std::optional<QString> failure;
    QString kind;
    bool deferred = false;
    try {
        c->services = requireServices();
        co_await MediaPathResolver::ensureInitialized();
        if (!stillCurrent(c)) co_return;
        const std::optional<Message> row = c->services->getMessageById(c->id);
        if (!row) fail(QStringLiteral("Message not found in database: ") + c->id);
        c->row = *row;
        // A second completion for the same message ends here without touching the cached file or
        // sending another acknowledgment. An error in this check is dropped and the normal
        // processing goes on.
        try {
            QString existing;
            if (completedWithFile(row, &existing)) {
                Logger::info(QStringLiteral("DUP COMPLETE: ") + c->id +
                             QStringLiteral(" already completed by another handler (file exists at ") + existing +
                             QStringLiteral(") — skipping duplicate processing"));
                co_return;
            }
        } catch (...) {
        }
        c->tempPath = task.filePath();
        if (c->tempPath.isEmpty()) fail(QStringLiteral("Downloaded file path is empty"));
        if (!QFileInfo(c->tempPath).isFile()) fail(QStringLiteral("Downloaded file not found: ") + c->tempPath);
        const std::optional<QString> user = c->services->currentUserId();
        if (!user) fail(QStringLiteral("No current user available for decryption"));
        c->userId = *user;
        const auto destination = received_media_files::destinationFor(c->row.type, c->id, c->row.originalFilename);
        if (!destination) fail(QStringLiteral("Unsupported message type: ") + c->row.type);
        const std::shared_ptr<ChatSession> held = c->session.lock();
        // With the session gone, stillCurrent is false as well, so this throw ends the completion
        // without a failed status being written.
        if (!held) throw NoChatSession::instance();
        const QString folder = QDir(MediaPathResolver::accountMediaPath(held->account())).filePath(destination->folder);
        if (!platform::ensurePrivateFolder(folder)) fail(QStringLiteral("Could not create the media folder"));
        // The file name can depend on the message's original filename, so the joined path must be
        // confirmed to lie within the folder; no result fails the download.
        const std::optional<QString> inside = received_media_files::pathInside(folder, destination->name);
        if (!inside) fail(QStringLiteral("Unsafe destination for ") + c->id);
        c->destination = *inside;

        if (!c->row.isEncrypted) {
            // QFile::rename and QFile::copy do not overwrite an existing target, so a leftover
            // file has to go first.
            QFile::remove(c->destination);
            if (!QFile::rename(c->tempPath, c->destination)) {
                // Fallback when the rename fails. A copy leaves its source behind, hence the
                // separate removal.
                if (!QFile::copy(c->tempPath, c->destination)) fail(QStringLiteral("Could not move the plaintext media"));
                QFile::remove(c->tempPath);
            }
            // A copy takes its source's mode.
            platform::tightenIfExists(c->destination);
            Logger::info(QStringLiteral("Plaintext media moved to: ") + c->destination);
        } else {
            c->iv = c->row.iv.value_or(QString());
            auto resolving = resolveEncryptionEpoch(c->id, task);
            // Three outcomes matter: (7, true) decrypts with group key version 7, (none, true)
            // with the pairwise key, and (none, false) means the version could not be learned.
            const auto [epoch, resolved] = co_await std::move(resolving);
            c->epoch = epoch;
            c->epochResolved = resolved;
            if (!stillCurrent(c)) co_return;
            // Only a conversation known to be a group is deferred here. Another unresolved one
            // still gets a pairwise attempt, but since epochResolved is false, a failed decryption
            // is not reported to the server.
            if (!resolved && c->services->isConversationProvablyGroup(c->row.conversationId)) {
                Logger::warning(QStringLiteral("EPOCH UNRESOLVED: ") + c->id +
                                QStringLiteral(" is in a group but we could not learn which key version encrypted it. "
                                               "Deferring — NOT decrypting with the 1:1 key, and NOT reporting decryption_failed."));
                writeStatus(c->id, DownloadStatus::failed, std::nullopt,
                            QStringLiteral("Could not verify the encryption key — tap to retry"), true);
                // Returns with failure empty, so handleProcessingFailure does not run and the
                // retry text just written stays on the row.
                co_return;
            }
            co_await decryptInto(c);
            if (!stillCurrent(c)) co_return;
        }
        // Runs only once the plaintext is at its destination, so the row does not point to a file
        // still being written. The path is stored in relative form and goes through
        // MediaPathResolver::resolve when read.
        c->services->updateAfterDownload(c->id, MediaPathResolver::toRelative(c->destination));
        if (c->row.type == u"video") {
            // The video is already usable at this point, so a thumbnail error is logged and does
            // not turn the download into a failure.
            try {
                auto making = c->services->makeReceivedVideoThumbnail(c->destination, c->id);
                const std::optional<QString> thumbnail = co_await std::move(making);
                if (thumbnail && stillCurrent(c)) {
                    c->services->updateVideoThumbnailPath(c->id, MediaPathResolver::toRelative(*thumbnail));
                }
            } catch (...) {
                Logger::warning(QStringLiteral("THUMBNAIL: Generation failed for ") + c->id + QStringLiteral(": ") +
                                core::currentExceptionText());
            }
        }
        if (!stillCurrent(c)) co_return;
        co_await sendDeliveryAcknowledgment(c->id);
        co_return;
    } catch (const DeferredCompletion&) {
        // Whoever threw this has either written the status already or found the session gone, so
        // nothing more is recorded.
        deferred = true;
    } catch (const std::exception& e) {
        failure = core::currentExceptionText();
        // The dynamic type's name, in a compiler-dependent spelling. It goes to the trace line
        // only, while the error text goes to the row.
        kind = QString::fromLatin1(typeid(e).name());
    } catch (...) {
        failure = core::currentExceptionText();
        kind = QStringLiteral("unknown");
    }
    if (deferred || !failure || !stillCurrent(c)) co_return;
    co_await handleProcessingFailure(c, *failure, kind);
}

// True while the manager lives and the session the completion started under is still the current
// one. The alive flag is tested first; callers repeat the check after a suspension, because either
// can change while they wait.
bool BackgroundDownloadManager::stillCurrent(const std::shared_ptr<Completion>& c) {
    if (!c->alive || !*c->alive) return false;
    const std::shared_ptr<ChatSession> held = c->session.lock();
    return held && held->isCurrent();
}

// Chooses the key first and then runs the decryption in a slot of the semaphore, so waiting for a
// key does not occupy a slot. Failures leave as exceptions, with reportable and failedIv telling
// handleProcessingFailure what to do.
QCoro::Task<> BackgroundDownloadManager::decryptInto(std::shared_ptr<Completion> c) {
    crypto::SecureBytes groupKey;
    if (c->epoch) {
        try {
            auto loading = c->services->loadGroupKey(c->row.conversationId, c->userId, *c->epoch);
            groupKey = co_await std::move(loading);
        } catch (const TransientNetworkException& e) {
            // Checked before the status is written: a row must not be changed for a session that
            // has ended during the key request.
            if (!stillCurrent(c)) throw DeferredCompletion();
            Logger::warning(QStringLiteral("GROUP KEY UNREACHABLE for ") + c->id + QStringLiteral(": ") + e.toString() +
                            QStringLiteral(" — deferring"));
            writeStatus(c->id, DownloadStatus::failed, std::nullopt,
                        QStringLiteral("Could not fetch the group key — tap to retry"), true);
            throw DeferredCompletion();
        } catch (...) {
            // A key failure that is not a passing network problem will be reported. failedIv stays
            // empty, since a different IV would not help without the key.
            c->reportable = true;
            throw;
        }
    }
    QString peer;
    if (!c->epoch) {
        // An own message sent from another device of the account carries oneself as sender:
        // the pairwise secret is with the chat's other member, as for the text.
        auto asking = c->services->peerForDecrypt(c->row.conversationId, c->userId, c->row.senderId);
        const std::optional<QString> found = co_await std::move(asking);
        if (!stillCurrent(c)) throw DeferredCompletion();
        // Fails locally without a server report, because reportable is still false here.
        if (!found) fail(QStringLiteral("No direct-chat peer known for ") + c->row.conversationId);
        peer = *found;
    }
    // A coroutine lambda reads its captures from the closure object, not from its own frame. The
    // closure must therefore outlive the run, which holds because job is a local of this coroutine
    // and is awaited below.
    std::function<QCoro::Task<>()> job = [c, groupKey, peer]() -> QCoro::Task<> {
        // The slot may come after the manager or the session is gone.
        if (!stillCurrent(c)) co_return;
        // Sampled before decrypting, to tell partial output of this attempt from a file that was
        // already there. If it was absent, a failure removes what was written; if it was present,
        // the file is kept.
        const bool existed = QFileInfo::exists(c->destination);
        try {
            if (c->epoch) {
                auto decrypting = c->services->decryptFileWithGroupKey(c->tempPath, groupKey, c->iv, c->destination);
                co_await std::move(decrypting);
            } else {
                auto decrypting = c->services->decryptFile(c->row.conversationId, c->userId, c->tempPath, c->iv,
                                                           c->destination, peer);
                co_await std::move(decrypting);
            }
        } catch (...) {
            // With an unresolved epoch the wrong kind of key may have been used, so the failure
            // says nothing certain about the sender's encryption and is not reported.
            c->reportable = c->epochResolved;
            c->failedIv = c->iv;
            if (!existed) {
                QFile::remove(c->destination);
            } else {
                Logger::info(QStringLiteral("Decrypt failed for ") + c->id +
                             QStringLiteral(" but finalPath pre-existed — another task produced it; NOT deleting the cached file"));
            }
            throw;
        }
    };
    co_await IncomingMediaSemaphore::instance().run(job);
}

// Works in a fixed order: look for a result from another handler, write the failed status, try to
// heal a stale IV, and report to the server only if healing did not succeed.
QCoro::Task<> BackgroundDownloadManager::handleProcessingFailure(std::shared_ptr<Completion> c, QString error,
                                                                  QString kind) {
    Logger::error(QStringLiteral("Failed to process downloaded file: ") + error);
    Logger::info(QStringLiteral("[DIAG_TRACE] media_dl message_id=") + c->id + QStringLiteral(" phase=decrypt_fail err_summary=") +
                 kind);
    // The completion has no services when requireServices itself threw. Without a fallback either,
    // no status can be written.
    std::shared_ptr<DownloadServices> s = c->services ? c->services : services();
    if (!s) co_return;
    try {
        QString existing;
        // Looked up again because another handler may have finished the message while this one was
        // waiting for a key or a slot.
        if (completedWithFile(s->getMessageById(c->id), &existing)) {
            Logger::info(QStringLiteral("DUP COMPLETE RECOVERY: ") + c->id +
                         QStringLiteral(" — our decrypt failed but another handler already produced a valid cached file at ") +
                         existing +
                         QStringLiteral(". Treating as success and suppressing the failed-status overwrite and the server "
                                        "decryption_failed report."));
            co_return;
        }
    } catch (...) {
        Logger::warning(QStringLiteral("DUP COMPLETE RECOVERY check failed for ") + c->id + QStringLiteral(": ") +
                        core::currentExceptionText());
    }
    // Written before healing, so the row is already marked failed if the server cannot be asked. A
    // successful heal replaces it with pending.
    writeStatus(c->id, DownloadStatus::failed, std::nullopt, QStringLiteral("Decryption failed: ") + error, true);
    if (c->failedIv) {
        try {
            auto healing = tryHealStaleIv(*c->failedIv, c->id);
            const bool healed = co_await std::move(healing);
            if (!stillCurrent(c)) co_return;
            if (healed) {
                Logger::info(QStringLiteral("🔐 STALE IV HEALED: ") + c->id +
                             QStringLiteral(" — the server row carries a different IV than the one that just failed. Adopted "
                                            "it, re-armed the download, and deliberately NOT reporting decryption_failed — "
                                            "reporting would make the sender rotate the epoch and re-encrypt this media for "
                                            "the whole group again."));
                co_return;
            }
        } catch (...) {
            Logger::warning(QStringLiteral("STALE IV: heal failed for ") + c->id + QStringLiteral(": ") + core::currentExceptionText());
        }
    }
    // The local status is settled by now, so a failed report is only logged.
    if (c->reportable) {
        Logger::info(QStringLiteral("DECRYPTION_FAILED: Reporting to server for message: ") + c->id);
        try {
            auto reporting = s->reportDecryptionFailed(c->id);
            co_await std::move(reporting);
        } catch (...) {
            Logger::warning(QStringLiteral("DECRYPTION_FAILED report failed for ") + c->id + QStringLiteral(": ") +
                            core::currentExceptionText());
        }
    }
}

// Asks the cheapest source first: the task's own data, then a remembered hint, then the server.
// The second value tells whether the answer is certain; an empty epoch with true is a definite
// answer.
QCoro::Task<std::pair<std::optional<qint64>, bool>> BackgroundDownloadManager::resolveEncryptionEpoch(QString messageId,
                                                                                                     DownloadTask task) {
    const DownloadEpoch fromTask = TaskOwner::downloadEpochOf(task.transfer());
    if (fromTask.known) co_return std::make_pair(fromTask.epoch, true);
    if (encryptionEpochHints_.contains(messageId)) {
        // A hint is used once. It has to leave the hash and the order list together, or the two
        // would disagree about which ids are held.
        const std::optional<qint64> hint = encryptionEpochHints_.take(messageId);
        hintOrder_.removeOne(messageId);
        co_return std::make_pair(hint, true);
    }
    auto fetching = requireServices()->fetchMessageEncryptionEpoch(messageId);
    const EpochAnswer answer = co_await std::move(fetching);
    co_return std::make_pair(answer.epoch, answer.resolved);
}

// Returns true only when the row has received a different IV and a new download is queued; errors
// and a changed session give false. The download itself is started later by drainStaleIvSelfHeal.
QCoro::Task<bool> BackgroundDownloadManager::tryHealStaleIv(QString failedIv, QString messageId) {
    try {
        const int count = staleIvHealCounts_.value(messageId, 0);
        // Bounds the cycle of download, failed decryption and healing for one message. At the
        // limit the result is false, and the caller goes on to its report.
        if (count >= kMaxIvHeals) {
            Logger::info(QStringLiteral("STALE IV: ") + messageId + QStringLiteral(" already healed ") + QString::number(count) +
                         QStringLiteral(" time(s) this launch — reporting instead of healing again"));
            co_return false;
        }
        std::shared_ptr<DownloadServices> s = requireServices();
        const std::shared_ptr<ChatSession> started = ChatSession::current();
        const std::shared_ptr<bool> alive = alive_;
        auto fetching = s->fetchMessageMediaCrypto(messageId);
        const MediaCryptoAnswer server = co_await std::move(fetching);
        if (!*alive || !started || !started->isCurrent()) co_return false;
        if (!server.resolved) co_return false;
        // Without a media URL there is nothing to download again, so the general decryption error
        // on the row is replaced by a text the user can act on.
        if (!server.mediaUrl) {
            writeStatus(messageId, DownloadStatus::failed, std::nullopt,
                        QStringLiteral("Media expired — ask the sender to send it again"), true);
            co_return false;
        }
        // The same IV would fail the same way. If A failed and the server has A, this gives false;
        // if the server has B, B is adopted and the download repeated.
        if (!server.iv || *server.iv == failedIv) co_return false;
        remember(staleIvHealCounts_, healOrder_, messageId);
        // The new values go into the row before it becomes pending, so a download picked up from
        // that status finds the new IV.
        s->updateEncryptionMetadata(messageId, *server.iv, server.authTag);
        writeStatus(messageId, DownloadStatus::pending, std::nullopt, QString(), true);
        QJsonObject metadata{{QStringLiteral("iv"), *server.iv}};
        if (server.authTag) metadata.insert(QStringLiteral("authTag"), *server.authTag);
        // Only queued here, because the finished task's temporary file is still to be deleted;
        // onDownloadComplete drains the entry after that.
        staleIvReenqueue_.insert(messageId, Reenqueue{server.epoch, *server.mediaUrl, metadata});
        co_return true;
    } catch (...) {
        Logger::warning(QStringLiteral("STALE IV: heal probe failed for ") + messageId + QStringLiteral(": ") +
                        core::currentExceptionText());
        co_return false;
    }
}

// Counts an id and keeps at most kMaxRemembered of them. The list holds the ids in order of first
// use, and a repeated id keeps its place. With a full list a, b, c, adding d drops a, whose count
// then starts again at zero.
void BackgroundDownloadManager::remember(QHash<QString, int>& counts, QList<QString>& order, const QString& id) {
    if (!counts.contains(id)) {
        if (order.size() >= kMaxRemembered) counts.remove(order.takeFirst());
        order.append(id);
    }
    counts[id] += 1;
}

QCoro::Task<> BackgroundDownloadManager::drainStaleIvSelfHeal(QString messageId) {
    if (!staleIvReenqueue_.contains(messageId)) co_return;
    // Taken out before the attempt, so an entry is used once even if the start below throws.
    const Reenqueue entry = staleIvReenqueue_.take(messageId);
    try {
        const std::optional<Message> row = requireServices()->getMessageById(messageId);
        // The row may have been deleted or completed by another handler since healing queued the
        // entry.
        if (!row || row->downloadStatus.value_or(QString()) == u"completed") co_return;
        // The entry is dropped here, but the row keeps the pending status and new IV that healing
        // wrote.
        if (MediaAutoDownloadPrefs::shouldDeferIncomingAutoMediaDownloadForType(row->type, row->mediaSize)) {
            Logger::info(QStringLiteral("STALE IV: re-enqueue of ") + messageId +
                         QStringLiteral(" waits for the deferred-download sweep"));
            co_return;
        }
        auto starting = startMediaDownload(entry.epoch, true, entry.encryptionMetadata, entry.mediaUrl, messageId,
                                           row->type, row->mediaSize);
        co_await std::move(starting);
    } catch (...) {
        Logger::warning(QStringLiteral("STALE IV: re-enqueue failed for ") + messageId + QStringLiteral(": ") +
                        core::currentExceptionText());
    }
}

void BackgroundDownloadManager::deleteTempDownloadFile(const DownloadTask& task) {
    try {
        const QString path = task.filePath();
        // A plaintext file has normally been moved away by now, so a missing file is no error. An
        // encrypted one is removed after success and failure alike, which is why healing needs a
        // fresh download.
        if (!path.isEmpty() && QFileInfo::exists(path) && !QFile::remove(path)) {
            Logger::warning(QStringLiteral("Failed to delete temp encrypted file (non-fatal): could not remove ") + path);
        }
    } catch (...) {
        Logger::warning(QStringLiteral("Failed to delete temp encrypted file (non-fatal): ") + core::currentExceptionText());
    }
}

// Keeps its errors to itself: an exception leaving here would reach the handlers of
// processCompletedDownload and treat a finished download as failed.
QCoro::Task<> BackgroundDownloadManager::sendDeliveryAcknowledgment(QString messageId) {
    try {
        auto sending = requireServices()->acknowledgeMediaDownloaded(messageId);
        const QJsonObject answer = co_await std::move(sending);
        // An answer without a success field reads as false and is logged as a failed update.
        if (answer.value(QStringLiteral("success")).toBool()) {
            Logger::info(QStringLiteral("MEDIA DOWNLOAD ACK: Remote updated successfully"));
        } else {
            Logger::warning(QStringLiteral("MEDIA DOWNLOAD ACK: Remote update failed: ") +
                            QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Compact)));
        }
    } catch (...) {
        Logger::warning(QStringLiteral("MEDIA DOWNLOAD ACK: ") + core::currentExceptionText());
    }
}

}  // namespace velm::chat
