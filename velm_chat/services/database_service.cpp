/*
 * Provides the process-wide chat data service and its repair of chat previews, which removes the
 * sender from chats whose last message is a system message. A preference flag per owner id keeps
 * the repair from running again.
 */
#include "velm_chat/services/database_service.h"

#include "core/async.h"
#include "platform/preferences.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/utils/logger.h"

namespace velm::chat {

DatabaseService& DatabaseService::instance() {
    static DatabaseService service;
    return service;
}

void DatabaseService::repairSystemMessageSenderIds(const QString& ownerId) {
    const QString key = QStringLiteral("repair_system_msg_sender_v1_") + ownerId;
    try {
        platform::Preferences& prefs = platform::Preferences::instance();
        if (prefs.getBool(key).value_or(false)) return;
        ChatSession::requireDb().execute(QStringLiteral(
            "UPDATE chats SET last_message_sender_id = NULL WHERE last_message_sender_id IS NOT NULL "
            "AND last_message_id IN (SELECT id FROM messages WHERE is_system_message = 1)"));
        // Set only after the UPDATE succeeded: a throw skips it, and the next call tries again,
        // which is harmless because repaired rows no longer match.
        prefs.setBool(key, true);
        Logger::info(QStringLiteral("✅ One-time repair: cleared lastMessageSenderId for system-message chats"));
    } catch (...) {
        Logger::error(QStringLiteral("repair_system_msg_sender_v1 failed: ") + core::currentExceptionText());
    }
}

}  // namespace velm::chat
