/*
 * Runs the two SQL steps of marking a conversation read against the local messages table. The
 * caller takes the candidates from the selection and hands the same list to the update, so a
 * message stored between the two steps stays unread. No acknowledgement is sent from here.
 */
#include "velm_chat/services/status/conversation_read_marker.h"

#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/typed_row.h"

namespace velm::chat::conversation_read_marker {

std::vector<ReadCandidate> selectUnreadIncoming(ChatDatabase& db, const QString& conversationId) {
    // With no current user the subquery yields NULL, and a comparison with NULL is never true, so
    // no row matches.
    static const QString sql = QStringLiteral(
        "SELECT id, sender_id, created_at FROM messages\n"
        "WHERE conversation_id = ?\n"
        "AND status IN ('sent', 'delivered')\n"
        "AND sender_id != (SELECT id FROM users WHERE is_current_user = 1)\n"
        // What this device could not decrypt stays unread (preview_text::isUndecrypted).
        "AND substr(COALESCE(content, ''), 1, 1) != '\U0001F510'\n"
        "AND NOT (type = 'text' AND is_encrypted = 1 AND trim(COALESCE(content, '')) = '')\n"
        "ORDER BY created_at ASC");
    std::vector<ReadCandidate> out;
    for (const auto& row : db.select(sql, {conversationId})) {
        out.push_back(ReadCandidate{row.value("id").toText(), row.value("sender_id").toText()});
    }
    return out;
}

void markRead(ChatDatabase& db, const std::vector<ReadCandidate>& messages, const core::DateTime& readAt) {
    if (messages.empty()) return;
    // Parameters bind by position, so the two times precede the ids: three messages give five
    // parameters.
    sqlite::SqlParams params{toSqlValue(readAt), toSqlValue(core::DateTime::now())};
    for (const auto& m : messages) params.push_back(m.id);
    const QString sql = "UPDATE messages SET status = 'read', read_at = ?, updated_at = ? WHERE id IN (" +
                        sqlite::placeholders(qsizetype(messages.size())) + ")";
    db.transaction([&] { db.execute(sql, params); });
    // Raw SQL: the live pages learn of it here.
    db.notifyTablesChanged();
}

}  // namespace velm::chat::conversation_read_marker
