#pragma once

#include "tests/support/fake_clock.h"
#include "tests/velm_chat/started_task.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <functional>
#include <stdexcept>

namespace velm::test {

// Waits on real events (bounded by 30 s) until `until` holds.
inline bool waitForEvents(const std::function<bool()>& until) {
    QElapsedTimer bound;
    bound.start();
    while (!until()) {
        if (bound.elapsed() > 30000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

// Runs a task under a fake clock that stands still while real I/O is under way (`busy`),
// so that time-outs measure only the time the test lets pass.
template <typename T>
T runWithIo(QCoro::Task<T> task, FakeClock& clock, const std::function<bool()>& busy) {
    auto started = startTask(std::move(task));
    QElapsedTimer bound;
    bound.start();
    while (!started->done() && bound.elapsed() < 30000) {
        if (busy()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
        } else {
            clock.advance(10);
        }
    }
    if (!started->done()) throw std::runtime_error("runWithIo: the task did not finish");
    if (started->error) std::rethrow_exception(started->error);
    return std::move(*started->value);
}

}  // namespace velm::test
