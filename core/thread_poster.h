#pragma once

#include <functional>
#include <memory>

class QObject;

namespace velm::core {

// A handle to one thread's event loop. post() runs a function there on a later turn, after
// the call that posted it has returned; it may be called from any thread. A posted event,
// not a timer: it waits for no time.
class ThreadPoster {
public:
    // The calling thread's poster.
    static ThreadPoster current();
    void post(std::function<void()> fn) const;

private:
    explicit ThreadPoster(std::shared_ptr<QObject> receiver) : receiver_(std::move(receiver)) {}
    std::shared_ptr<QObject> receiver_;
};

}  // namespace velm::core
