/*
 * Reads a message, lets the caller's accept judge the stored row and writes the new status, all
 * inside one transaction, so the status judged is the one replaced.
 */
#include "velm_chat/services/status/message_status_store.h"

#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/database_service.h"

namespace velm::chat {

QCoro::Task<MessageStatusStore::Outcome> ChatDatabaseStatusStore::apply(QString messageId, QString status,
                                                                       std::optional<core::DateTime> time, Accept accept) {
    ChatDatabase& db = ChatSession::requireDb();
    Outcome outcome = db.transaction([&] {
        Outcome o;
        const auto message = data_.getMessageById(messageId);
        if (!message) return o;
        o.found = true;
        // Filled before accept is asked, so a refused change still reports the status that stands,
        // with found true and applied false.
        o.stored = message->status;
        if (!accept(*message)) return o;
        db.updateMessageStatus(messageId, status, time);
        o.applied = true;
        return o;
    });
    co_return outcome;
}

std::optional<Message> ChatDatabaseStatusStore::getMessageById(const QString& messageId) {
    return data_.getMessageById(messageId);
}

}  // namespace velm::chat
