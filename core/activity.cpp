/*
 * Keeps one shared label slot per thread and times the scopes that set it. A scope swaps its label
 * in, holds the one it displaced, and on exit puts that back and offers its own duration to the
 * slot. The slot keeps the longest until it is taken.
 */
#include "core/activity.h"

#include "core/clock.h"

#include <utility>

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

void ActivitySlot::ended(const QString& label, qint64 ms) {
    std::lock_guard lock(mutex_);
    // Starting from -1 lets a 0 ms scope count; on a tie the scope that ended first stays.
    if (ms <= longestEndedMs_) return;
    longestEnded_ = label;
    longestEndedMs_ = ms;
}

std::pair<QString, qint64> ActivitySlot::takeLongestEnded() {
    std::lock_guard lock(mutex_);
    std::pair<QString, qint64> longest{std::exchange(longestEnded_, QString()), longestEndedMs_};
    longestEndedMs_ = -1;
    return longest;
}

namespace {
// A scope's length is wall time whatever clock a test installs.
const SystemClock wallClock;
}  // namespace

std::shared_ptr<ActivitySlot> threadActivity() {
    thread_local const std::shared_ptr<ActivitySlot> slot = std::make_shared<ActivitySlot>();
    return slot;
}

ActivityScope::ActivityScope(QString label)
    : slot_(threadActivity()), previous_(slot_->exchange(std::move(label))), startedMs_(wallClock.monotonicMs()) {}

ActivityScope::~ActivityScope() {
    const QString label = slot_->exchange(std::move(previous_));
    slot_->ended(label, wallClock.monotonicMs() - startedMs_);
}

}  // namespace velm::core
