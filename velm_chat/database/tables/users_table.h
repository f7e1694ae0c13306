/*
 * Declares the users table, whose full and partial rows expand the same column list. One row holds
 * both a user's profile and the local view of that user, such as the nickname, notes and the
 * contact, blocked and archived flags. Username and email are each UNIQUE, so writing a value that
 * another row already has is a conflict even when the ids differ.
 */
#pragma once

#include "velm_chat/database/table_info.h"
#include "velm_chat/database/typed_row.h"

// The users table: X(field, sqlName, type, nullability, default, minLength, maxLength, constraint).
#define VELM_USERS_COLUMNS(X) \
    X(id, "id", Text, NotNull, nullptr, 36, 36, nullptr) \
    X(username, "username", Text, NotNull, nullptr, 3, 30, "UNIQUE") \
    X(displayName, "display_name", Text, NotNull, nullptr, 1, 50, nullptr) \
    X(phoneNumber, "phone_number", Text, Null, nullptr, -1, -1, nullptr) \
    X(email, "email", Text, Null, nullptr, -1, -1, "UNIQUE") \
    X(profilePictureUrl, "profile_picture_url", Text, Null, nullptr, -1, -1, nullptr) \
    X(bio, "bio", Text, Null, nullptr, -1, 140, nullptr) \
    X(isCurrentUser, "is_current_user", Boolean, NotNull, "0", -1, -1, nullptr) \
    X(lastSeen, "last_seen", DateTime, Null, nullptr, -1, -1, nullptr) \
    X(isOnline, "is_online", Boolean, NotNull, "0", -1, -1, nullptr) \
    X(preferredTheme, "preferred_theme", Text, NotNull, nullptr, -1, -1, nullptr) \
    X(readReceiptsEnabled, "read_receipts_enabled", Boolean, NotNull, "1", -1, -1, nullptr) \
    X(typingIndicatorsEnabled, "typing_indicators_enabled", Boolean, NotNull, "1", -1, -1, nullptr) \
    X(createdAt, "created_at", DateTime, NotNull, "(CURRENT_TIMESTAMP)", -1, -1, nullptr) \
    X(updatedAt, "updated_at", DateTime, NotNull, "(CURRENT_TIMESTAMP)", -1, -1, nullptr) \
    X(isContact, "is_contact", Boolean, NotNull, "0", -1, -1, nullptr) \
    X(isBlocked, "is_blocked", Boolean, NotNull, "0", -1, -1, nullptr) \
    X(isArchived, "is_archived", Boolean, NotNull, "0", -1, -1, nullptr) \
    X(nickname, "nickname", Text, Null, nullptr, -1, 50, nullptr) \
    X(notes, "notes", Text, Null, nullptr, -1, 500, nullptr)

namespace velm::chat {

// One row of "users".
struct User {
    // Email is nullable as well as unique: SQLite treats nulls as distinct there, so many users
    // can have no email, whereas an empty string would count as a value and could occur only once.
    VELM_DB_ROW_BODY(User, VELM_USERS_COLUMNS)
};

// A partial row of "users".
struct UsersCompanion {
    // The schema defaults turn read receipts and typing indicators on and the other flags off;
    // preferred_theme has no default, which is why insert() asks for it.
    VELM_DB_COMPANION_BODY(UsersCompanion, User, VELM_USERS_COLUMNS)

    // The insert form: the columns without a default are required.
    static UsersCompanion insert(QString id, QString username, QString displayName, QString preferredTheme);
};

using UsersTable = TableInfo<User, UsersCompanion>;

}  // namespace velm::chat
