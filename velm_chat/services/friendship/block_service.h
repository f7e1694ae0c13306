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
    // Blocks the user through the backend's set_block; false without a session, for
    // oneself and on any failure (logged). Never throws.
    QCoro::Task<bool> blockUser(QString userId, BlockScope scope = BlockScope::all);
    // Ends the active block of this user; false when it failed (logged), there is no
    // session, or the server ended no block while the cache holds one. Never throws.
    QCoro::Task<bool> unblockUser(QString userId);
    // The user's block by the signed-in user, loading the cache first when it is not
    // that user's; none without a session or block.
    QCoro::Task<std::optional<BlockScope>> blockScope(QString userId);
    QCoro::Task<bool> isUserBlocked(QString userId);
    QCoro::Task<bool> isMessagesBlocked(QString userId);
    // "BlockScope." + the value's name.
    static QString scopeText(BlockScope scope);

    // Loads the cache for the signed-in user unless it holds that user's blocks already;
    // forced, it loads again. Concurrent calls join the load under way. Never throws: a
    // failed load keeps the cache as it was.
    QCoro::Task<> ensureCacheLoaded(bool forceRefresh = false);

    // The cache alone: false before a load, for users not in it, and while the cache
    // holds another account's blocks.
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
