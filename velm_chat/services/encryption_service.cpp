#include "velm_chat/services/encryption_service.h"

#include "core/thread_context.h"
#include "velm_chat/utils/logger.h"

namespace velm::chat {

namespace {
struct CatchupCheck {
    std::function<bool()> check;
};
}  // namespace

QCoro::Task<> EncryptionService::initialize() {
    Logger::info(QStringLiteral("Initializing encryption service..."));
    Logger::info(QStringLiteral("Encryption service initialized"));
    co_return;
}

std::function<bool()>& EncryptionService::groupCatchupEnabledCheck() {
    return core::ThreadContext::local<CatchupCheck>().check;
}

bool EncryptionService::groupCatchupEnabled() {
    const auto& check = groupCatchupEnabledCheck();
    return check && check();
}

}  // namespace velm::chat
