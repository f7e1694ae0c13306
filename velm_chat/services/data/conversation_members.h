#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat::conversation_members {

// The backend's view of one conversation, read directly (one attempt, default time-out).
// Failures reach the caller.

// Active members: user ids of the rows with no left_at whose invite_status is "accepted"
// or null, in the server's order.
QStringList activeMemberIds(const QJsonArray& participantRows);
// Every participants row of the conversation, with the given columns.
QCoro::Task<QJsonArray> loadParticipantRows(QString conversationId, QString columns);
// The active members read from the server.
QCoro::Task<QStringList> loadActiveParticipantUserIds(QString conversationId);
// "is_group, name, avatar_url" of the conversation; none when no row is visible.
QCoro::Task<std::optional<QJsonObject>> loadConversationRow(QString conversationId);
// Whether that row flags a group.
bool isGroupRow(const std::optional<QJsonObject>& row);
// The row's name, "Group" when it has none.
QString groupNameOf(const std::optional<QJsonObject>& row);
// The caller's own row ("role, left_at"), none when he has none.
QCoro::Task<std::optional<QJsonObject>> loadOwnRow(QString conversationId, QString userId);
// An admin whose row has no left_at (a null role counts as "member").
bool isActiveAdminRow(const std::optional<QJsonObject>& row);
// The user ids of the rows ("user_id, role, left_at") that are active admins.
QStringList activeAdminIds(const QJsonArray& participantRows);
// The active admins read from the server.
QCoro::Task<QStringList> loadActiveAdminIds(QString conversationId);
// Ends the caller's participation and stores the sealed notice row ({"id",
// "encrypted_content", "encryption_metadata", "encryption_epoch"}) in one server
// transaction: a refused leave stores no notice. Answers the notice's "created_at".
QCoro::Task<QString> leaveWithSealedNotice(QString conversationId, QJsonObject sealedNotice);
// Removes the member with the sealed "removed" notice in one server step (the caller must be
// an active admin); the notice's server time. A refusal raises and changes nothing.
QCoro::Task<QString> removeWithSealedNotice(QString conversationId, QString memberId, QJsonObject sealedNotice);

}  // namespace velm::chat::conversation_members
