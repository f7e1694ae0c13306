#pragma once

#include "velm_chat/database/performance_indexes.h"

#include <vector>

namespace velm::chat {

namespace sqlite {
class Connection;
}

// Indexes that answer a chat's reply thread, its list of senders and its media lists from
// the rows of the answer, not from every row of the chat: a reply thread is read by its
// replies' link to their parent, the senders by seeking from one sender to the next, and
// each media type's newest rows from that type's end of the chat.
const std::vector<PerformanceIndex>& chatLookupIndexes();

// Creates those that are missing; a failure is logged and the reads then scan the chat.
void createChatLookupIndexes(sqlite::Connection& connection);

}  // namespace velm::chat
