#include "velm_chat/services/inbound/received_write_batcher.h"

#include "core/async.h"
#include "velm_chat/models/chat_message.h"
#include "velm_chat/services/data/database_service.h"

#include <stdexcept>

namespace velm::chat {

ReceivedWriteBatcher::ReceivedWriteBatcher(DatabaseService& data) : data_(data) {}

ReceivedWriteBatcher::~ReceivedWriteBatcher() {
    const auto gone = std::make_exception_ptr(std::runtime_error("the inbound writer was disposed"));
    for (auto& p : pending_) p.done->fail(gone);
}

QCoro::Task<bool> ReceivedWriteBatcher::store(std::shared_ptr<const ChatMessage> message, core::DateTime serverTime,
                                              std::optional<QString> status) {
    auto done = std::make_shared<core::Completer<bool>>();
    pending_.push_back({ReceivedMessage{std::move(message), serverTime, std::move(status)}, done});
    if (pending_.size() >= kMaxBatch) {
        flushNow();
    } else {
        flushSoon();
    }
    const bool stored = co_await done->wait();
    co_return stored;
}

void ReceivedWriteBatcher::flushSoon() {
    if (timer_.isActive()) return;
    timer_ = core::Clock::instance().singleShot(0, [this] { flushNow(); });
}

void ReceivedWriteBatcher::flushNow() {
    timer_.cancel();
    if (pending_.empty()) return;
    std::vector<Pending> batch = std::move(pending_);
    pending_.clear();
    core::start(write(data_, std::move(batch)), QStringLiteral("ReceivedWriteBatcher.write"));
}

QCoro::Task<> ReceivedWriteBatcher::write(DatabaseService& data, std::vector<Pending> batch) {
    std::vector<ReceivedMessage> messages;
    messages.reserve(batch.size());
    for (const auto& p : batch) messages.push_back(p.message);
    std::exception_ptr failure;
    try {
        auto writing = data.insertReceivedMessages(std::move(messages));
        const std::vector<bool> stored = co_await std::move(writing);
        for (size_t i = 0; i < batch.size(); ++i) batch[i].done->complete(bool(stored[i]));
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (batch.size() == 1) {
        batch.front().done->fail(failure);
        co_return;
    }
    for (auto& p : batch) {
        std::vector<ReceivedMessage> one{p.message};
        try {
            auto writing = data.insertReceivedMessages(std::move(one));
            const std::vector<bool> stored = co_await std::move(writing);
            p.done->complete(bool(stored.front()));
        } catch (...) {
            p.done->fail(std::current_exception());
        }
    }
}

}  // namespace velm::chat
