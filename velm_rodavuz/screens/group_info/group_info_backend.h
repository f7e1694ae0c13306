#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::core {
class ProviderScope;
}
namespace velm::chat {
class MessageService;
}

namespace velm::app {

// The group's chat row as this device stores it.
struct LocalGroupRow {
    QString type;
    std::optional<QString> name;
    std::optional<QString> avatarUrl;
    QString participantIds;  // JSON lists
    QString adminIds;
};

// A member's users row on this device.
struct LocalPersonRow {
    std::optional<QString> displayName;
    std::optional<QString> username;
    std::optional<QString> nickname;
};

// What the group details screen reads and changes; tests script it. The reads of this
// device throw when no account is installed; the backend calls throw their refusal.
class GroupInfoBackend {
public:
    virtual ~GroupInfoBackend() = default;
    virtual std::optional<QString> currentUserId() = 0;

    virtual std::optional<LocalGroupRow> localGroup(const QString& conversationId) = 0;
    virtual std::optional<LocalPersonRow> localPerson(const QString& userId) = 0;
    // {"user_id", "role", "left_at", "invite_status"} of every participant.
    virtual QCoro::Task<QJsonArray> serverParticipants(QString conversationId) = 0;
    // {"avatar_url", "name"}; none when the read fails or finds no row.
    virtual QCoro::Task<std::optional<QJsonObject>> serverConversation(QString conversationId) = 0;
    // {"id", "username", "display_name"} rows.
    virtual QCoro::Task<QJsonArray> profiles(QStringList ids) = 0;
    // Rewrites the local member and admin lists from the server.
    virtual QCoro::Task<> syncParticipants(QString conversationId) = 0;
    virtual QCoro::Task<> mirrorAvatar(QString conversationId, QString avatarUrl) = 0;

    // The pending invitations ({"user_id", "username", "display_name", "avatar_url",
    // "invited_at"}) now and on every change; dropping the handle stops it.
    virtual std::shared_ptr<void> watchPendingInvites(const QString& conversationId,
                                                      std::function<void(const QList<QJsonObject>&)> deliver) = 0;
    // Asks the server for the invitations again; they arrive through the watch.
    virtual void refreshPendingInvites(const QString& conversationId) = 0;
    // Called on every change of the group's participant rows on the server.
    virtual std::shared_ptr<void> watchParticipants(const QString& conversationId, std::function<void()> changed) = 0;
    // Whether the machine has a network connection now and on every change.
    virtual std::shared_ptr<void> watchOnline(std::function<void(bool)> deliver) = 0;

    virtual QCoro::Task<> promote(QString conversationId, QString userId) = 0;
    virtual QCoro::Task<> demote(QString conversationId, QString userId) = 0;
    // Removes the member with the "removed" notice, in one step on the server, so the
    // removed member reads it too. The members the re-key left without the new key.
    virtual QCoro::Task<QStringList> remove(QString conversationId, QString userId) = 0;
    // Leaves with the "left the group" notice, in one step on the server.
    virtual QCoro::Task<> leave(QString conversationId) = 0;
    virtual QCoro::Task<> cancelInvite(QString conversationId, QString userId) = 0;
    // The ids the server answered "invited" for.
    virtual QCoro::Task<QStringList> invite(QString conversationId, QStringList userIds) = 0;
    // This device's direct chat with the user: its id and name.
    virtual std::optional<std::pair<QString, QString>> existingDirectChat(const QString& userId) = 0;
};

// The chat library's data service, message service and backend client.
std::shared_ptr<GroupInfoBackend> chatGroupInfoBackend(core::ProviderScope& scope);
// The same over the message service given.
std::shared_ptr<GroupInfoBackend> chatGroupInfoBackend(std::function<std::shared_ptr<chat::MessageService>()> messages);

}  // namespace velm::app
