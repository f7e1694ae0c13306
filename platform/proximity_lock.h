#pragma once

#include <stdexcept>

namespace velm::platform {

// A switch of the proximity lock that did not take.
class ProximityLockError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The phone's proximity screen lock, which darkens the screen while it is held at the ear.
// A desktop has none: the default facility says so and switches nothing.
class ProximityLock {
public:
    virtual ~ProximityLock() = default;
    virtual bool isSupported() = 0;
    // Throws ProximityLockError when the switch failed.
    virtual void setActive(bool active) = 0;

    // This thread's facility: the installed one, else the one of this desktop.
    static ProximityLock& instance();
    // Installs a facility for this thread (null restores the default); the caller keeps it.
    static void install(ProximityLock* lock);
};

}  // namespace velm::platform
