#pragma once

#include <stdexcept>

namespace velm::platform {

// A route the device would not take.
class CallAudioRouteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The device's audio for calls: the phone's audio session (call or media configuration) and
// the WebRTC speaker switches. The desktop accepts and ignores the configurations and has no
// speaker routing: each speaker switch throws, and calls stay on the default output.
class CallAudioRoute {
public:
    virtual ~CallAudioRoute() = default;
    virtual void applyCallConfiguration() = 0;
    virtual void applyMediaConfiguration() = 0;
    // Throws CallAudioRouteError when the route cannot be switched.
    virtual void setSpeakerOn(bool on) = 0;
    virtual bool bluetoothPresent() const = 0;

    // This thread's route: the installed one, else the desktop's.
    static CallAudioRoute& instance();
    // Installs a route for this thread (null restores the default); the caller keeps it.
    static void install(CallAudioRoute* route);
};

}  // namespace velm::platform
