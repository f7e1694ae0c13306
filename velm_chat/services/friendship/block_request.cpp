#include "velm_chat/services/friendship/block_request.h"

#include "core/async.h"
#include "velm_chat/services/data/direct_backend.h"
#include "velm_chat/utils/logger.h"

#include <QJsonObject>

namespace velm::chat::block_request {

QCoro::Task<bool> blockUser(QString userId) {
    const auto me = direct_backend::signedInUserId();
    if (!me) {
        Logger::warning(QStringLiteral("BLOCK: Cannot block - not authenticated"));
        co_return false;
    }
    if (*me == userId) {
        Logger::warning(QStringLiteral("BLOCK: Cannot block yourself"));
        co_return false;
    }
    try {
        const QJsonObject args{{"p_target", userId}, {"p_blocks_messages", true}, {"p_blocks_calls", true}};
        auto call = direct_backend::rpc(QStringLiteral("set_block"), args);
        co_await std::move(call);
        Logger::info(QStringLiteral("BLOCK: Successfully blocked user ") + userId + QStringLiteral(" (all)"));
        co_return true;
    } catch (...) {
        Logger::error(QStringLiteral("BLOCK: Failed to block user: ") + core::currentExceptionText());
    }
    co_return false;
}

}  // namespace velm::chat::block_request
