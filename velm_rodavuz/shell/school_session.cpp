/*
 * Starts an account's school sync after sign-in and takes it down at sign-out, with the services
 * held by shared_ptr across the waits.
 */
#include "velm_rodavuz/shell/school_session.h"

#include "core/async.h"
#include "velm_rodavuz/services/calendar_service.h"
#include "velm_rodavuz/shell/auth_wrapper.h"
#include "velm_rodavuz/utils/logger.h"

namespace velm::app::school_session {

QCoro::Task<> startForParent(std::shared_ptr<AuthWrapperServices> services, std::function<bool()> wanted) {
    bool parent = false;
    try {
        parent = co_await services->isParent();
    } catch (...) {
        Logger::error(QStringLiteral("❌ Error checking parent status: ") + core::currentExceptionText());
        co_return;
    }
    // Asked after the wait, because the account may have changed while the check ran; an empty
    // function counts as wanted.
    if (wanted && !wanted()) co_return;
    if (parent) {
        services->startSchoolSync();
    } else {
        Logger::info(QStringLiteral("👤 User is not a parent - skipping calendar sync"));
    }
}

QCoro::Task<> end(std::shared_ptr<AuthWrapperServices> services, QStringList userIds) {
    services->stopSchoolSync();
    try {
        // A failure here is logged and the parent flags below are still cleared.
        co_await services->clearSchoolData();
    } catch (...) {
        Logger::error(QStringLiteral("❌ Failed to clear the school data: ") + core::currentExceptionText());
    }
    // {a, b, a} becomes {a, b}, so each account is cleared once.
    userIds.removeDuplicates();
    for (const QString& userId : userIds) co_await ParentStatusHelper::clearParentStatus(userId);
}

}  // namespace velm::app::school_session
