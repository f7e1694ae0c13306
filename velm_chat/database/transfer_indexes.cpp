/*
 * Lists the partial indexes on transfer states and creates them on a given connection.
 */
#include "velm_chat/database/transfer_indexes.h"

namespace velm::chat {

const std::vector<PerformanceIndex>& transferIndexes() {
    // Built once, on the first call; the returned reference stays valid afterwards.
    static const std::vector<PerformanceIndex> indexes{
        {"idx_messages_upload_state", "messages(upload_status) WHERE upload_status IS NOT NULL"},
        {"idx_messages_download_state", "messages(download_status) WHERE download_status IS NOT NULL"},
    };
    return indexes;
}

void createTransferIndexes(sqlite::Connection& connection) { createIndexes(connection, transferIndexes()); }

}  // namespace velm::chat
