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

namespace {

void applyLocal(qint64 count) {
    platform::AppBadge& badge = platform::AppBadge::instance();
    if (badge.isSupported()) badge.setCount(int(std::clamp<qint64>(count, 0, INT_MAX)));
}

QCoro::Task<> pushToServer(qint64 count) {
    try {
        auto calling = direct_backend::rpc(QStringLiteral("reset_badge_count"),
                                           QJsonObject{{QStringLiteral("p_count"), count}});
        co_await std::move(calling);
    } catch (...) {
        Logger::warning(QStringLiteral("BadgeService.reset_badge_count RPC failed: ") + core::currentExceptionText());
    }
}

}  // namespace

BadgeService& BadgeService::instance() {
    thread_local BadgeService service;
    return service;
}

BadgeService::~BadgeService() = default;

QCoro::Task<> BadgeService::sync() {
    qint64 count = 0;
    try {
        if (!direct_backend::signedInUserId()) co_return;
        const auto total = DatabaseService::instance().getTotalUnreadCountStream();
        count = std::max<qint64>(0, total->value());
        applyLocal(count);
    } catch (...) {
        Logger::warning(QStringLiteral("BadgeService.sync failed: ") + core::currentExceptionText());
        co_return;
    }
    co_await pushToServer(count);
}

QCoro::Task<> BadgeService::clear() {
    followed_.reset();
    try {
        applyLocal(0);
    } catch (...) {
        Logger::warning(QStringLiteral("BadgeService.clear failed: ") + core::currentExceptionText());
        co_return;
    }
    if (direct_backend::signedInUserId()) co_await pushToServer(0);
}

void BadgeService::followUnreadTotal() {
    try {
        std::shared_ptr<LiveQuery<qint64>> total = DatabaseService::instance().getTotalUnreadCountStream();
        LiveQuery<qint64>* query = total.get();
        QObject::connect(query, &LiveQueryBase::changed, query, [query]() {
            try {
                applyLocal(query->value());
            } catch (...) {
                Logger::warning(QStringLiteral("BadgeService.sync failed: ") + core::currentExceptionText());
            }
        });
        followed_ = std::move(total);
        applyLocal(followed_->value());
    } catch (...) {
        Logger::warning(QStringLiteral("BadgeService.sync failed: ") + core::currentExceptionText());
    }
}

}  // namespace velm::chat
