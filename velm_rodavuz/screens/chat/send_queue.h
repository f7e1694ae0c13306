#pragma once

#include <deque>
#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

namespace velm::app {

// The text sends of one conversation screen, handed to the message service strictly one
// after another in the order given. The drain holds the queue, so sends already queued
// still go out after the screen has closed; a task that throws is logged and the next
// one runs.
class SendQueue : public std::enable_shared_from_this<SendQueue> {
public:
    using Task = std::function<QCoro::Task<>()>;

    static std::shared_ptr<SendQueue> create();

    void enqueue(Task task);
    bool isRunning() const { return running_; }
    size_t waiting() const { return tasks_.size(); }

private:
    SendQueue() = default;
    static QCoro::Task<> drain(std::shared_ptr<SendQueue> self);

    std::deque<Task> tasks_;
    bool running_ = false;
};

}  // namespace velm::app
