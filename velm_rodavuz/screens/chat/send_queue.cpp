#include "velm_rodavuz/screens/chat/send_queue.h"

#include "core/async.h"
#include "velm_rodavuz/utils/logger.h"

namespace velm::app {

std::shared_ptr<SendQueue> SendQueue::create() { return std::shared_ptr<SendQueue>(new SendQueue()); }

void SendQueue::enqueue(Task task) {
    tasks_.push_back(std::move(task));
    if (running_) return;
    running_ = true;
    core::start(drain(shared_from_this()), QStringLiteral("chat send queue"));
}

QCoro::Task<> SendQueue::drain(std::shared_ptr<SendQueue> self) {
    while (!self->tasks_.empty()) {
        Task next = std::move(self->tasks_.front());
        self->tasks_.pop_front();
        std::exception_ptr failure;
        try {
            auto running = next();
            co_await std::move(running);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) Logger::error(QStringLiteral("💥 Send queue task error: ") + core::exceptionText(failure));
    }
    self->running_ = false;
}

}  // namespace velm::app
