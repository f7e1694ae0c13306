#pragma once

#include <QFuture>
#include <QPromise>
#include <QThreadPool>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

namespace velm::core {

// Runs work on a thread of the pool (the global one unless given); the caller resumes on its
// own thread with the result, or with what work threw. work owns all it touches: it runs
// while the caller's objects go on living (or not) on their own thread.
template <typename F>
QCoro::Task<std::invoke_result_t<F&>> runOnWorker(F work, QThreadPool* pool = nullptr) {
    using T = std::invoke_result_t<F&>;
    struct Outcome {
        std::optional<T> value;
        std::exception_ptr error;
    };
    auto promise = std::make_shared<QPromise<Outcome>>();
    QFuture<Outcome> future = promise->future();
    promise->start();
    (pool ? pool : QThreadPool::globalInstance())->start([promise, work = std::move(work)]() mutable {
        Outcome out;
        try {
            out.value.emplace(work());
        } catch (...) {
            out.error = std::current_exception();
        }
        promise->addResult(std::move(out));
        promise->finish();
    });
    Outcome out = co_await future;
    if (out.error) std::rethrow_exception(out.error);
    T value = std::move(*out.value);
    co_return value;
}

}  // namespace velm::core
