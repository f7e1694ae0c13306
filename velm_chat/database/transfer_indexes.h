#pragma once

#include "velm_chat/database/performance_indexes.h"

namespace velm::chat {

// Indexes on the upload and download states. The start-up sweeps (uploads and downloads to
// take up again, downloads marked failed whose file is there) look for the few media rows in
// such a state; without them each sweep reads every message of the account. Only rows that
// have a state are indexed: a text has none. Missing ones are made at each opening; a
// failure is logged and the sweeps then scan instead.
const std::vector<PerformanceIndex>& transferIndexes();
void createTransferIndexes(sqlite::Connection& connection);

}  // namespace velm::chat
