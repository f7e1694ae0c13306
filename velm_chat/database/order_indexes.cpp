#include "velm_chat/database/order_indexes.h"

namespace velm::chat {

const std::vector<PerformanceIndex>& instantOrderIndexes() {
    // Columns in the order of the queries: equality terms first, then the sort keys; a
    // backward scan gives every key descending with the rowid as the last tie-break.
    static const std::vector<PerformanceIndex> indexes{
        {"idx_messages_conversation_instant",
         "messages(conversation_id, is_deleted, sequence_number, JULIANDAY(created_at))"},
        {"idx_chats_list_instant", "chats(is_archived, is_pinned, JULIANDAY(COALESCE(last_message_at, created_at)))"},
        // The sync's newest own messages awaiting a status, without reading or sorting every
        // message. (Its recent texts seek the type's own index by their day text instead: one
        // index fewer for every insert to keep.)
        {"idx_messages_sender_instant", "messages(sender_id, JULIANDAY(created_at))"},
        // Every message by its instant: the reconciliation's newest received messages are
        // the first of it that pass its filter, not a sort of every delivered or read row.
        {"idx_messages_instant", "messages(JULIANDAY(created_at))"},
    };
    return indexes;
}

void createInstantOrderIndexes(sqlite::Connection& connection) { createIndexes(connection, instantOrderIndexes()); }

}  // namespace velm::chat
