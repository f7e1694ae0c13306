#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <map>

namespace velm::chat {

// A registry of live state providers with the time each registered last. Once it holds
// more than 100 keys, a registration prunes keys idle for over 30 minutes. Removal only
// forgets the key; the provider itself is untouched. One instance per thread context.
class ProviderMemoryManager {
public:
    static constexpr int kRegistryThreshold = 100;
    static constexpr qint64 kIdleAgeMs = 30 * 60 * 1000;

    static ProviderMemoryManager& instance();

    // Registering again refreshes the time. The weight is kept with the key, unused.
    void registerProvider(const QString& key, int weight);
    void unregisterProvider(const QString& key);
    // Keys idle for more than 30 minutes, oldest first.
    QStringList getProvidersForCleanup() const;

    ProviderMemoryManager(const ProviderMemoryManager&) = delete;
    ProviderMemoryManager& operator=(const ProviderMemoryManager&) = delete;

private:
    struct Holder;
    struct Entry {
        qint64 lastUseMs = 0;
        int weight = 0;
    };
    ProviderMemoryManager() = default;

    void performCleanup();

    std::map<QString, Entry> entries_;
};

}  // namespace velm::chat
