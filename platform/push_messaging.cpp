/*
 * Hands out the installed push facility, or a shared default without a push service; the release
 * store and acquire load let a facility installed on one thread be used from another.
 */
#include "platform/push_messaging.h"

#include <atomic>

namespace velm::platform {

namespace {
std::atomic<PushMessaging*> installed{nullptr};
}  // namespace

QCoro::Task<std::optional<QString>> PushMessaging::getToken() {
    throw PushMessagingError("no push service on this platform");
    // Makes this a coroutine, so the exception reaches the caller at co_await, not at the call.
    co_return std::nullopt;
}

QString PushMessaging::authorizationStatus() const { return QStringLiteral("notDetermined"); }

void PushMessaging::setTokenRefreshHandler(std::function<void(QString token)>) {}

PushMessaging& PushMessaging::instance() {
    PushMessaging* facility = installed.load(std::memory_order_acquire);
    if (facility) return *facility;
    static PushMessaging none;
    return none;
}

void PushMessaging::install(PushMessaging* facility) { installed.store(facility, std::memory_order_release); }

}  // namespace velm::platform
