#pragma once

#include <QString>
#include <QtGlobal>

#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace velm::core {
class TimerHandle;
}

namespace velm::chat {

// Coalesces state updates by key: updates queued under one key within one frame (16 ms
// from the first of them) run together, in queue order, in one flush. One instance per
// thread context; timers and updates run on that thread's event loop.
class StateSynchronizationUtils {
public:
    using Update = std::function<void()>;
    static constexpr qint64 kFlushDelayMs = 16;

    static StateSynchronizationUtils& instance();

    void queueUpdate(const QString& key, Update update);

    ~StateSynchronizationUtils();
    StateSynchronizationUtils(const StateSynchronizationUtils&) = delete;
    StateSynchronizationUtils& operator=(const StateSynchronizationUtils&) = delete;

private:
    struct Holder;
    StateSynchronizationUtils();

    void processUpdateQueue(const QString& key);

    std::map<QString, std::vector<Update>> pending_;
    std::map<QString, std::unique_ptr<core::TimerHandle>> scheduled_;  // keys with a running flush timer
};

// For state holders that queue their own updates. Updates still queued when the holder is
// destroyed are dropped, since they would touch it.
class StateSynchronizationMixin {
public:
    StateSynchronizationMixin();
    ~StateSynchronizationMixin();
    StateSynchronizationMixin(const StateSynchronizationMixin&) = delete;
    StateSynchronizationMixin& operator=(const StateSynchronizationMixin&) = delete;

    void queueStateUpdate(const QString& key, StateSynchronizationUtils::Update update);

private:
    StateSynchronizationUtils& sync_;
    std::shared_ptr<bool> alive_;
};

}  // namespace velm::chat
