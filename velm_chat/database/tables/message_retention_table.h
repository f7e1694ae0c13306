#pragma once

#include "velm_chat/database/table_info.h"
#include "velm_chat/database/typed_row.h"

// The message_retention table: X(field, sqlName, type, nullability, default, minLength, maxLength, constraint).
// Its id is SQLite's rowid, assigned by AUTOINCREMENT.
#define VELM_MESSAGE_RETENTION_COLUMNS(X) \
    X(id, "id", Integer, NotNull, nullptr, -1, -1, "PRIMARY KEY AUTOINCREMENT") \
    X(scope, "scope", Text, NotNull, nullptr, -1, -1, nullptr) \
    X(chatId, "chat_id", Text, Null, nullptr, -1, -1, nullptr) \
    X(action, "action", Text, NotNull, nullptr, -1, -1, nullptr) \
    X(cutoffDays, "cutoff_days", Integer, NotNull, nullptr, -1, -1, nullptr) \
    X(filterJson, "filter_json", Text, Null, nullptr, -1, -1, nullptr) \
    X(chatScopeJson, "chat_scope_json", Text, Null, nullptr, -1, -1, nullptr) \
    X(lastSweptAt, "last_swept_at", DateTime, Null, nullptr, -1, -1, nullptr) \
    X(updatedAt, "updated_at", DateTime, NotNull, "(CURRENT_TIMESTAMP)", -1, -1, nullptr)

namespace velm::chat {

// One auto-delete rule: the global one (scope "global") or one chat's (scope "chat").
struct MessageRetentionRow {
    VELM_DB_ROW_BODY(MessageRetentionRow, VELM_MESSAGE_RETENTION_COLUMNS)
};

// A partial row of "message_retention"; its id stands in for the rowid.
struct MessageRetentionCompanion {
    VELM_DB_COMPANION_BODY_WITHOUT_ROWID(MessageRetentionCompanion, MessageRetentionRow, VELM_MESSAGE_RETENTION_COLUMNS)

    static MessageRetentionCompanion insert(QString scope, QString action, qint64 cutoffDays);
};

using MessageRetentionTable = TableInfo<MessageRetentionRow, MessageRetentionCompanion>;

}  // namespace velm::chat
