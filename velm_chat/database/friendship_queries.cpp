/*
 * Replaces and reads the stored friendships as one whole set, through the database object this
 * class is a base of.
 */
#include "velm_chat/database/friendship_queries.h"

#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/replace_rows.h"

namespace velm::chat {

ChatDatabase& FriendshipQueries::db() { return static_cast<ChatDatabase&>(*this); }

void FriendshipQueries::replaceFriendships(const std::vector<FriendshipsCompanion>& rows) {
    // The condition 1 holds for every row, so an empty list clears the table.
    replaceRows(db(), Filter::raw(QStringLiteral("1")), rows);
}

std::vector<Friendship> FriendshipQueries::getAllFriendships() {
    return db().selectRows<Friendship>(QStringLiteral("SELECT * FROM \"friendships\""));
}

}  // namespace velm::chat
