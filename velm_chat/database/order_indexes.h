#pragma once

#include "velm_chat/database/performance_indexes.h"

#include <vector>

namespace velm::chat {

namespace sqlite {
class Connection;
}

// Indexes on the instants that the message pages and the chat list order by. A date-time
// column holds texts of three forms (UTC with "Z", local with an offset, SQLite's own), whose
// text order is not their time order; an index on JULIANDAY() of the column keeps the stored
// texts as they are and still serves the instant order, without a sort.
const std::vector<PerformanceIndex>& instantOrderIndexes();

// Creates those that are missing; a failure is logged and the queries then sort instead.
void createInstantOrderIndexes(sqlite::Connection& connection);

}  // namespace velm::chat
