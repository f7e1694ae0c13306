#include "velm_chat/services/transfer/background_download_manager.h"

#include "core/async.h"
#include "core/clock.h"
#include "platform/app_folders.h"
#include "velm_chat/database/account_id.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/database/filter.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_chat/utils/logger.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>

namespace velm::chat {

namespace {
std::atomic<BackgroundDownloadManager*> installed{nullptr};

const QString kTempPrefix = QStringLiteral("encrypted_");
const QString kTempSuffix = QStringLiteral(".enc");
constexpr qint64 kOrphanAgeMinutes = 5;

bool isWebAddress(const QString& path) {
    return path.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
           path.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
}

// The message id of "encrypted_<stamp>_<message id>.enc"; empty when there is none.
QString messageIdOfTempFile(const QString& name) {
    const qsizetype cut = name.indexOf(QLatin1Char('_'), kTempPrefix.size());
    if (cut < 0) return {};
    return name.mid(cut + 1, name.size() - cut - 1 - kTempSuffix.size());
}

bool isOldEnough(const QFileInfo& file) {
    const QDateTime modified = file.lastModified();
    if (!modified.isValid()) return true;
    const qint64 ageMs = core::clock().nowMs() - modified.toMSecsSinceEpoch();
    return ageMs / 60000 >= kOrphanAgeMinutes;
}
}  // namespace

QCoro::Task<> BackgroundDownloadManager::restoreInProgressDownloads(AccountId account) {
    // No transfer task outlives the process here, so every unfinished row has lost its task;
    // only a pending row that never started keeps waiting for its turn.
    try {
        ChatDatabase& db = ChatSession::requireDb();
        const qint64 marked = db.execute(QStringLiteral(
            "UPDATE messages SET download_status = 'failed', download_error = 'Download interrupted - please retry' "
            "WHERE download_status IN ('pending', 'downloading') AND NOT (download_status = 'pending' "
            "AND download_task_id IS NULL AND download_started_at IS NULL)"));
        if (marked > 0) {
            db.notifyTablesChanged();
            Logger::info(QStringLiteral("Marked ") + QString::number(marked) +
                         QStringLiteral(" interrupted download(s) as failed for ") + account.owner());
        }
    } catch (...) {
        Logger::error(QStringLiteral("Failed to restore downloads: ") + core::currentExceptionText());
    }
    co_return;
}

QCoro::Task<> BackgroundDownloadManager::recoverFalselyFailedDownloads() {
    try {
        co_await MediaPathResolver::ensureInitialized();
        ChatDatabase& db = ChatSession::requireDb();
        const auto rows = db.select(QStringLiteral(
            "SELECT id, type, media_path FROM messages WHERE download_status = 'failed' AND media_path IS NOT NULL"));
        int flipped = 0;
        for (const auto& row : rows) {
            const QString id = row.value(QStringLiteral("id")).toText();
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
                MessagesCompanion done;
                done.downloadStatus = QStringLiteral("completed");
                done.downloadProgress = 1.0;
                ChatSession::requireDb().update(done, Filter::equals(Message::schema().column(QStringLiteral("id")), id));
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
        const QDir folder(QDir(platform::AppFolders::instance().applicationSupport()).filePath(QStringLiteral("temp_downloads")));
        if (!folder.exists()) co_return;
        int swept = 0;
        for (const QFileInfo& file : folder.entryInfoList(QDir::Files)) {
            const QString name = file.fileName();
            if (!name.startsWith(kTempPrefix) || !name.endsWith(kTempSuffix) || !isOldEnough(file)) continue;
            const QString messageId = messageIdOfTempFile(name);
            if (messageId.isEmpty()) continue;
            const auto live = ChatSession::requireDb().select(
                QStringLiteral("SELECT 1 FROM messages WHERE id = ? AND download_status IN ('pending', 'downloading', 'paused')"),
                {messageId});
            if (!live.empty()) continue;
            if (QFile::remove(file.filePath())) ++swept;
        }
        if (swept > 0) Logger::info(QStringLiteral("Swept ") + QString::number(swept) + QStringLiteral(" orphaned temp download file(s)"));
    } catch (...) {
        Logger::warning(QStringLiteral("Orphaned temp-download sweep failed (non-fatal): ") + core::currentExceptionText());
    }
}

QCoro::Task<> BackgroundDownloadManager::initialize() {
    if (initialized_.exchange(true)) {
        Logger::warning(QStringLiteral("BackgroundDownloadManager already initialized"));
        co_return;
    }
    // There is no platform transfer service to configure on this machine.
    Logger::info(QStringLiteral("Initializing BackgroundDownloadManager..."));
    Logger::info(QStringLiteral("BackgroundDownloadManager initialized"));
}

BackgroundDownloadManager& BackgroundDownloadManager::instance() {
    static BackgroundDownloadManager defaults;
    BackgroundDownloadManager* m = installed.load(std::memory_order_acquire);
    return m ? *m : defaults;
}

void BackgroundDownloadManager::install(BackgroundDownloadManager* manager) {
    installed.store(manager, std::memory_order_release);
}

}  // namespace velm::chat
