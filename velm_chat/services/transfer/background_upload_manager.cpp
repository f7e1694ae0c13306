#include "velm_chat/services/transfer/background_upload_manager.h"

#include "core/async.h"
#include "velm_chat/database/account_id.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/utils/logger.h"

#include <atomic>

namespace velm::chat {

namespace {
std::atomic<BackgroundUploadManager*> installed{nullptr};
}

QCoro::Task<> BackgroundUploadManager::restoreInProgressUploads(AccountId account) {
    // No transfer task outlives the process here, so every unfinished upload lost its task.
    try {
        ChatDatabase& db = ChatSession::requireDb();
        const qint64 marked = db.execute(QStringLiteral(
            "UPDATE messages SET upload_status = 'failed', upload_error = 'Upload interrupted - please retry' "
            "WHERE upload_status IN ('pending', 'uploading')"));
        if (marked > 0) {
            db.notifyTablesChanged();
            Logger::info(QStringLiteral("Marked ") + QString::number(marked) +
                         QStringLiteral(" interrupted upload(s) as failed for ") + account.owner());
        }
    } catch (...) {
        Logger::error(QStringLiteral("Failed to restore uploads: ") + core::currentExceptionText());
    }
    co_return;
}

QCoro::Task<> BackgroundUploadManager::initialize() {
    if (initialized_.exchange(true)) {
        Logger::warning(QStringLiteral("BackgroundUploadManager already initialized"));
        co_return;
    }
    // There is no platform transfer service to configure on this machine.
    Logger::info(QStringLiteral("Initializing BackgroundUploadManager..."));
    Logger::info(QStringLiteral("BackgroundUploadManager initialized"));
}

BackgroundUploadManager& BackgroundUploadManager::instance() {
    static BackgroundUploadManager defaults;
    BackgroundUploadManager* m = installed.load(std::memory_order_acquire);
    return m ? *m : defaults;
}

void BackgroundUploadManager::install(BackgroundUploadManager* manager) {
    installed.store(manager, std::memory_order_release);
}

}  // namespace velm::chat
