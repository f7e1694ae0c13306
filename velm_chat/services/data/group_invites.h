#pragma once

#include "velm_chat/database/tables/group_invites_table.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <memory>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class DatabaseService;
template <typename T>
class LiveQuery;

// The outstanding invitations of a group as the group's screens see them, kept as a local
// copy of the server's pending rows, and the invitee's follow-up after accepting one.
class GroupInvites {
public:
    // The local rows now; a refresh from the server follows and reaches the watchers.
    QList<QJsonObject> listGroupPendingInvites(const QString& conversationId);
    std::shared_ptr<LiveQuery<QList<QJsonObject>>> watchGroupPendingInvites(const QString& conversationId);
    // The local row goes only after the server withdrew the invitation.
    QCoro::Task<> cancelGroupInvite(QString conversationId, QString inviteeUserId);
    // Materialises the group, mirrors its members and re-keys. Never fails.
    QCoro::Task<> onGroupInviteAccepted(QString conversationId);

    // {"user_id", "username", "display_name", "avatar_url", "invited_at"}.
    static QJsonObject groupInviteRowToMap(const GroupInvite& row);

protected:
    ~GroupInvites() = default;

private:
    DatabaseService& service();
    // Never fails: a failure keeps the local rows and is logged.
    QCoro::Task<> refreshPendingInvitesForConversation(QString conversationId);
};

}  // namespace velm::chat
