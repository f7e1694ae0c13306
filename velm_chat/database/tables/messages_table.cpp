/*
 * Defines the messages schema and companion from the column list, with id as the key. insert()
 * moves in the eight columns that are NOT NULL without a default; reactions, mentions and
 * linkPreviews are among them, so a message without any still needs a non-null text for each.
 */
#include "velm_chat/database/tables/messages_table.h"

namespace velm::chat {

VELM_DB_DEFINE_COMPANION(MessagesCompanion)
VELM_DB_DEFINE_SCHEMA(Message, VELM_MESSAGES_COLUMNS, "messages", "MessagesCompanion", QStringLiteral("id"))

MessagesCompanion MessagesCompanion::insert(QString id, QString conversationId, QString senderId, QString type,
                                            QString status, QString reactions, QString mentions,
                                            QString linkPreviews) {
    MessagesCompanion c;
    c.id = std::move(id);
    c.conversationId = std::move(conversationId);
    c.senderId = std::move(senderId);
    c.type = std::move(type);
    c.status = std::move(status);
    c.reactions = std::move(reactions);
    c.mentions = std::move(mentions);
    c.linkPreviews = std::move(linkPreviews);
    return c;
}

}  // namespace velm::chat
