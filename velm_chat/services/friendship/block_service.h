#pragma once

#include <QList>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::supabase {
class SupabaseClient;
}

namespace velm::chat {

class VersionNotifier;

// What a block covers.
enum class BlockScope { all, messagesOnly, callsOnly };

struct BlockedUser {
    QString userId;
    BlockScope scope = BlockScope::all;
};

// The signed-in user's blocks in the backend table "blocked_users" (only the blocker reads
// and ends them; the server starts them), and a cache of them per thread context that
// screens read synchronously: none before the first load, then following this device's own
// blocks and unblocks until the next load.
class BlockService {
public:
    explicit BlockService(supabase::SupabaseClient* client = nullptr);

    // The active blocks, oldest first; empty without a session. Throws when the backend
    // cannot be read.
    QCoro::Task<QList<BlockedUser>> getBlockedUsers();
    // Ends the active block of this user; false when it failed (logged) or there is no session.
    QCoro::Task<bool> unblockUser(QString userId);

    // Loads the cache for the signed-in user unless it holds that user's blocks already;
    // forced, it loads again. Concurrent calls join the load under way. Never throws: a
    // failed load keeps the cache as it was.
    QCoro::Task<> ensureCacheLoaded(bool forceRefresh = false);

    // The cache alone: false before a load and for users not in it.
    static bool isUserBlockedCached(const QString& userId);
    static bool isMessagesBlockedCached(const QString& userId);
    static bool isCallsBlockedCached(const QString& userId);
    // Incremented on every change of the cache; screens redraw on it.
    static VersionNotifier& blockCacheVersion();
    // A block or unblock that the backend took; without a loaded cache nothing changes.
    static void markBlockedLocally(const QString& userId, BlockScope scope);
    static void markUnblockedLocally(const QString& userId);
    // Forgets the cache; a load under way finds its result unwanted.
    static void resetCacheForSignOut();

private:
    supabase::SupabaseClient& client() const;
    supabase::SupabaseClient* client_;
};

}  // namespace velm::chat
