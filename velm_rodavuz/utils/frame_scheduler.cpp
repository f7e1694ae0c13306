#include "velm_rodavuz/utils/frame_scheduler.h"

#include "core/activity.h"

#include <utility>

namespace velm::app {

namespace {
FrameScheduler* installed = nullptr;
}

FrameScheduler& FrameScheduler::instance() {
    static FrameScheduler shared;
    return installed ? *installed : shared;
}

void FrameScheduler::install(FrameScheduler* scheduler) { installed = scheduler; }

// Each callback runs under the label of what asked for it: a task resumed by a frame goes on
// under its own label.
void FrameScheduler::afterNextFrame(std::function<void()> callback) {
    afterFrame_.push_back(core::underCurrentActivity(std::move(callback)));
    request();
}

void FrameScheduler::endOfFrame(std::function<void()> callback) {
    endOfFrame_.push_back(core::underCurrentActivity(std::move(callback)));
    request();
}

void FrameScheduler::request() {
    if (requester_) requester_();
}

void FrameScheduler::frameDrawn() {
    auto ending = std::exchange(endOfFrame_, {});
    auto after = std::exchange(afterFrame_, {});
    for (auto& callback : ending) callback();
    for (auto& callback : after) callback();
}

}  // namespace velm::app
