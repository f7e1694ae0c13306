#include "platform/call_audio_route.h"

namespace velm::platform {

namespace {

class DesktopCallAudioRoute final : public CallAudioRoute {
public:
    void applyCallConfiguration() override {}
    void applyMediaConfiguration() override {}
    void setSpeakerOn(bool) override { throw CallAudioRouteError("no speaker routing on this desktop"); }
    bool bluetoothPresent() const override { return false; }
};

thread_local CallAudioRoute* installedRoute = nullptr;

}  // namespace

CallAudioRoute& CallAudioRoute::instance() {
    thread_local DesktopCallAudioRoute desktop;
    return installedRoute ? *installedRoute : desktop;
}

void CallAudioRoute::install(CallAudioRoute* route) { installedRoute = route; }

}  // namespace velm::platform
