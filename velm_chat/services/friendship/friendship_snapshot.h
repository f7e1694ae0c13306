#pragma once

#include "core/date_time.h"
#include "velm_chat/database/tables/friendships_table.h"
#include "velm_chat/database/tables/group_invites_table.h"
#include "velm_chat/database/tables/users_table.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>

#include <optional>
#include <stdexcept>
#include <vector>

namespace velm::chat {

// A server answer the friendship cache cannot read (a row without its keys).
class FriendshipRowError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Who is what to one user, as one refresh or hydration found it; replaced whole, so a
// reader never sees half of one.
struct FriendshipSnapshot {
    QSet<QString> friendIds;
    QSet<QString> outgoingPendingIds;
    QSet<QString> incomingPendingIds;
    QHash<QString, core::DateTime> pendingRequestedAt;
    QHash<QString, core::DateTime> friendsSince;
};

// What a server refresh writes locally once it is known to still be wanted.
struct FriendshipRefresh {
    FriendshipSnapshot snapshot;
    std::vector<UsersCompanion> users;
    // Requesters the server names by username alone: stored only when no row exists, so a
    // known name and picture are never replaced by the bare username.
    std::vector<UsersCompanion> usersIfAbsent;
    std::vector<FriendshipsCompanion> rows;
};

namespace friendship_rows {

// A date-time value from the server: ISO-8601 text, else none.
std::optional<core::DateTime> parseTs(const QJsonValue& value);

// The pair in code-unit order: user_a is the smaller id.
std::pair<QString, QString> orderedPair(const QString& one, const QString& two);

// The answers of list_friends and list_pending_requests for the user; throws
// FriendshipRowError for a row without friend_id, other_id or direction.
FriendshipRefresh fromServer(const QString& me, const QJsonArray& friends, const QJsonArray& pending,
                             const core::DateTime& now);

// The local friendships rows seen from the user.
FriendshipSnapshot fromLocal(const QString& me, const std::vector<Friendship>& rows);

// {"conversation_id", "conversation_name", "inviter_id", "inviter_username",
// "inviter_display_name", "inviter_avatar_url", "invited_at"} of one pending participants row
// with its embedded conversation and inviter.
QJsonObject invitationFromServer(const QJsonObject& row);
QJsonObject invitationFromLocal(const GroupInvite& row);
GroupInvitesCompanion localInvitation(const QString& me, const QJsonObject& invitation, const core::DateTime& now);

}  // namespace friendship_rows
}  // namespace velm::chat
