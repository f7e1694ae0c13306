#pragma once

#include "core/async.h"

#include <QString>

#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace velm::core {

// What a thread is running now, in a few words ("profile media save", "route chat"): set
// for the length of a scope by the task launcher and the screens' dispatch, read from
// another thread by the stall monitor. One uncontended lock per scope.
class ActivitySlot {
public:
    QString read() const;
    // Answers the label it replaces.
    QString exchange(QString label);
    // The longest labelled scope that ended since the last take, and its milliseconds (an
    // empty label for none): what held the thread when a watcher was too late to see it run.
    void ended(const QString& label, qint64 ms);
    std::pair<QString, qint64> takeLongestEnded();

private:
    mutable std::mutex mutex_;
    QString label_;
    QString longestEnded_;
    qint64 longestEndedMs_ = -1;
};

// The calling thread's slot; a watcher on another thread keeps the pointer it was given.
std::shared_ptr<ActivitySlot> threadActivity();

// Labels the calling thread's activity until the scope ends; scopes nest.
class ActivityScope {
public:
    explicit ActivityScope(QString label);
    ~ActivityScope();
    ActivityScope(const ActivityScope&) = delete;
    ActivityScope& operator=(const ActivityScope&) = delete;

private:
    std::shared_ptr<ActivitySlot> slot_;
    QString previous_;
    qint64 startedMs_;
};

// f, made to run under the label running now. An awaitable hands what resumes its task on
// a later turn (a timer's, a frame's, a worker's answer) through this, so the steps after
// the resumption, and a stall in them, carry the task's label; without a label now, f runs
// under whatever runs it.
template <typename F>
auto underCurrentActivity(F f) {
    return [label = threadActivity()->read(), f = std::move(f)]() mutable {
        std::optional<ActivityScope> activity;
        if (!label.isEmpty()) activity.emplace(label);
        f();
    };
}

// f, made to run as a timer's callback: under the label running when the timer started,
// or "timer" when none was, so a stall in a callback is never left unnamed.
template <typename F>
auto asTimerCallback(F f) {
    return [label = threadActivity()->read(), f = std::move(f)]() mutable {
        const ActivityScope activity(label.isEmpty() ? QStringLiteral("timer") : label);
        f();
    };
}

// core::start for the task that make() answers: a task runs its first steps as it is made,
// so the thread's activity carries the label while make() runs (what the stall monitor
// names when those steps hold the thread).
template <typename F>
    requires std::is_invocable_v<F&>
void start(const QString& label, F make) {
    const ActivityScope activity(label);
    start(make(), label);
}

}  // namespace velm::core
