/*
 * Limits how many jobs run at once on one thread. run takes a slot through acquire, awaits the job
 * and calls release, which wakes the longest waiter.
 */
#include "velm_chat/services/transfer/incoming_media_semaphore.h"

#include "velm_chat/services/transfer/media_auto_download_prefs.h"

namespace velm::chat {

IncomingMediaSemaphore& IncomingMediaSemaphore::instance() {
    thread_local IncomingMediaSemaphore semaphore;
    return semaphore;
}

int IncomingMediaSemaphore::currentCap() {
    // 0 means not asked yet; the answer is then kept for the thread's life.
    if (cap_ == 0) cap_ = MediaAutoDownloadPrefs::isLowMemoryDevice() ? 1 : 2;
    return cap_;
}

QCoro::Task<> IncomingMediaSemaphore::acquire() {
    if (running_ < currentCap()) {
        ++running_;
        co_return;
    }
    auto turn = std::make_shared<core::Completer<void>>();
    waiters_.push_back(turn);
    co_await turn->wait();
}

void IncomingMediaSemaphore::release() {
    // running_ stays unchanged on a handover: the woken waiter never counts itself, and no
    // newcomer finds the slot free.
    if (!waiters_.empty()) {
        std::shared_ptr<core::Completer<void>> next = waiters_.front();
        waiters_.pop_front();
        next->complete();
        return;
    }
    if (running_ > 0) --running_;
}

QCoro::Task<> IncomingMediaSemaphore::run(std::function<QCoro::Task<>()> job) {
    co_await acquire();
    std::exception_ptr failure;
    try {
        co_await job();
    } catch (...) {
        failure = std::current_exception();
    }
    release();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace velm::chat
