/*
 * Picks the calling thread's proximity lock: the installed pointer and the fallback are both
 * thread_local, so an install on one thread changes nothing for another.
 */
#include "platform/proximity_lock.h"

namespace velm::platform {

namespace {

class NoProximityLock final : public ProximityLock {
public:
    bool isSupported() override { return false; }
    void setActive(bool) override { throw ProximityLockError("no proximity sensor on this desktop"); }
};

thread_local ProximityLock* installedLock = nullptr;

}  // namespace

ProximityLock& ProximityLock::instance() {
    thread_local NoProximityLock none;
    return installedLock ? *installedLock : none;
}

void ProximityLock::install(ProximityLock* lock) { installedLock = lock; }

}  // namespace velm::platform
