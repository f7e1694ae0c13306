#pragma once

#include "core/clock.h"

#include <QMetaObject>

#include <memory>
#include <vector>

namespace velm::app {

// The lifetime of one open screen. A view-model takes a guard before it awaits and checks
// it afterwards: the screen (and the view-model with it) may be gone by then. Timers and
// subscriptions kept here die with the scope.
class ScreenScope {
public:
    class Guard {
    public:
        bool alive() const { return *alive_; }

    private:
        friend class ScreenScope;
        explicit Guard(std::shared_ptr<const bool> alive) : alive_(std::move(alive)) {}
        std::shared_ptr<const bool> alive_;
    };

    ScreenScope() = default;
    ScreenScope(const ScreenScope&) = delete;
    ScreenScope& operator=(const ScreenScope&) = delete;
    ~ScreenScope() { close(); }

    bool alive() const { return *alive_; }
    Guard guard() const { return Guard(alive_); }

    void keep(core::TimerHandle timer) { timers_.push_back(std::move(timer)); }
    void keep(QMetaObject::Connection connection) { connections_.push_back(std::move(connection)); }

    // The screen went away: guards answer false, timers stop, subscriptions end.
    void close();

private:
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::vector<core::TimerHandle> timers_;
    std::vector<QMetaObject::Connection> connections_;
};

}  // namespace velm::app
