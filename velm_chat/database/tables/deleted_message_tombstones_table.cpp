/*
 * Defines the tombstone schema and companion, keyed by message_id, so a message has at most one
 * tombstone. insert() takes only the two ids: deleted_at has CURRENT_TIMESTAMP as its default and
 * is not required.
 */
#include "velm_chat/database/tables/deleted_message_tombstones_table.h"

namespace velm::chat {

VELM_DB_DEFINE_COMPANION(DeletedMessageTombstonesCompanion)
VELM_DB_DEFINE_SCHEMA(DeletedMessageTombstone, VELM_DELETED_MESSAGE_TOMBSTONES_COLUMNS, "deleted_message_tombstones",
                      "DeletedMessageTombstonesCompanion", QStringLiteral("message_id"))

DeletedMessageTombstonesCompanion DeletedMessageTombstonesCompanion::insert(QString messageId,
                                                                            QString conversationId) {
    DeletedMessageTombstonesCompanion c;
    c.messageId = std::move(messageId);
    c.conversationId = std::move(conversationId);
    return c;
}

}  // namespace velm::chat
