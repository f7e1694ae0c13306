/*
 * Hands out the installed wake lock or a process-wide default, through an atomic pointer so that
 * install and instance may run on different threads.
 */
#include "platform/screen_wake_lock.h"

#include <atomic>

namespace velm::platform {

namespace {
std::atomic<ScreenWakeLock*> installed{nullptr};
}  // namespace

ScreenWakeLock& ScreenWakeLock::instance() {
    static SystemScreenWakeLock system;
    ScreenWakeLock* lock = installed.load(std::memory_order_acquire);
    return lock ? *lock : system;
}

void ScreenWakeLock::install(ScreenWakeLock* lock) { installed.store(lock, std::memory_order_release); }

}  // namespace velm::platform
