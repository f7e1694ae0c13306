#pragma once

#include "velm_chat/database/tables/friendships_table.h"

#include <vector>

namespace velm::chat {

class ChatDatabase;

// The hand-written queries of ChatDatabase on "friendships". A replace empties the table
// and inserts the rows in one transaction; a refused or conflicting row leaves the
// previous rows in place.
class FriendshipQueries {
public:
    void replaceFriendships(const std::vector<FriendshipsCompanion>& rows);
    std::vector<Friendship> getAllFriendships();

protected:
    ~FriendshipQueries() = default;

private:
    ChatDatabase& db();
};

}  // namespace velm::chat
