/*
 * Keeps a per-thread registry of keys with their last registration time and prunes stale ones.
 * Nothing runs on a timer: cleanup happens only inside registerProvider, once the registry is over
 * its threshold.
 */
#include "velm_chat/utils/provider_memory_manager.h"

#include "core/clock.h"
#include "core/thread_context.h"
#include "velm_chat/utils/logger.h"

#include <algorithm>
#include <vector>

namespace velm::chat {

// As a nested type it can reach the private constructor, which lets the thread context create the
// instance.
struct ProviderMemoryManager::Holder {
    ProviderMemoryManager value;
};

ProviderMemoryManager& ProviderMemoryManager::instance() { return core::ThreadContext::local<Holder>().value; }

void ProviderMemoryManager::registerProvider(const QString& key, int weight) {
    entries_[key] = Entry{core::clock().monotonicMs(), weight};
    // The check follows the insertion, so the 101st key triggers it. The key just registered has a
    // fresh time and is not idle.
    if (int(entries_.size()) > kRegistryThreshold) performCleanup();
}

void ProviderMemoryManager::unregisterProvider(const QString& key) { entries_.erase(key); }

QStringList ProviderMemoryManager::getProvidersForCleanup() const {
    const qint64 now = core::clock().monotonicMs();
    std::vector<std::pair<qint64, QString>> idle;
    for (const auto& [key, entry] : entries_) {
        if (now - entry.lastUseMs > kIdleAgeMs) idle.emplace_back(entry.lastUseMs, key);
    }
    // Pairs sort by time, then by key, so the oldest come first and ties have a fixed order.
    std::sort(idle.begin(), idle.end());
    QStringList keys;
    for (const auto& item : idle) keys.append(item.second);
    return keys;
}

void ProviderMemoryManager::performCleanup() {
    const QStringList idle = getProvidersForCleanup();
    // With few idle keys, a fifth of the registry (rounded to nearest); otherwise all idle.
    const int total = int(entries_.size());
    // With 101 entries the fifth is (101 + 2) / 5 = 20, and the minimum below caps it at the idle
    // keys present: 5 idle keys mean 5 removals.
    const int count = idle.size() < 21 ? (total + 2) / 5 : int(idle.size());
    if (count < 1) return;
    const int removed = std::min(count, int(idle.size()));
    for (int i = 0; i < removed; ++i) entries_.erase(idle.at(i));

    QStringList remaining;
    for (const auto& item : entries_) remaining.append(item.first);
    Logger::debug(QStringLiteral("MEMORY: Cleaned up ") + QString::number(removed) + QStringLiteral(" providers"));
    Logger::debug(QStringLiteral("MEMORY: Active providers: [") + remaining.join(QStringLiteral(", ")) +
                  QLatin1Char(']'));
}

}  // namespace velm::chat
