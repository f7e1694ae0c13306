#pragma once

#include "velm_chat/database/performance_indexes.h"

#include <vector>

namespace velm::chat {

namespace sqlite {
class Connection;
}

// Indexes that answer a chat's reply thread and its list of senders from the rows of the
// answer, not from every row of the chat: a reply thread is read by its replies' link to
// their parent, and the senders by seeking from one sender to the next.
const std::vector<PerformanceIndex>& chatLookupIndexes();

// Creates those that are missing; a failure is logged and the reads then scan the chat.
void createChatLookupIndexes(sqlite::Connection& connection);

}  // namespace velm::chat
