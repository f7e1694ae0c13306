#include "velm_chat/services/data/database_service.h"

#include "core/async.h"
#include "core/clock.h"
#include "platform/preferences.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/database/sqlite.h"
#include "velm_chat/utils/logger.h"

#include <algorithm>

namespace velm::chat {

namespace {
const QString kSequenceKey = QStringLiteral("last_message_sequence_number");
}

DatabaseService& DatabaseService::instance() {
    thread_local DatabaseService service;
    return service;
}

DatabaseService& DatabaseService::of(const ChatSession& session) {
    session.requireCurrent();
    return instance();  // current-session: the caller's session was just proved the installed one
}

DatabaseService& DatabaseService::of(const std::shared_ptr<ChatSession>& startedUnder) {
    if (!startedUnder) throw NoChatSession::instance();
    return of(*startedUnder);
}

qint64 DatabaseService::getNextSequenceNumber() {
    qint64 next = 0;
    platform::Preferences::instance().update(kSequenceKey, [&](const std::optional<QJsonValue>& stored) {
        const qint64 last = stored && stored->isDouble() ? stored->toInteger() : 0;
        next = std::max(last + 1, core::clock().nowMs());
        return std::optional<QJsonValue>(QJsonValue(next));
    });
    return next;
}

std::optional<Message> DatabaseService::getMessageById(const QString& id) {
    return ChatSession::requireDb().getMessageById(id);
}

std::vector<Message> DatabaseService::getMessagesByIds(const QStringList& ids) {
    if (ids.isEmpty()) return {};
    return ChatSession::requireDb().selectRows<Message>(
        QStringLiteral("SELECT * FROM messages WHERE id IN (") + sqlite::placeholders(int(ids.size())) +
            QStringLiteral(")"),
        sqlite::SqlParams(ids.begin(), ids.end()));
}

std::vector<Message> DatabaseService::getMessagesForChat(const QString& chatId, int limit) {
    return ChatSession::requireDb().getMessagesForChat(chatId, limit, 0);
}

}  // namespace velm::chat
