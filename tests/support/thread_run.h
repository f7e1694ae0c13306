#pragma once

#include <QThread>

#include <exception>
#include <functional>
#include <memory>
#include <vector>

namespace velm::test {

// Runs each body on a thread of its own (with an event loop to deliver to) and waits for
// all of them; rethrows the first failure.
inline void runOnThreads(const std::vector<std::function<void()>>& bodies) {
    std::vector<std::exception_ptr> errors(bodies.size());
    std::vector<std::unique_ptr<QThread>> threads;
    for (size_t i = 0; i < bodies.size(); ++i) {
        threads.emplace_back(QThread::create([&, i] {
            try {
                bodies[i]();
            } catch (...) {
                errors[i] = std::current_exception();
            }
        }));
        threads.back()->start();
    }
    for (auto& t : threads) t->wait();
    for (auto& e : errors) {
        if (e) std::rethrow_exception(e);
    }
}

}  // namespace velm::test
