/*
 * Defines the schema and companion of chats from its column list, with id as the key; insert()
 * moves in the six columns that requiredOnInsert() demands and leaves the rest of the companion as
 * constructed.
 */
#include "velm_chat/database/tables/chats_table.h"

namespace velm::chat {

VELM_DB_DEFINE_COMPANION(ChatsCompanion)
VELM_DB_DEFINE_SCHEMA(Chat, VELM_CHATS_COLUMNS, "chats", "ChatsCompanion", QStringLiteral("id"))

ChatsCompanion ChatsCompanion::insert(QString id, QString type, QString participantIds, QString notificationSettings, QString adminIds, QString permissions) {
    ChatsCompanion c;
    c.id = std::move(id);
    c.type = std::move(type);
    c.participantIds = std::move(participantIds);
    c.notificationSettings = std::move(notificationSettings);
    c.adminIds = std::move(adminIds);
    c.permissions = std::move(permissions);
    return c;
}

}  // namespace velm::chat
