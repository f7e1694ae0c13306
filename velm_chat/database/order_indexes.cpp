#include "velm_chat/database/order_indexes.h"

#include "core/async.h"
#include "velm_chat/database/sqlite.h"
#include "velm_chat/utils/logger.h"

namespace velm::chat {

const std::vector<PerformanceIndex>& instantOrderIndexes() {
    // Columns in the order of the queries: equality terms first, then the sort keys; a
    // backward scan gives every key descending with the rowid as the last tie-break.
    static const std::vector<PerformanceIndex> indexes{
        {"idx_messages_conversation_instant",
         "messages(conversation_id, is_deleted, sequence_number, JULIANDAY(created_at))"},
        {"idx_chats_list_instant", "chats(is_archived, is_pinned, JULIANDAY(COALESCE(last_message_at, created_at)))"},
    };
    return indexes;
}

void createInstantOrderIndexes(sqlite::Connection& connection) {
    for (const auto& index : instantOrderIndexes()) {
        try {
            connection.exec(index.statement());
        } catch (...) {
            Logger::error(QStringLiteral("Failed to create index ") + QLatin1String(index.name),
                          core::currentExceptionText());
        }
    }
}

}  // namespace velm::chat
