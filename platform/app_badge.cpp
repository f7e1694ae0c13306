#include "platform/app_badge.h"

namespace velm::platform {

namespace {

class NoAppBadge final : public AppBadge {
public:
    bool isSupported() const override { return false; }
    void setCount(int) override {}
};

thread_local AppBadge* installed = nullptr;

}  // namespace

AppBadge& AppBadge::instance() {
    thread_local NoAppBadge none;
    return installed ? *installed : none;
}

void AppBadge::install(AppBadge* badge) { installed = badge; }

}  // namespace velm::platform
