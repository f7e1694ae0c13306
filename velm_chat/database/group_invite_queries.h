#pragma once

#include "velm_chat/database/live_query.h"
#include "velm_chat/database/tables/group_invites_table.h"

#include <QString>

#include <memory>
#include <vector>

namespace velm::chat {

class ChatDatabase;

// The hand-written queries of ChatDatabase on "group_invites": the invites of one invitee
// and the pending invites of one conversation. A replace empties its selection and inserts
// the rows in one transaction; a refused or conflicting row leaves the previous rows in place.
class GroupInviteQueries {
public:
    void replaceMyGroupInvites(const QString& userId, const std::vector<GroupInvitesCompanion>& rows);
    std::vector<GroupInvite> getMyGroupInvites(const QString& userId);
    void replacePendingInvitesForConversation(const QString& conversationId,
                                              const std::vector<GroupInvitesCompanion>& rows);
    std::vector<GroupInvite> getPendingInvitesForConversation(const QString& conversationId);
    std::shared_ptr<LiveQuery<std::vector<GroupInvite>>> watchPendingInvitesForConversation(
        const QString& conversationId);
    void deleteGroupInvite(const QString& conversationId, const QString& inviteeUserId);

protected:
    ~GroupInviteQueries() = default;

private:
    ChatDatabase& db();
};

}  // namespace velm::chat
