#include "velm_chat/services/sync/sync_prevention_manager.h"

#include "velm_chat/utils/logger.h"

#include <QSet>

#include <mutex>

namespace velm::chat {

namespace {
// The shell and the sync may sit on different threads; the set is process-wide.
std::mutex& guard() {
    static std::mutex m;
    return m;
}
QSet<QString>& blocked() {
    static QSet<QString> s;
    return s;
}
}  // namespace

void SyncPreventionManager::blockSyncForUser(const QString& userId) {
    {
        std::lock_guard lock(guard());
        blocked().insert(userId);
    }
    Logger::info("🚫 SYNC BLOCK: Blocked sync for user " + userId + " (needs new encryption keys)");
}

void SyncPreventionManager::unblockSyncForUser(const QString& userId) {
    {
        std::lock_guard lock(guard());
        blocked().remove(userId);
    }
    Logger::info("✅ SYNC UNBLOCK: Unblocked sync for user " + userId + " (encryption keys ready)");
}

bool SyncPreventionManager::isSyncBlockedForUser(const QString& userId) {
    bool isBlocked = false;
    {
        std::lock_guard lock(guard());
        isBlocked = blocked().contains(userId);
    }
    if (isBlocked) Logger::info("🚫 SYNC CHECK: Sync blocked for user " + userId);
    return isBlocked;
}

void SyncPreventionManager::reset() {
    std::lock_guard lock(guard());
    blocked().clear();
}

}  // namespace velm::chat
