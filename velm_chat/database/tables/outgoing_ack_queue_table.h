#pragma once

#include "velm_chat/database/table_info.h"
#include "velm_chat/database/typed_row.h"

// The outgoing_ack_queue table: X(field, sqlName, type, nullability, default, minLength, maxLength, constraint).
#define VELM_OUTGOING_ACK_QUEUE_COLUMNS(X) \
    X(id, "id", Text, NotNull, "''", -1, -1, nullptr) \
    X(messageIds, "message_ids", Text, NotNull, nullptr, -1, -1, nullptr) \
    X(type, "type", Text, NotNull, nullptr, -1, -1, nullptr) \
    X(idempotencyKey, "idempotency_key", Text, NotNull, nullptr, -1, -1, nullptr) \
    X(payload, "payload", Text, NotNull, nullptr, -1, -1, nullptr) \
    X(attempts, "attempts", Integer, NotNull, "0", -1, -1, nullptr) \
    X(nextTryAt, "next_try_at", DateTime, NotNull, nullptr, -1, -1, nullptr) \
    X(createdAt, "created_at", DateTime, NotNull, "(CURRENT_TIMESTAMP)", -1, -1, nullptr) \
    X(deviceId, "device_id", Text, Null, nullptr, -1, -1, nullptr) \
    X(statusVersion, "status_version", Integer, NotNull, "0", -1, -1, nullptr)

namespace velm::chat {

// One row of "outgoing_ack_queue"; the table is never written through partial rows.
struct OutgoingAck {
    VELM_DB_ROW_BODY(OutgoingAck, VELM_OUTGOING_ACK_QUEUE_COLUMNS)
};

using OutgoingAckQueueTable = TableInfo<OutgoingAck>;

}  // namespace velm::chat
