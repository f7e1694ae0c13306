/*
 * Gives each thread its notification facility: the pointer installed for that thread, or a
 * thread-local fallback whose show and cancel throw LocalNotificationError.
 */
#include "platform/local_notifications.h"

namespace velm::platform {

namespace {

class NoLocalNotifications final : public LocalNotifications {
public:
    void show(const LocalNotification&) override {
        throw LocalNotificationError("no notification service on this desktop");
    }
    void cancel(int, const QString&) override {
        throw LocalNotificationError("no notification service on this desktop");
    }
};

thread_local LocalNotifications* installedNotifications = nullptr;

}  // namespace

QCoro::Task<std::optional<NotificationLaunchDetails>> LocalNotifications::launchDetails() {
    throw LocalNotificationError("no notification service on this desktop");
    // This statement makes the function a coroutine, so the exception above is kept in the task
    // and reaches whoever awaits it.
    co_return std::nullopt;
}

LocalNotifications& LocalNotifications::instance() {
    thread_local NoLocalNotifications none;
    return installedNotifications ? *installedNotifications : none;
}

void LocalNotifications::install(LocalNotifications* notifications) { installedNotifications = notifications; }

}  // namespace velm::platform
