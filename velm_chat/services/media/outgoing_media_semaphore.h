#pragma once

#include "core/completer.h"

#include <deque>
#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

namespace velm::chat {

// At most kCap media send preparations (file encryption and the start of its upload) at
// once; the others wait first in, first out. A failing job still frees its permit.
class OutgoingMediaSemaphore {
public:
    static constexpr int kCap = 3;

    static OutgoingMediaSemaphore& instance();

    template <typename T>
    QCoro::Task<T> run(std::function<QCoro::Task<T>()> job) {
        co_await acquire();
        std::exception_ptr failure;
        std::optional<T> result;
        try {
            result = co_await job();
        } catch (...) {
            failure = std::current_exception();
        }
        release();
        if (failure) std::rethrow_exception(failure);
        co_return std::move(*result);
    }

    int active() const { return active_; }
    int waiting() const { return int(waiters_.size()); }

private:
    QCoro::Task<> acquire();
    void release();

    int active_ = 0;
    std::deque<std::shared_ptr<core::Completer<void>>> waiters_;
};

}  // namespace velm::chat
