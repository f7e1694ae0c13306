/*
 * Defines the schema and companion of group_invites, keyed by conversation and invitee together;
 * insert() takes just those two ids, as the other columns are nullable or have a default.
 */
#include "velm_chat/database/tables/group_invites_table.h"

namespace velm::chat {

VELM_DB_DEFINE_COMPANION(GroupInvitesCompanion)
VELM_DB_DEFINE_SCHEMA(GroupInvite, VELM_GROUP_INVITES_COLUMNS, "group_invites", "GroupInvitesCompanion",
                      QStringLiteral("conversation_id"), QStringLiteral("invitee_user_id"))

GroupInvitesCompanion GroupInvitesCompanion::insert(QString conversationId, QString inviteeUserId) {
    GroupInvitesCompanion c;
    c.conversationId = std::move(conversationId);
    c.inviteeUserId = std::move(inviteeUserId);
    return c;
}

}  // namespace velm::chat
