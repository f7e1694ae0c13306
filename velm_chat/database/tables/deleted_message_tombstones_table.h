#pragma once

#include "velm_chat/database/table_info.h"
#include "velm_chat/database/typed_row.h"

// The deleted_message_tombstones table: X(field, sqlName, type, nullability, default, minLength, maxLength, constraint).
#define VELM_DELETED_MESSAGE_TOMBSTONES_COLUMNS(X) \
    X(messageId, "message_id", Text, NotNull, nullptr, -1, -1, nullptr) \
    X(conversationId, "conversation_id", Text, NotNull, nullptr, -1, -1, nullptr) \
    X(deletedAt, "deleted_at", DateTime, NotNull, "(CURRENT_TIMESTAMP)", -1, -1, nullptr)

namespace velm::chat {

// One row of "deleted_message_tombstones": a message hard-deleted on this device.
struct DeletedMessageTombstone {
    VELM_DB_ROW_BODY(DeletedMessageTombstone, VELM_DELETED_MESSAGE_TOMBSTONES_COLUMNS)
};

// A partial row of "deleted_message_tombstones".
struct DeletedMessageTombstonesCompanion {
    VELM_DB_COMPANION_BODY(DeletedMessageTombstonesCompanion, DeletedMessageTombstone,
                           VELM_DELETED_MESSAGE_TOMBSTONES_COLUMNS)

    static DeletedMessageTombstonesCompanion insert(QString messageId, QString conversationId);
};

using DeletedMessageTombstonesTable = TableInfo<DeletedMessageTombstone, DeletedMessageTombstonesCompanion>;

}  // namespace velm::chat
