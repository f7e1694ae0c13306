#pragma once

#include <functional>
#include <vector>

namespace velm::app {

// Work that must wait for the view: "after the next frame" and "at the end of this frame".
// The window calls frameDrawn() after each frame it presents; tests call it by hand.
class FrameScheduler {
public:
    // Runs once, after the next frame has been drawn; asks the view for that frame.
    void afterNextFrame(std::function<void()> callback);
    // Runs once, when the frame being built is done, before the post-frame callbacks.
    void endOfFrame(std::function<void()> callback);

    // A frame was drawn: end-of-frame callbacks first, then post-frame ones, each in the
    // order given. Callbacks added meanwhile wait for the next frame.
    void frameDrawn();
    bool hasPending() const { return !endOfFrame_.empty() || !afterFrame_.empty(); }

    // How the scheduler asks the view for a frame (the window's update()).
    void setFrameRequester(std::function<void()> requester) { requester_ = std::move(requester); }

    // The application's scheduler; tests may install their own.
    static FrameScheduler& instance();
    static void install(FrameScheduler* scheduler);

private:
    void request();
    std::vector<std::function<void()>> endOfFrame_;
    std::vector<std::function<void()>> afterFrame_;
    std::function<void()> requester_;
};

}  // namespace velm::app
