/*
 * Keeps one manager per thread context and marks it ready on the first initialize; further calls
 * only log a warning.
 */
#include "velm_chat/services/background_upload_manager.h"

#include "core/thread_context.h"
#include "velm_chat/utils/logger.h"

namespace velm::chat {

BackgroundUploadManager& BackgroundUploadManager::instance() {
    return core::ThreadContext::local<BackgroundUploadManager>();
}

QCoro::Task<> BackgroundUploadManager::initialize() {
    if (initialized_) {
        Logger::warning(QStringLiteral("BackgroundUploadManager already initialized"));
        co_return;
    }
    Logger::info(QStringLiteral("Initializing BackgroundUploadManager..."));
    Logger::info(QStringLiteral("BackgroundUploadManager initialized"));
    // Set without any wait before it, so the flag already holds when the call returns.
    initialized_ = true;
}

}  // namespace velm::chat
