#pragma once

#include "core/completer.h"

#include <deque>
#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

namespace velm::chat {

// How many received files this thread context decrypts at once: 2, 1 on a low-memory device.
// Waiters start strictly in arrival order; a freed slot passes straight to the next one.
class IncomingMediaSemaphore {
public:
    static IncomingMediaSemaphore& instance();

    // Runs the job in a slot; the slot is given back also when the job throws.
    QCoro::Task<> run(std::function<QCoro::Task<>()> job);
    int running() const { return running_; }
    int waiting() const { return int(waiters_.size()); }

private:
    IncomingMediaSemaphore() = default;
    int currentCap();
    QCoro::Task<> acquire();
    void release();

    int cap_ = 0;
    int running_ = 0;
    std::deque<std::shared_ptr<core::Completer<void>>> waiters_;
};

}  // namespace velm::chat
