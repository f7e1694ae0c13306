#include "velm_chat/services/friendship/block_request.h"

#include "core/async.h"
#include "core/date_time.h"
#include "supabase/supabase_client.h"
#include "velm_chat/services/data/direct_backend.h"
#include "velm_chat/services/friendship/block_service.h"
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
        BlockService::markBlockedLocally(userId, BlockScope::all);
        Logger::info(QStringLiteral("BLOCK: Successfully blocked user ") + userId + QStringLiteral(" (all)"));
        co_return true;
    } catch (...) {
        Logger::error(QStringLiteral("BLOCK: Failed to block user: ") + core::currentExceptionText());
    }
    co_return false;
}

QCoro::Task<bool> unblockUser(QString userId) {
    const auto me = direct_backend::signedInUserId();
    if (!me) {
        Logger::warning(QStringLiteral("BLOCK: Cannot unblock - not authenticated"));
        co_return false;
    }
    try {
        supabase::PostgrestQuery query = direct_backend::client().from(QStringLiteral("blocked_users"));
        query.update(QJsonObject{{"unblocked_at", core::DateTime::now().toUtc().toIso8601String()}})
            .eq(QStringLiteral("blocker_id"), *me)
            .eq(QStringLiteral("blocked_id"), userId)
            .isNull(QStringLiteral("unblocked_at"));
        auto call = direct_backend::execute(std::move(query));
        co_await std::move(call);
        BlockService::markUnblockedLocally(userId);
        Logger::info(QStringLiteral("BLOCK: Successfully unblocked user ") + userId);
        co_return true;
    } catch (...) {
        Logger::error(QStringLiteral("BLOCK: Failed to unblock user: ") + core::currentExceptionText());
    }
    co_return false;
}

}  // namespace velm::chat::block_request
