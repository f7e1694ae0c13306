/*
 * Turns a message id into a filter with a bound parameter and runs partial updates through it on
 * the current session's database.
 */
#include "velm_chat/services/data/message_row.h"

#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"

namespace velm::chat::message_row {

Filter byId(const QString& id) { return Filter::raw(QStringLiteral("id = ?"), {id}); }

qint64 update(const QString& id, const MessagesCompanion& change) {
    return ChatSession::requireDb().update(change, byId(id));
}

}  // namespace velm::chat::message_row
