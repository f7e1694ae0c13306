// Start-up upkeep of uploads: rows that wait for an upload meet the live transfer tasks,
// tasks that no row wants are cancelled, and encrypted temporary files that no pending
// upload needs are swept.
#include "velm_chat/services/transfer/background_upload_manager.h"

#include "core/async.h"
#include "core/clock.h"
#include "velm_chat/database/account_id.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/database/task_owner.h"
#include "velm_chat/models/transfer_task.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_chat/services/transfer/temp_file_owners.h"
#include "velm_chat/services/transfer/transfer_facility.h"
#include "velm_chat/utils/logger.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace velm::chat {

// Matches the account's pending upload rows against the live tasks of the "default" group, in both
// directions: a row without a task is marked failed, and a task without a row is cancelled unless
// it belongs to another account. The database and the task list are each read once, after the held
// uploads are handed over. The temp-file sweep comes last.
QCoro::Task<> BackgroundUploadManager::restoreInProgressUploads(AccountId account) {
    const auto& h = hooks();
    // Taken before the first await, so that the check below can tell whether the session was
    // replaced while the hand-over was suspended. Nothing is awaited between that check and the
    // last cancel; an await added there would need the check again.
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    co_await handOverHeldUploads(account);
    // The rows are read from the installed session: once another account's is installed,
    // its rows would mark this account's live tasks orphans.
    if (!session || !(session->account() == account) || !ChatSession::stillCurrent(session)) {
        Logger::info(QStringLiteral("Upload restoration skipped: the account's session is no longer the installed one"));
        co_return;
    }
    try {
        Logger::info(QStringLiteral("Restoring in-progress uploads..."));
        const std::vector<Message> rows = h.pendingUploads();
        Logger::info(QStringLiteral("Found ") + QString::number(rows.size()) + QStringLiteral(" pending uploads in database"));
        if (rows.empty()) {
            Logger::info(QStringLiteral("No uploads to restore"));
            co_return;
        }
        TransferFacility& facility = TransferFacility::instance();
        // A list returned by value, so cancelling tasks further down does not disturb the loop
        // over it.
        const std::vector<TransferTask> tasks = facility.allUploadTasks(QStringLiteral("default"));
        Logger::info(QStringLiteral("Found ") + QString::number(tasks.size()) + QStringLiteral(" active upload tasks in OS"));
        QSet<QString> taskIds;
        for (const auto& task : tasks) taskIds.insert(task.taskId);
        QSet<QString> rowIds;
        int restored = 0;
        int stuck = 0;
        for (const Message& row : rows) {
            // A row with no task id of its own is looked up under its message id. Both ids go into
            // rowIds: a row m1 with task id t9 protects a live task named t9 and one named m1 from
            // the orphan pass.
            const QString taskId = row.uploadTaskId.value_or(row.id);
            rowIds.insert(taskId);
            rowIds.insert(row.id);
            if (!taskIds.contains(taskId)) {
                Logger::warning(QStringLiteral("Stuck upload found: ") + row.id + QStringLiteral(" - no OS task"));
                // Tasks live in memory only, so a row left pending by an earlier run has nothing
                // to carry it on. Marking it failed ends the wait and gives the user a reason to
                // retry.
                h.updateUploadStatus(row.id, QStringLiteral("failed"), std::nullopt, std::nullopt,
                                     QStringLiteral("Upload interrupted - please retry"));
                ++stuck;
            } else {
                Logger::info(QStringLiteral("Restored upload: ") + row.id + QStringLiteral(" (") + row.type + QStringLiteral(")"));
                ++restored;
            }
        }
        int orphaned = 0;
        int leftAlone = 0;
        for (const auto& task : tasks) {
            if (rowIds.contains(task.taskId)) continue;
            // A task that names no owner counts as this account's and is cancelled; one owned by
            // another account is left alone, because its row would not be among those read here.
            const auto owner = TaskOwner::of(task);
            if (owner && !(*owner == account)) {
                ++leftAlone;
                continue;
            }
            Logger::warning(QStringLiteral("Orphaned upload task found: ") + task.taskId + QStringLiteral(" - cancelling"));
            facility.cancelTaskWithId(task.taskId);
            ++orphaned;
        }
        Logger::info(QStringLiteral("Upload restoration complete:"));
        Logger::info(QStringLiteral("   - Restored: ") + QString::number(restored));
        Logger::info(QStringLiteral("   - Stuck (marked failed): ") + QString::number(stuck));
        Logger::info(QStringLiteral("   - Orphaned (cancelled): ") + QString::number(orphaned));
        if (leftAlone > 0) Logger::info(QStringLiteral("   - Left alone (another account's): ") + QString::number(leftAlone));
    } catch (...) {
        // A failure is logged and goes no further, so the sweep below still runs.
        Logger::error(QStringLiteral("Failed to restore uploads: ") + core::currentExceptionText());
    }
    co_await sweepOrphanedTempEncryptedFiles();
}

// Deletes old ".enc" files from the shared temp_uploads folder once no account's pending,
// uploading or paused upload needs them. A failure ends the sweep with a warning and does not
// reach the caller.
QCoro::Task<> BackgroundUploadManager::sweepOrphanedTempEncryptedFiles() {
    try {
        co_await MediaPathResolver::ensureInitialized();
        const QDir folder(MediaPathResolver::documentsPath() + QStringLiteral("/temp_uploads"));
        if (!folder.exists()) co_return;
        const QStringList kLiveUploads{QStringLiteral("pending"), QStringLiteral("uploading"), QStringLiteral("paused")};
        const qint64 now = core::clock().nowMs();
        int swept = 0;
        for (const QFileInfo& file : folder.entryInfoList(QDir::Files | QDir::Hidden)) {
            const QString name = file.fileName();
            if (!name.endsWith(QStringLiteral(".enc"))) continue;
            const QDateTime changed = file.lastModified();
            // Leaves recent files alone, whatever the database says of them. A change time ahead
            // of the clock gives a negative age and also keeps the file; an unreadable time leaves
            // the decision to the ownership check.
            if (changed.isValid() && now - changed.toMSecsSinceEpoch() < kSweepAgeMs) continue;
            // Gets the id back from the file name: "m1.enc" and "m1.rewrap.enc" both give "m1", by
            // cutting 4 characters and then, where present, 7 more.
            QString id = name.chopped(4);
            if (id.endsWith(QStringLiteral(".rewrap"))) id.chop(7);
            // The folder is every account's: a file stays while any account's upload wants it.
            if (temp_file_owners::isWantedByAnyAccount(id, QStringLiteral("upload_status"), kLiveUploads)) continue;
            if (QFile::remove(file.absoluteFilePath())) ++swept;
        }
        if (swept > 0) Logger::info(QStringLiteral("Swept ") + QString::number(swept) + QStringLiteral(" orphaned temp encrypted file(s)"));
    } catch (...) {
        Logger::warning(QStringLiteral("Orphaned temp-file sweep failed (non-fatal): ") + core::currentExceptionText());
    }
}

}  // namespace velm::chat
