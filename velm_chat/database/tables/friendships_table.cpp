/*
 * Defines the friendships schema and companion. The key is the pair user_a, user_b in that order,
 * and insert() stores the two ids as the caller orders them, next to the required status and
 * requester.
 */
#include "velm_chat/database/tables/friendships_table.h"

namespace velm::chat {

VELM_DB_DEFINE_COMPANION(FriendshipsCompanion)
VELM_DB_DEFINE_SCHEMA(Friendship, VELM_FRIENDSHIPS_COLUMNS, "friendships", "FriendshipsCompanion",
                      QStringLiteral("user_a"), QStringLiteral("user_b"))

FriendshipsCompanion FriendshipsCompanion::insert(QString userA, QString userB, QString status, QString requestedBy) {
    FriendshipsCompanion c;
    c.userA = std::move(userA);
    c.userB = std::move(userB);
    c.status = std::move(status);
    c.requestedBy = std::move(requestedBy);
    return c;
}

}  // namespace velm::chat
