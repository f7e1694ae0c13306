#include "velm_rodavuz/services/calendar_service.h"

#include "core/async.h"
#include "platform/preferences.h"
#include "velm_rodavuz/utils/logger.h"

namespace velm::app {

QCoro::Task<bool> CalendarService::isParent() const { co_return false; }

namespace ParentStatusHelper {

QString prefsKey(const QString& userId) { return QStringLiteral("is_parent_") + userId; }

QCoro::Task<bool> isParent(QString userId) {
    try {
        co_return platform::Preferences::instance().getBool(prefsKey(userId)).value_or(false);
    } catch (...) {
        Logger::warning(QStringLiteral("Error reading parent status: ") + core::currentExceptionText());
    }
    co_return false;
}

QCoro::Task<> clearParentStatus(QString userId) {
    try {
        platform::Preferences::instance().remove(prefsKey(userId));
        Logger::info(QStringLiteral("🗑️ Parent status cleared for user ") + userId);
    } catch (...) {
        Logger::warning(QStringLiteral("Error clearing parent status: ") + core::currentExceptionText());
    }
    co_return;
}

}  // namespace ParentStatusHelper

ParentStatus::ParentStatus(SignedInUser user, Check check, QObject* parent)
    : QObject(parent), user_(std::move(user)), check_(std::move(check)) {
    if (!check_) check_ = []() { return CalendarService().isParent(); };
    invalidate();
}

ParentStatus::~ParentStatus() { *alive_ = false; }

void ParentStatus::invalidate() {
    const int generation = ++generation_;
    const bool had = value_.has_value();
    value_.reset();
    if (had) Q_EMIT changed();
    core::start(compute(generation), QStringLiteral("parent status"));
}

QCoro::Task<> ParentStatus::compute(int generation) {
    auto alive = alive_;
    const std::optional<QString> userId = user_();
    bool answer = false;
    if (!userId) {
        Logger::warning(QStringLiteral("⚠️ No authenticated user - cannot check parent status"));
    } else {
        Logger::info(QStringLiteral("🔍 Checking parent status for user ") + *userId + QStringLiteral("..."));
        auto check = check_;
        bool failed = false;
        QString error;
        try {
            answer = co_await check();
            Logger::info(QStringLiteral("✅ Parent status check complete: ") +
                         (answer ? QStringLiteral("true") : QStringLiteral("false")));
        } catch (...) {
            failed = true;
            error = core::currentExceptionText();
        }
        if (failed) {
            Logger::error(QStringLiteral("❌ Error checking parent status: ") + error);
            // ParentStatusHelper answers false on its own failures.
            answer = co_await ParentStatusHelper::isParent(*userId);
            Logger::info(QStringLiteral("📱 Using cached parent status: ") +
                         (answer ? QStringLiteral("true") : QStringLiteral("false")));
        }
    }
    if (!*alive || generation != generation_) co_return;
    value_ = answer;
    Q_EMIT changed();
}

}  // namespace velm::app
