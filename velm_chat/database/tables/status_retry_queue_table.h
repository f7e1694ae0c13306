#pragma once

#include "velm_chat/database/table_info.h"
#include "velm_chat/database/typed_row.h"

// The status_retry_queue table. Its writer binds its four times as integer milliseconds
// since the epoch, which the TEXT columns keep as decimal text, so the typed reader (which
// expects date-time text) is not used on stored rows.
#define VELM_STATUS_RETRY_QUEUE_COLUMNS(X) \
    X(id, "id", Text, NotNull, nullptr, 36, 36, nullptr) \
    X(messageId, "message_id", Text, NotNull, nullptr, 36, 36, nullptr) \
    X(targetStatus, "target_status", Text, NotNull, nullptr, -1, -1, nullptr) \
    X(targetTimestamp, "target_timestamp", DateTime, NotNull, nullptr, -1, -1, nullptr) \
    X(retryCount, "retry_count", Integer, NotNull, "0", -1, -1, nullptr) \
    X(nextRetryAt, "next_retry_at", DateTime, NotNull, nullptr, -1, -1, nullptr) \
    X(source, "source", Text, NotNull, nullptr, -1, -1, nullptr) \
    X(metadata, "metadata", Text, Null, nullptr, -1, -1, nullptr) \
    X(createdAt, "created_at", DateTime, NotNull, "(CURRENT_TIMESTAMP)", -1, -1, nullptr) \
    X(updatedAt, "updated_at", DateTime, NotNull, "(CURRENT_TIMESTAMP)", -1, -1, nullptr)

namespace velm::chat {

// One row of "status_retry_queue"; the table is never written through partial rows.
struct StatusRetryQueueEntry {
    VELM_DB_ROW_BODY(StatusRetryQueueEntry, VELM_STATUS_RETRY_QUEUE_COLUMNS)
};

using StatusRetryQueueTable = TableInfo<StatusRetryQueueEntry>;

}  // namespace velm::chat
