#include "core/activity.h"

namespace velm::core {

QString ActivitySlot::read() const {
    std::lock_guard lock(mutex_);
    return label_;
}

QString ActivitySlot::exchange(QString label) {
    std::lock_guard lock(mutex_);
    std::swap(label_, label);
    return label;
}

std::shared_ptr<ActivitySlot> threadActivity() {
    thread_local const std::shared_ptr<ActivitySlot> slot = std::make_shared<ActivitySlot>();
    return slot;
}

ActivityScope::ActivityScope(QString label) : slot_(threadActivity()), previous_(slot_->exchange(std::move(label))) {}

ActivityScope::~ActivityScope() { slot_->exchange(std::move(previous_)); }

}  // namespace velm::core
