#include "velm_chat/services/background_upload_manager.h"

#include "velm_chat/database/account_id.h"
#include "velm_chat/utils/logger.h"

#include <atomic>

namespace velm::chat {

namespace {
std::atomic<BackgroundUploadManager*> installed{nullptr};
}

QCoro::Task<> BackgroundUploadManager::restoreInProgressUploads(AccountId account) {
    // Without a platform transfer service there are no tasks to reconcile with.
    Logger::debug(QStringLiteral("BackgroundUploadManager: no background transfer service; nothing to restore for ") +
                  account.owner());
    co_return;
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
