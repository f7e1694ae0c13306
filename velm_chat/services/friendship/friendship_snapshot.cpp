/*
 * Converts friendship and group-invitation data between JSON rows from the server, local database
 * rows and the in-memory snapshot of who is what to one user. fromServer produces the snapshot
 * together with the rows to store, and fromLocal rebuilds a snapshot from stored rows. Invitations
 * pass through one common JSON form, made from a server row or a stored one, which localInvitation
 * turns into a row to store. Nothing is written to the database here, and no state is kept between
 * calls.
 */
#include "velm_chat/services/friendship/friendship_snapshot.h"

#include "velm_chat/database/column_fit.h"

namespace velm::chat::friendship_rows {

namespace {

QString text(const QJsonObject& row, const char* key) { return row.value(QLatin1String(key)).toString(); }

// Passes text through, empty text included, and turns a missing key or any other JSON type into
// null.
QJsonValue orNull(const QJsonObject& row, const char* key) {
    const QJsonValue v = row.value(QLatin1String(key));
    return v.isString() ? v : QJsonValue(QJsonValue::Null);
}

// A value that is not text reads as empty, so a numeric id is refused just like a missing one. The
// procedure name tells which answer held the bad row.
QString required(const QJsonObject& row, const char* key, const char* procedure) {
    const QString value = text(row, key);
    if (value.isEmpty()) {
        throw FriendshipRowError(std::string(procedure) + ": a row without " + key);
    }
    return value;
}

UsersCompanion userRow(const QString& id, const QString& username, const QString& displayName,
                       const core::DateTime& now) {
    auto row = UsersCompanion::insert(id, fitToColumn(User::schema(), "username", username),
                                      fitToColumn(User::schema(), "display_name", displayName), QStringLiteral("system"));
    // Starts as a non-contact; fromServer raises the flag for friends alone, so a pending
    // requester stays a non-contact.
    row.isContact = false;
    row.createdAt = now;
    row.updatedAt = now;
    return row;
}

}  // namespace

std::optional<core::DateTime> parseTs(const QJsonValue& value) {
    if (!value.isString()) return std::nullopt;
    return core::DateTime::tryParse(value.toString());
}

// Both argument orders give the same pair: ("b2", "a1") and ("a1", "b2") both become ("a1", "b2"),
// so two users share one row whoever is asking.
std::pair<QString, QString> orderedPair(const QString& one, const QString& two) {
    return one < two ? std::pair{one, two} : std::pair{two, one};
}

// Friends are read before requests because the second loop asks friendIds whether a pair is
// already settled. A failing required() leaves the whole call, so the caller gets no partly filled
// refresh.
FriendshipRefresh fromServer(const QString& me, const QJsonArray& friends, const QJsonArray& pending,
                             const core::DateTime& now) {
    FriendshipRefresh out;
    for (const QJsonValue& value : friends) {
        const QJsonObject row = value.toObject();
        const QString id = required(row, "friend_id", "list_friends");
        out.snapshot.friendIds.insert(id);
        const QString username = text(row, "username");
        const QString displayName = text(row, "display_name");
        // Without a username no user row is made, yet the friend still enters the snapshot and the
        // friendship rows.
        if (!username.isEmpty()) {
            auto user = userRow(id, username, displayName.trimmed().isEmpty() ? username : displayName, now);
            const QJsonValue avatar = row.value(QLatin1String("avatar_url"));
            user.profilePictureUrl = avatar.isString() ? Value<QString>(avatar.toString()) : Value<QString>::null();
            user.isContact = true;
            out.users.push_back(std::move(user));
        }
        const auto since = parseTs(row.value(QLatin1String("friends_since")));
        // An unreadable date leaves the friend out of friendsSince and respondedAt null; unlike
        // for requests below, now does not take its place.
        if (since) out.snapshot.friendsSince.insert(id, *since);
        const auto [a, b] = orderedPair(me, id);
        // No requester is read for an accepted pair, so the smaller id fills that column.
        // fromLocal looks at requestedBy for pending rows alone, so the choice does not reach the
        // snapshot.
        auto local = FriendshipsCompanion::insert(a, b, QStringLiteral("accepted"), a);
        local.respondedAt = since ? Value<core::DateTime>(*since) : Value<core::DateTime>::null();
        out.rows.push_back(std::move(local));
    }
    for (const QJsonValue& value : pending) {
        const QJsonObject row = value.toObject();
        const QString other = required(row, "other_id", "list_pending_requests");
        const QString direction = required(row, "direction", "list_pending_requests");
        const core::DateTime at = parseTs(row.value(QLatin1String("requested_at"))).value_or(now);
        out.snapshot.pendingRequestedAt.insert(other, at);
        // Any direction other than "outgoing" counts as incoming.
        const bool outgoing = direction == QLatin1String("outgoing");
        (outgoing ? out.snapshot.outgoingPendingIds : out.snapshot.incomingPendingIds).insert(other);
        const QString username = text(row, "username");
        if (!username.isEmpty()) {
            out.usersIfAbsent.push_back(userRow(other, username, username, now));
        }
        // One local row per pair: a friendship wins over a request the server still lists.
        if (out.snapshot.friendIds.contains(other)) continue;
        const auto [a, b] = orderedPair(me, other);
        auto local = FriendshipsCompanion::insert(a, b, QStringLiteral("pending"), outgoing ? me : other);
        // fromLocal takes pendingRequestedAt from createdAt, so the request time must be stored
        // here to come back on hydration.
        local.createdAt = at;
        out.rows.push_back(std::move(local));
    }
    return out;
}

FriendshipSnapshot fromLocal(const QString& me, const std::vector<Friendship>& rows) {
    FriendshipSnapshot out;
    for (const Friendship& row : rows) {
        // Relies on each row involving me: if userA is someone else, that side is taken as the
        // other user. Rows with a status besides accepted and pending add nothing.
        const QString other = row.userA == me ? row.userB : row.userA;
        if (row.status == QLatin1String("accepted")) {
            out.friendIds.insert(other);
            if (row.respondedAt) out.friendsSince.insert(other, *row.respondedAt);
        } else if (row.status == QLatin1String("pending")) {
            out.pendingRequestedAt.insert(other, row.createdAt);
            (row.requestedBy == me ? out.outgoingPendingIds : out.incomingPendingIds).insert(other);
        }
    }
    return out;
}

QJsonObject invitationFromServer(const QJsonObject& row) {
    // An absent or non-object value becomes an empty object, so the fields read from it come out
    // as null.
    const QJsonObject conversation = row.value(QLatin1String("conversations")).toObject();
    const QJsonObject inviter = row.value(QLatin1String("inviter")).toObject();
    return QJsonObject{{"conversation_id", text(row, "conversation_id")},
                       {"conversation_name", orNull(conversation, "name")},
                       {"inviter_id", orNull(inviter, "id")},
                       {"inviter_username", orNull(inviter, "username")},
                       {"inviter_display_name", orNull(inviter, "display_name")},
                       {"inviter_avatar_url", orNull(inviter, "avatar_url")},
                       {"invited_at", orNull(row, "joined_at")}};
}

// Uses the same keys as invitationFromServer, with null for absent values, so both sources can be
// read alike.
QJsonObject invitationFromLocal(const GroupInvite& row) {
    const auto orNullText = [](const std::optional<QString>& v) { return v ? QJsonValue(*v) : QJsonValue(); };
    return QJsonObject{{"conversation_id", row.conversationId},
                       {"conversation_name", orNullText(row.conversationName)},
                       {"inviter_id", orNullText(row.inviterUserId)},
                       {"inviter_username", orNullText(row.inviterUsername)},
                       {"inviter_display_name", orNullText(row.inviterDisplayName)},
                       {"inviter_avatar_url", orNullText(row.inviterAvatarUrl)},
                       {"invited_at", row.invitedAt.toIso8601String()}};
}

GroupInvitesCompanion localInvitation(const QString& me, const QJsonObject& invitation, const core::DateTime& now) {
    // Null, missing and non-text values all end up as a null column.
    const auto optional = [&](const char* key) {
        const QJsonValue v = invitation.value(QLatin1String(key));
        return v.isString() ? Value<QString>(v.toString()) : Value<QString>::null();
    };
    auto row = GroupInvitesCompanion::insert(text(invitation, "conversation_id"), me);
    row.inviterUserId = optional("inviter_id");
    row.conversationName = optional("conversation_name");
    row.inviterUsername = optional("inviter_username");
    row.inviterDisplayName = optional("inviter_display_name");
    row.inviterAvatarUrl = optional("inviter_avatar_url");
    // The time may be null or unreadable in the JSON form; the row then takes now.
    row.invitedAt = parseTs(invitation.value(QLatin1String("invited_at"))).value_or(now);
    return row;
}

}  // namespace velm::chat::friendship_rows
