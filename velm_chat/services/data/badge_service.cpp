#include "velm_chat/services/data/badge_service.h"

#include "core/async.h"
#include "platform/app_badge.h"
#include "velm_chat/database/live_query.h"
#include "velm_chat/services/data/direct_backend.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/utils/logger.h"

#include <QJsonObject>

#include <algorithm>
#include <climits>

namespace velm::chat {

BadgeService& BadgeService::instance() {
    thread_local BadgeService service;
    return service;
}

QCoro::Task<> BadgeService::sync() {
    qint64 count = 0;
    try {
        if (!direct_backend::signedInUserId()) co_return;
        const auto total = DatabaseService::instance().getTotalUnreadCountStream();
        count = std::max<qint64>(0, total->value());
        platform::AppBadge& badge = platform::AppBadge::instance();
        if (badge.isSupported()) badge.setCount(int(std::min<qint64>(count, INT_MAX)));
    } catch (...) {
        Logger::warning(QStringLiteral("BadgeService.sync failed: ") + core::currentExceptionText());
        co_return;
    }
    try {
        auto calling = direct_backend::rpc(QStringLiteral("reset_badge_count"),
                                           QJsonObject{{QStringLiteral("p_count"), count}});
        co_await std::move(calling);
    } catch (...) {
        Logger::warning(QStringLiteral("BadgeService.reset_badge_count RPC failed: ") + core::currentExceptionText());
    }
}

}  // namespace velm::chat
