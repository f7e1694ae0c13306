#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class DatabaseService;

// A group's roles, name and picture on the backend, mirrored into the local row only after
// the server changed them. Only an active admin (role "admin", no left_at) changes them;
// a refusal is the sentence "Only group admins can perform this action".
class GroupRoles {
public:
    QCoro::Task<> promoteGroupMemberToAdmin(QString conversationId, QString userId);
    // An admin may demote himself.
    QCoro::Task<> demoteGroupAdminToMember(QString conversationId, QString userId);
    // Trimmed and cut to 50 UTF-16 units; answers the name stored.
    QCoro::Task<QString> renameGroupConversation(QString conversationId, QString name);
    QCoro::Task<> updateGroupConversationAvatar(QString avatarUrl, QString conversationId);
    // Local only: null clears the picture.
    void mirrorChatAvatarLocal(const QString& conversationId, const std::optional<QString>& avatarUrl);
    // Names and pictures of the unarchived local groups, 40 per read; a failed read is
    // logged and the next one follows.
    QCoro::Task<> refreshGroupChatsMetadataFromServer();

protected:
    ~GroupRoles() = default;

private:
    DatabaseService& service();
    QCoro::Task<> setRole(QString conversationId, QString userId, QString role, QString notFound);
    // Updates the conversation row and fails with the refusal when the server changed none.
    QCoro::Task<> updateConversation(QString conversationId, QJsonObject change);
};

}  // namespace velm::chat
