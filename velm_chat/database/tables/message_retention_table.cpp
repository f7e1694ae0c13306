/*
 * Defines the message_retention schema and companion. insert() takes no id, because that column's
 * constraint starts with PRIMARY KEY: isRowIdKey() then exempts it from the required columns and
 * SQLite assigns it.
 */
#include "velm_chat/database/tables/message_retention_table.h"

namespace velm::chat {

VELM_DB_DEFINE_COMPANION(MessageRetentionCompanion)
VELM_DB_DEFINE_SCHEMA(MessageRetentionRow, VELM_MESSAGE_RETENTION_COLUMNS, "message_retention",
                      "MessageRetentionCompanion", QStringLiteral("id"))

MessageRetentionCompanion MessageRetentionCompanion::insert(QString scope, QString action, qint64 cutoffDays) {
    MessageRetentionCompanion c;
    c.scope = std::move(scope);
    c.action = std::move(action);
    c.cutoffDays = cutoffDays;
    return c;
}

}  // namespace velm::chat
