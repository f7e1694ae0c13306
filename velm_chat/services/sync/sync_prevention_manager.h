#pragma once

#include <QString>

#include <functional>

namespace velm::chat {

// The users whose catch-up sync must wait until this device holds their encryption keys;
// empty at start, kept for the process.
class SyncPreventionManager {
public:
    static void blockSyncForUser(const QString& userId);
    static void unblockSyncForUser(const QString& userId);
    static bool isSyncBlockedForUser(const QString& userId);
    // Blocks the user's sync until the key check of this sign-in decides (a block or an
    // unblock), so that no sync runs before it; does nothing once it decided.
    static void holdSyncUntilKeysChecked(const QString& userId);
    // The key checks' decisions are forgotten: the next sign-in's sync waits for its own.
    static void forgetKeyChecks();
    // Run, on the thread that lifts a block, with the user whose block was lifted: the
    // messaging service syncs at once instead of at its next periodic pass. Answers the
    // handle that removes it.
    static int addUnblockListener(std::function<void(const QString& userId)> listener);
    static void removeUnblockListener(int handle);
    // Empties the set (tests).
    static void reset();
};

}  // namespace velm::chat
