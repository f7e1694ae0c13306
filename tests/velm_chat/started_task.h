#pragma once

#include <exception>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::test {

// A task the test starts without awaiting, to look at its outcome later.
template <typename T>
struct Started {
    std::optional<T> value;
    std::exception_ptr error;
    bool done() const { return value.has_value() || error != nullptr; }
};

namespace detail {
template <typename T>
QCoro::Task<> keep(QCoro::Task<T> task, std::shared_ptr<Started<T>> out) {
    try {
        out->value = co_await std::move(task);
    } catch (...) {
        out->error = std::current_exception();
    }
}
}  // namespace detail

template <typename T>
std::shared_ptr<Started<T>> startTask(QCoro::Task<T> task) {
    auto out = std::make_shared<Started<T>>();
    detail::keep(std::move(task), out);
    return out;
}

}  // namespace velm::test
