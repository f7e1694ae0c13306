#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <vector>

namespace velm::core {

namespace detail {
template <typename T>
struct CompleterValue {
    std::optional<T> value;
    T take() const { return *value; }
};
template <>
struct CompleterValue<void> {
    void take() const {}
};
}  // namespace detail

// A value that is set once and awaited by any number of coroutines on the same thread.
// Waiters resume inline, in the order they started waiting, when the value is set.
template <typename T>
class Completer {
public:
    bool isCompleted() const { return done_; }

    template <typename U = T>
        requires(!std::is_void_v<U>)
    bool complete(U value) {
        if (done_) return false;
        value_.value = std::move(value);
        finish();
        return true;
    }

    template <typename U = T>
        requires std::is_void_v<U>
    bool complete() {
        if (done_) return false;
        finish();
        return true;
    }

    bool fail(std::exception_ptr error) {
        if (done_) return false;
        error_ = std::move(error);
        finish();
        return true;
    }

    struct Awaiter {
        Completer* self;
        bool await_ready() const noexcept { return self->done_; }
        void await_suspend(std::coroutine_handle<> h) { self->waiters_.push_back(h); }
        T await_resume() const {
            if (self->error_) std::rethrow_exception(self->error_);
            return self->value_.take();
        }
    };

    // The completer must outlive the wait; keep it in a shared_ptr when in doubt.
    Awaiter wait() { return Awaiter{this}; }

private:
    void finish() {
        done_ = true;
        auto waiters = std::move(waiters_);
        waiters_.clear();
        for (auto h : waiters) h.resume();
    }

    bool done_ = false;
    detail::CompleterValue<T> value_;
    std::exception_ptr error_;
    std::vector<std::coroutine_handle<>> waiters_;
};

}  // namespace velm::core
