#pragma once

#include "supabase/http_transport.h"
#include "tests/support/event_wait.h"
#include "tests/support/fake_clock.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <functional>
#include <memory>
#include <stdexcept>

namespace velm::test {

// Counts the requests of an inner transport that are under way.
class CountingTransport final : public supabase::HttpTransport {
public:
    explicit CountingTransport(std::shared_ptr<supabase::HttpTransport> inner) : inner_(std::move(inner)) {}
    QCoro::Task<supabase::HttpResponse> send(supabase::HttpRequest request) override {
        struct Busy {
            int& n;
            explicit Busy(int& count) : n(++count) {}
            ~Busy() { --n; }
        } busy(inFlight_);
        auto inner = inner_;
        co_return co_await inner->send(std::move(request));
    }
    int inFlight() const { return inFlight_; }

private:
    std::shared_ptr<supabase::HttpTransport> inner_;
    int inFlight_ = 0;
};

// Runs a task under a fake clock that stands still while real I/O is under way (`busy`),
// so that time-outs measure only the time the test lets pass. Bounded by 30 s.
template <typename T>
T runWithIo(QCoro::Task<T> task, FakeClock& clock, const std::function<bool()>& busy) {
    PendingTask<T> pending(std::move(task));
    QElapsedTimer bound;
    bound.start();
    while (!pending.done() && bound.elapsed() < 30000) {
        if (busy()) {
            waitForEvents(20);
        } else {
            clock.advance(10);
        }
    }
    if (!pending.done()) throw std::runtime_error("runWithIo: the task did not finish");
    return pending.value();
}

}  // namespace velm::test
