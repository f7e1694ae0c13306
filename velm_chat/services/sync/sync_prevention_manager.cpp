/*
 * Tracks, under one mutex, which users' sync is blocked and for whom a key check has already
 * decided. A hold blocks a user only while no decision exists; a later block or unblock records
 * the decision, and lifting a real block tells the registered listeners. Forgetting the decisions
 * lets the next hold take effect again.
 */
#include "velm_chat/services/sync/sync_prevention_manager.h"

#include "velm_chat/utils/logger.h"

#include <QSet>

#include <map>
#include <mutex>
#include <vector>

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
// The users whose key check decided since the last sign-out.
QSet<QString>& decided() {
    static QSet<QString> s;
    return s;
}
std::map<int, std::function<void(const QString&)>>& listeners() {
    static std::map<int, std::function<void(const QString&)>> l;
    return l;
}
int lastHandle = 0;
}  // namespace

void SyncPreventionManager::blockSyncForUser(const QString& userId) {
    {
        std::lock_guard lock(guard());
        blocked().insert(userId);
        decided().insert(userId);
    }
    Logger::info("🚫 SYNC BLOCK: Blocked sync for user " + userId + " (needs new encryption keys)");
}

void SyncPreventionManager::unblockSyncForUser(const QString& userId) {
    bool wasBlocked = false;
    std::vector<std::function<void(const QString&)>> toTell;
    {
        std::lock_guard lock(guard());
        // Recorded even when the user was not blocked, so a hold that arrives after the key check
        // cannot block the sync again.
        decided().insert(userId);
        wasBlocked = blocked().remove(userId);
        if (wasBlocked) {
            // Copied so they can be called after the lock is released; the mutex is not recursive,
            // and a listener that asks for the block state would lock it again.
            for (const auto& [handle, listener] : listeners()) toTell.push_back(listener);
        }
    }
    Logger::info("✅ SYNC UNBLOCK: Unblocked sync for user " + userId + " (encryption keys ready)");
    // Outside the lock: a listener may ask the block again.
    for (const auto& listener : toTell) listener(userId);
}

int SyncPreventionManager::addUnblockListener(std::function<void(const QString& userId)> listener) {
    std::lock_guard lock(guard());
    // Handles start at 1 and grow, so none is reused after a removal and listeners run in the
    // order they were added.
    listeners().emplace(++lastHandle, std::move(listener));
    return lastHandle;
}

void SyncPreventionManager::removeUnblockListener(int handle) {
    std::lock_guard lock(guard());
    listeners().erase(handle);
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

void SyncPreventionManager::holdSyncUntilKeysChecked(const QString& userId) {
    {
        std::lock_guard lock(guard());
        // The check and the insert share one lock, so a decision made on another thread cannot
        // slip in between them.
        if (decided().contains(userId) || blocked().contains(userId)) return;
        blocked().insert(userId);
    }
    Logger::info("⏸️ SYNC HOLD: Sync of user " + userId + " waits for this sign-in's key check");
}

void SyncPreventionManager::forgetKeyChecks() {
    std::lock_guard lock(guard());
    // Blocks stay in place: a user still blocked remains so until an unblock.
    decided().clear();
}

void SyncPreventionManager::reset() {
    std::lock_guard lock(guard());
    // Listeners stay registered.
    blocked().clear();
    decided().clear();
}

}  // namespace velm::chat
