#pragma once

#include "core/activity.h"
#include "core/completer.h"
#include "core/thread_poster.h"

#include <QThreadPool>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

#include <qcoro/qcorotask.h>

namespace velm::core {

// Tests: what holds a worker hop after its work is done and before its caller resumes, as if
// the work took that long. Installed per thread; none in production, where a hop pays one load.
class WorkerHopHold {
public:
    virtual ~WorkerHopHold() = default;
    // The caller of this hop resumes once the answer, when there is one, completes.
    virtual std::shared_ptr<Completer<void>> hold() = 0;
    static void install(WorkerHopHold* hold) { installed() = hold; }
    static std::shared_ptr<Completer<void>> heldHop() {
        WorkerHopHold* hops = installed();
        return hops ? hops->hold() : nullptr;
    }

private:
    static WorkerHopHold*& installed() {
        static thread_local WorkerHopHold* hold = nullptr;
        return hold;
    }
};

// Runs work on a thread of the pool (the global one unless given); the caller resumes on its
// own thread with the result, or with what work threw, under the activity label it ran
// under. work owns all it touches: it runs while the caller's objects go on living (or not)
// on their own thread.
template <typename F>
QCoro::Task<std::invoke_result_t<F&>> runOnWorker(F work, QThreadPool* pool = nullptr) {
    using T = std::invoke_result_t<F&>;
    struct Outcome {
        std::optional<T> value;
        std::exception_ptr error;
    };
    auto outcome = std::make_shared<Outcome>();
    auto done = std::make_shared<Completer<void>>();
    const ThreadPoster caller = ThreadPoster::current();
    auto answer = underCurrentActivity([done] { done->complete(); });
    (pool ? pool : QThreadPool::globalInstance())->start([outcome, caller, answer, work = std::move(work)]() mutable {
        try {
            outcome->value.emplace(work());
        } catch (...) {
            outcome->error = std::current_exception();
        }
        caller.post(answer);
    });
    co_await done->wait();
    if (const std::shared_ptr<Completer<void>> held = WorkerHopHold::heldHop()) co_await held->wait();
    if (outcome->error) std::rethrow_exception(outcome->error);
    T value = std::move(*outcome->value);
    co_return value;
}

}  // namespace velm::core
