/*
 * Reads, replaces, watches and deletes group invites, selected by invitee, by conversation or by
 * both. The two selections are views of one table, so replacing one invitee's rows also changes
 * what the reads by conversation return.
 */
#include "velm_chat/database/group_invite_queries.h"

#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/replace_rows.h"

namespace velm::chat {

namespace {
const ColumnDesc& inviteColumn(const char* name) { return GroupInvite::schema().column(QString::fromLatin1(name)); }

Filter byConversation(const QString& conversationId) {
    return Filter::equals(inviteColumn("conversation_id"), conversationId);
}

Filter byInvitee(const QString& userId) { return Filter::equals(inviteColumn("invitee_user_id"), userId); }
}  // namespace

// The downcast holds only while the object really is a ChatDatabase, so this class must not be
// used on its own.
ChatDatabase& GroupInviteQueries::db() { return static_cast<ChatDatabase&>(*this); }

void GroupInviteQueries::replaceMyGroupInvites(const QString& userId, const std::vector<GroupInvitesCompanion>& rows) {
    // An empty list removes the invitee's stored invites; those of other invitees stay.
    replaceRows(db(), byInvitee(userId), rows);
}

std::vector<GroupInvite> GroupInviteQueries::getMyGroupInvites(const QString& userId) {
    Filter f = byInvitee(userId);
    return db().selectRows<GroupInvite>(QStringLiteral("SELECT * FROM \"group_invites\" WHERE ") + f.sql, f.params);
}

void GroupInviteQueries::replacePendingInvitesForConversation(const QString& conversationId,
                                                              const std::vector<GroupInvitesCompanion>& rows) {
    replaceRows(db(), byConversation(conversationId), rows);
}

std::vector<GroupInvite> GroupInviteQueries::getPendingInvitesForConversation(const QString& conversationId) {
    Filter f = byConversation(conversationId);
    return db().selectRows<GroupInvite>(QStringLiteral("SELECT * FROM \"group_invites\" WHERE ") + f.sql, f.params);
}

std::shared_ptr<LiveQuery<std::vector<GroupInvite>>> GroupInviteQueries::watchPendingInvitesForConversation(
    const QString& conversationId) {
    // The id is captured by value because the query runs again long after this call has returned.
    // It watches the whole table, so a write for another conversation also triggers a run.
    return db().watch<std::vector<GroupInvite>>({GroupInvite::schema().name}, [conversationId](ChatDatabase& d) {
        return d.getPendingInvitesForConversation(conversationId);
    });
}

void GroupInviteQueries::deleteGroupInvite(const QString& conversationId, const QString& inviteeUserId) {
    // Both conditions must hold: the conversation's other invitees and this invitee's other
    // invites stay.
    db().deleteWhere(GroupInvite::schema(), byConversation(conversationId) && byInvitee(inviteeUserId));
}

}  // namespace velm::chat
