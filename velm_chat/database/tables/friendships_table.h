#pragma once

#include "velm_chat/database/table_info.h"
#include "velm_chat/database/typed_row.h"

// The friendships table: X(field, sqlName, type, nullability, default, minLength, maxLength, constraint).
#define VELM_FRIENDSHIPS_COLUMNS(X) \
    X(userA, "user_a", Text, NotNull, nullptr, 36, 36, nullptr) \
    X(userB, "user_b", Text, NotNull, nullptr, 36, 36, nullptr) \
    X(status, "status", Text, NotNull, nullptr, -1, -1, nullptr) \
    X(requestedBy, "requested_by", Text, NotNull, nullptr, 36, 36, nullptr) \
    X(createdAt, "created_at", DateTime, NotNull, "(CURRENT_TIMESTAMP)", -1, -1, nullptr) \
    X(respondedAt, "responded_at", DateTime, Null, nullptr, -1, -1, nullptr)

namespace velm::chat {

// One row of "friendships".
struct Friendship {
    VELM_DB_ROW_BODY(Friendship, VELM_FRIENDSHIPS_COLUMNS)
};

// A partial row of "friendships".
struct FriendshipsCompanion {
    VELM_DB_COMPANION_BODY(FriendshipsCompanion, Friendship, VELM_FRIENDSHIPS_COLUMNS)

    static FriendshipsCompanion insert(QString userA, QString userB, QString status, QString requestedBy);
};

using FriendshipsTable = TableInfo<Friendship, FriendshipsCompanion>;

}  // namespace velm::chat
