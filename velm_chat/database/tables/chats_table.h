/*
 * Declares the chats table once, as a column list that is handed to the row, the companion and, in
 * the .cpp, the schema. A column added to the list therefore reaches all three, but one that is
 * NOT NULL without a default must also become a parameter of insert(). The DDL is CREATE TABLE IF
 * NOT EXISTS, so a changed list does not alter a table that is already in a database.
 */
#pragma once

#include "velm_chat/database/table_info.h"
#include "velm_chat/database/typed_row.h"

// The chats table: X(field, sqlName, type, nullability, default, minLength, maxLength, constraint).
#define VELM_CHATS_COLUMNS(X) \
    X(id, "id", Text, NotNull, nullptr, 36, 36, nullptr) \
    X(type, "type", Text, NotNull, nullptr, -1, -1, nullptr) \
    X(name, "name", Text, Null, nullptr, -1, 100, nullptr) \
    X(description, "description", Text, Null, nullptr, -1, 500, nullptr) \
    X(avatarUrl, "avatar_url", Text, Null, nullptr, -1, -1, nullptr) \
    X(participantId, "participant_id", Text, Null, nullptr, -1, -1, nullptr) \
    X(participantIds, "participant_ids", Text, NotNull, nullptr, -1, -1, nullptr) \
    X(lastMessageId, "last_message_id", Text, Null, nullptr, -1, -1, nullptr) \
    X(lastMessageText, "last_message_text", Text, Null, nullptr, -1, 200, nullptr) \
    X(lastMessageAt, "last_message_at", DateTime, Null, nullptr, -1, -1, nullptr) \
    X(lastMessageSenderId, "last_message_sender_id", Text, Null, nullptr, -1, -1, nullptr) \
    X(lastMessageStatus, "last_message_status", Text, Null, nullptr, -1, -1, nullptr) \
    X(unreadCount, "unread_count", Integer, NotNull, "0", -1, -1, nullptr) \
    X(isPinned, "is_pinned", Boolean, NotNull, "0", -1, -1, nullptr) \
    X(isArchived, "is_archived", Boolean, NotNull, "0", -1, -1, nullptr) \
    X(isMuted, "is_muted", Boolean, NotNull, "0", -1, -1, nullptr) \
    X(muteExpiresAt, "mute_expires_at", DateTime, Null, nullptr, -1, -1, nullptr) \
    X(notificationSettings, "notification_settings", Text, NotNull, nullptr, -1, -1, nullptr) \
    X(typingIndicatorsEnabled, "typing_indicators_enabled", Boolean, NotNull, "1", -1, -1, nullptr) \
    X(readReceiptsEnabled, "read_receipts_enabled", Boolean, NotNull, "1", -1, -1, nullptr) \
    X(createdAt, "created_at", DateTime, NotNull, "(CURRENT_TIMESTAMP)", -1, -1, nullptr) \
    X(lastOpenedAt, "last_opened_at", DateTime, Null, nullptr, -1, -1, nullptr) \
    X(updatedAt, "updated_at", DateTime, NotNull, "(CURRENT_TIMESTAMP)", -1, -1, nullptr) \
    X(inviteToken, "invite_token", Text, Null, nullptr, -1, -1, nullptr) \
    X(isPublic, "is_public", Boolean, NotNull, "0", -1, -1, nullptr) \
    X(maxParticipants, "max_participants", Integer, NotNull, "256", -1, -1, nullptr) \
    X(adminIds, "admin_ids", Text, NotNull, nullptr, -1, -1, nullptr) \
    X(permissions, "permissions", Text, NotNull, nullptr, -1, -1, nullptr)

namespace velm::chat {

// One row of "chats".
struct Chat {
    // Lengths count UTF-16 units: a name of 100 passes and 101 is refused, while an emoji outside
    // the basic plane counts as two. A NULL name, description or last_message_text passes,
    // whatever the limit.
    VELM_DB_ROW_BODY(Chat, VELM_CHATS_COLUMNS)
};

// A partial row of "chats".
struct ChatsCompanion {
    // With inserting false, validateColumns() accepts a companion that gives only some columns,
    // but a NULL given for a NOT NULL column such as unread_count is still refused.
    VELM_DB_COMPANION_BODY(ChatsCompanion, Chat, VELM_CHATS_COLUMNS)

    // The insert form: the columns without a default are required.
    static ChatsCompanion insert(QString id, QString type, QString participantIds, QString notificationSettings, QString adminIds, QString permissions);
};

using ChatsTable = TableInfo<Chat, ChatsCompanion>;

}  // namespace velm::chat
