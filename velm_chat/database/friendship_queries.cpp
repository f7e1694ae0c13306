// The friendship and group-invite members of ChatDatabase.
#include "velm_chat/database/chat_database.h"

namespace velm::chat {

namespace {
const ColumnDesc& inviteColumn(const char* name) { return GroupInvite::schema().column(QString::fromLatin1(name)); }

Filter byConversation(const QString& conversationId) {
    return Filter::equals(inviteColumn("conversation_id"), conversationId);
}

Filter byInvitee(const QString& userId) { return Filter::equals(inviteColumn("invitee_user_id"), userId); }

// Empties the selection and inserts the rows, all or nothing. Every row is checked before
// anything runs, so a refused row leaves even the connection untouched.
template <typename Companion>
void replaceRows(ChatDatabase& db, const Filter& selection, const std::vector<Companion>& rows) {
    const TableSchema& table = Companion::schema();
    for (const auto& row : rows) requireValid(table, row.toColumns(), true, [&row] { return row.toString(); });
    db.transaction([&] {
        db.deleteWhere(table, selection);
        for (const auto& row : rows) db.insert(row);
    });
}
}  // namespace

void ChatDatabase::replaceFriendships(const std::vector<FriendshipsCompanion>& rows) {
    replaceRows(*this, Filter::raw(QStringLiteral("1")), rows);
}

std::vector<Friendship> ChatDatabase::getAllFriendships() {
    return selectRows<Friendship>(QStringLiteral("SELECT * FROM \"friendships\""));
}

void ChatDatabase::replaceMyGroupInvites(const QString& userId, const std::vector<GroupInvitesCompanion>& rows) {
    replaceRows(*this, byInvitee(userId), rows);
}

std::vector<GroupInvite> ChatDatabase::getMyGroupInvites(const QString& userId) {
    Filter f = byInvitee(userId);
    return selectRows<GroupInvite>(QStringLiteral("SELECT * FROM \"group_invites\" WHERE ") + f.sql, f.params);
}

void ChatDatabase::replacePendingInvitesForConversation(const QString& conversationId,
                                                        const std::vector<GroupInvitesCompanion>& rows) {
    replaceRows(*this, byConversation(conversationId), rows);
}

std::vector<GroupInvite> ChatDatabase::getPendingInvitesForConversation(const QString& conversationId) {
    Filter f = byConversation(conversationId);
    return selectRows<GroupInvite>(QStringLiteral("SELECT * FROM \"group_invites\" WHERE ") + f.sql, f.params);
}

std::shared_ptr<LiveQuery<std::vector<GroupInvite>>> ChatDatabase::watchPendingInvitesForConversation(
    const QString& conversationId) {
    return watch<std::vector<GroupInvite>>({GroupInvite::schema().name}, [conversationId](ChatDatabase& db) {
        return db.getPendingInvitesForConversation(conversationId);
    });
}

void ChatDatabase::deleteGroupInvite(const QString& conversationId, const QString& inviteeUserId) {
    deleteWhere(GroupInvite::schema(), byConversation(conversationId) && byInvitee(inviteeUserId));
}

}  // namespace velm::chat
