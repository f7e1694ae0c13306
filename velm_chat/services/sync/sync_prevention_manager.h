#pragma once

#include <QString>

namespace velm::chat {

// The users whose catch-up sync must wait until this device holds their encryption keys;
// empty at start, kept for the process.
class SyncPreventionManager {
public:
    static void blockSyncForUser(const QString& userId);
    static void unblockSyncForUser(const QString& userId);
    static bool isSyncBlockedForUser(const QString& userId);
    // Empties the set (tests).
    static void reset();
};

}  // namespace velm::chat
