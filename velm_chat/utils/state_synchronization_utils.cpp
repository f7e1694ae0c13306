/*
 * Collects updates per key and runs them as one batch when the key's timer fires. queueUpdate
 * fills pending_ and starts at most one timer per key in scheduled_; processUpdateQueue clears
 * both entries and then runs the batch. The mixin wraps each update in a lifetime check before
 * passing it to the same queue.
 */
#include "velm_chat/utils/state_synchronization_utils.h"

#include "core/clock.h"
#include "core/thread_context.h"
#include "velm_chat/utils/logger.h"

#include <exception>

namespace velm::chat {

// Being nested, it can reach the private constructor, which ThreadContext itself could not.
struct StateSynchronizationUtils::Holder {
    StateSynchronizationUtils value;
};

StateSynchronizationUtils& StateSynchronizationUtils::instance() {
    return core::ThreadContext::local<Holder>().value;
}

StateSynchronizationUtils::StateSynchronizationUtils() = default;
StateSynchronizationUtils::~StateSynchronizationUtils() = default;

void StateSynchronizationUtils::queueUpdate(const QString& key, Update update) {
    pending_[key].push_back(std::move(update));
    // Updates queued at 0, 5 and 15 ms share one timer and run at about 16 ms.
    if (scheduled_.count(key)) return;
    // The window counts from the first update queued under the key.
    scheduled_.emplace(key, std::make_unique<core::TimerHandle>(core::clock().singleShot(
                                kFlushDelayMs, [this, key]() { processUpdateQueue(key); })));
}

void StateSynchronizationUtils::processUpdateQueue(const QString& key) {
    // Detach before running, so that updates queued meanwhile start a fresh window.
    std::vector<Update> updates;
    if (auto it = pending_.find(key); it != pending_.end()) {
        updates = std::move(it->second);
        pending_.erase(it);
    }
    scheduled_.erase(key);

    for (const Update& update : updates) {
        // A throwing update is logged and the ones after it still run.
        QString failure;
        try {
            update();
            continue;
        } catch (const std::exception& e) {
            failure = QString::fromUtf8(e.what());
        } catch (...) {
            failure = QStringLiteral("unknown error");
        }
        Logger::debug(QStringLiteral("STATE SYNC: Error executing queued update for ") + key + QStringLiteral(": ") +
                      failure);
    }
}

StateSynchronizationMixin::StateSynchronizationMixin()
    : sync_(StateSynchronizationUtils::instance()), alive_(std::make_shared<bool>(true)) {}

StateSynchronizationMixin::~StateSynchronizationMixin() = default;

void StateSynchronizationMixin::queueStateUpdate(const QString& key, StateSynchronizationUtils::Update update) {
    // A shared_ptr here would outlive the holder and defeat the check; only the flag's lifetime
    // counts, not its value.
    std::weak_ptr<bool> alive = alive_;
    sync_.queueUpdate(key, [alive, update = std::move(update)]() {
        if (alive.lock()) update();
    });
}

}  // namespace velm::chat
