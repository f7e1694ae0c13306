/*
 * Gives each thread context its own manager, whose initialize takes effect once and answers later
 * calls with a warning.
 */
#include "velm_chat/services/background_download_manager.h"

#include "core/thread_context.h"
#include "velm_chat/utils/logger.h"

namespace velm::chat {

BackgroundDownloadManager& BackgroundDownloadManager::instance() {
    return core::ThreadContext::local<BackgroundDownloadManager>();
}

QCoro::Task<> BackgroundDownloadManager::initialize() {
    if (initialized_) {
        Logger::warning(QStringLiteral("BackgroundDownloadManager already initialized"));
        co_return;
    }
    Logger::info(QStringLiteral("Initializing BackgroundDownloadManager..."));
    Logger::info(QStringLiteral("BackgroundDownloadManager initialized"));
    // Nothing above waits, so no second call in this context can pass the check first.
    initialized_ = true;
}

}  // namespace velm::chat
