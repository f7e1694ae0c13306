/*
 * Declares the group_invites table through one column list shared by the row, the companion and
 * the schema. An invite is identified by conversation_id and invitee_user_id, so one user can have
 * invites to several conversations but only one row for each.
 */
#pragma once

#include "velm_chat/database/table_info.h"
#include "velm_chat/database/typed_row.h"

// The group_invites table: X(field, sqlName, type, nullability, default, minLength, maxLength, constraint).
#define VELM_GROUP_INVITES_COLUMNS(X) \
    X(conversationId, "conversation_id", Text, NotNull, nullptr, 36, 36, nullptr) \
    X(inviteeUserId, "invitee_user_id", Text, NotNull, nullptr, 36, 36, nullptr) \
    X(inviterUserId, "inviter_user_id", Text, Null, nullptr, 36, 36, nullptr) \
    X(conversationName, "conversation_name", Text, Null, nullptr, -1, -1, nullptr) \
    X(inviterUsername, "inviter_username", Text, Null, nullptr, -1, -1, nullptr) \
    X(inviterDisplayName, "inviter_display_name", Text, Null, nullptr, -1, -1, nullptr) \
    X(inviterAvatarUrl, "inviter_avatar_url", Text, Null, nullptr, -1, -1, nullptr) \
    X(inviteeUsername, "invitee_username", Text, Null, nullptr, -1, -1, nullptr) \
    X(inviteeDisplayName, "invitee_display_name", Text, Null, nullptr, -1, -1, nullptr) \
    X(inviteeAvatarUrl, "invitee_avatar_url", Text, Null, nullptr, -1, -1, nullptr) \
    X(invitedAt, "invited_at", DateTime, NotNull, "(CURRENT_TIMESTAMP)", -1, -1, nullptr)

namespace velm::chat {

// One row of "group_invites".
struct GroupInvite {
    // The inviter's id may be NULL, but one that is given must have exactly 36 UTF-16 units; the
    // names and avatar URLs have no length rule.
    VELM_DB_ROW_BODY(GroupInvite, VELM_GROUP_INVITES_COLUMNS)
};

// A partial row of "group_invites".
struct GroupInvitesCompanion {
    // A new NOT NULL column without a default has to be added to insert() as well, or
    // validateColumns() reports it as missing.
    VELM_DB_COMPANION_BODY(GroupInvitesCompanion, GroupInvite, VELM_GROUP_INVITES_COLUMNS)

    static GroupInvitesCompanion insert(QString conversationId, QString inviteeUserId);
};

using GroupInvitesTable = TableInfo<GroupInvite, GroupInvitesCompanion>;

}  // namespace velm::chat
