#include "velm_rodavuz/utils/frame_scheduler.h"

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

void FrameScheduler::afterNextFrame(std::function<void()> callback) {
    afterFrame_.push_back(std::move(callback));
    request();
}

void FrameScheduler::endOfFrame(std::function<void()> callback) {
    endOfFrame_.push_back(std::move(callback));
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
