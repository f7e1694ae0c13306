/*
 * Builds the status_retry_queue schema from the header's column list, without a partial row.
 */
#include "velm_chat/database/tables/status_retry_queue_table.h"

namespace velm::chat {

VELM_DB_DEFINE_SCHEMA(StatusRetryQueueEntry, VELM_STATUS_RETRY_QUEUE_COLUMNS, "status_retry_queue", "",
                      QStringLiteral("id"))

}  // namespace velm::chat
