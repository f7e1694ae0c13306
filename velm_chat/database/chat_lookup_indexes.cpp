#include "velm_chat/database/chat_lookup_indexes.h"

namespace velm::chat {

const std::vector<PerformanceIndex>& chatLookupIndexes() {
    static const std::vector<PerformanceIndex> indexes{
        // Every equality term of the replies' read, so no index of the chat alone wins it.
        {"idx_messages_reply_to",
         "messages(reply_to_message_id, conversation_id, is_deleted) WHERE reply_to_message_id IS NOT NULL"},
        // Covers the senders' filter: each seek reads the index alone.
        {"idx_messages_conversation_senders", "messages(conversation_id, sender_id, is_deleted, type)"},
        // The media tabs' lists in their order; text rows, most of a chat, are left out of it.
        {"idx_messages_conversation_media",
         "messages(conversation_id, type, is_deleted, JULIANDAY(created_at)) "
         "WHERE type IN ('image', 'video', 'document')"},
        // The reply counts and the announcements a chat's screen follows: rows of a few
        // kinds, read at every opening and change, never every row of the chat.
        {"idx_messages_conversation_replies",
         "messages(conversation_id, is_deleted) WHERE reply_to_message_id IS NOT NULL"},
        {"idx_messages_conversation_announcements",
         "messages(conversation_id, is_deleted, JULIANDAY(created_at)) WHERE is_announcement = 1"},
    };
    return indexes;
}

void createChatLookupIndexes(sqlite::Connection& connection) { createIndexes(connection, chatLookupIndexes()); }

}  // namespace velm::chat
