#pragma once

#include "tests/support/event_wait.h"
#include "tests/support/fake_clock.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

namespace velm::test {

// Runs a task to completion on the calling thread: delivers events and, with a fake
// clock, advances it in steps until the task is done. Gives up after maxSteps. With
// realMsPerStep the fake clock moves a step only once that much real time has passed, so
// real I/O on other threads (Qt's HTTP) answers before a fake time-out runs out.
template <typename T>
T runTask(QCoro::Task<T> task, FakeClock* clock = nullptr, qint64 stepMs = 10, int maxSteps = 100000,
          int realMsPerStep = 0) {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    std::exception_ptr error;
    bool done = false;
    auto wrapper = [&]() -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                result = true;
            } else {
                result = co_await std::move(task);
            }
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
    };
    auto w = wrapper();
    // Without a fake clock the task waits on real I/O (a local server); bound it by 30 s.
    QElapsedTimer guard;
    guard.start();
    qint64 lastStep = 0;
    for (int i = 0; !done && i < maxSteps; ++i) {
        if (clock && realMsPerStep > 0) {
            waitForEvents(realMsPerStep);
            if (done || guard.elapsed() - lastStep < realMsPerStep) {
                --i;
                continue;
            }
            lastStep = guard.elapsed();
            clock->advance(stepMs);
        } else if (clock) {
            clock->advance(stepMs);
        } else {
            if (guard.elapsed() > 30000) break;
            waitForEvents(50);
            --i;
        }
    }
    if (!done) throw std::runtime_error("runTask: the task did not finish");
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace velm::test
