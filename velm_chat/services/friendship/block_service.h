#pragma once

#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

namespace velm::supabase {
class SupabaseClient;
}

namespace velm::chat {

// What a block covers.
enum class BlockScope { all, messagesOnly, callsOnly };

struct BlockedUser {
    QString userId;
    BlockScope scope = BlockScope::all;
};

// The signed-in user's blocks in the backend table "blocked_users" (only the blocker reads
// and ends them; the server starts them).
class BlockService {
public:
    explicit BlockService(supabase::SupabaseClient* client = nullptr);

    // The active blocks, oldest first; empty without a session. Throws when the backend
    // cannot be read.
    QCoro::Task<QList<BlockedUser>> getBlockedUsers();
    // Ends the active block of this user; false when it failed (logged) or there is no session.
    QCoro::Task<bool> unblockUser(QString userId);

private:
    supabase::SupabaseClient& client() const;
    supabase::SupabaseClient* client_;
};

}  // namespace velm::chat
