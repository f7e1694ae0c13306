/*
 * Counts running jobs up to kCap and queues later callers until release() hands them a permit.
 */
#include "velm_chat/services/media/outgoing_media_semaphore.h"

#include "core/thread_context.h"

namespace velm::chat {

OutgoingMediaSemaphore& OutgoingMediaSemaphore::instance() { return core::ThreadContext::local<OutgoingMediaSemaphore>(); }

QCoro::Task<> OutgoingMediaSemaphore::acquire() {
    if (active_ < kCap) {
        ++active_;
        co_return;
    }
    // Shared with the queue, so it outlives its removal there. No increment follows the wait,
    // because the permit handed over is already counted.
    auto turn = std::make_shared<core::Completer<void>>();
    waiters_.push_back(turn);
    co_await turn->wait();
}

void OutgoingMediaSemaphore::release() {
    if (!waiters_.empty()) {
        // The permit passes to the first waiter; active stays the same.
        auto next = waiters_.front();
        waiters_.pop_front();
        next->complete();
        return;
    }
    if (active_ > 0) --active_;
}

}  // namespace velm::chat
