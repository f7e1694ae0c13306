#pragma once

#include "velm_chat/database/tables/chats_table.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

namespace encryption {
struct GroupEpochRotationOutcome;
}
using encryption::GroupEpochRotationOutcome;

class DatabaseService;
class EncryptionService;
class GroupInvites;
class GroupRoles;

struct AddMembersToGroupResult {
    // The ids the server answered "invited" for.
    QStringList invitedUserIds;
    bool operator==(const AddMembersToGroupResult&) const = default;
};

struct RemoveMemberFromGroupResult {
    // Members the re-key left without the new key (no published key yet).
    QStringList skippedUserIds;
    bool operator==(const RemoveMemberFromGroupResult&) const = default;
};

// Group conversations on the backend and who belongs to them: creation, invitations,
// removal, leaving, and the server's members and admins mirrored into the local row. A
// change of who may read the group asks for a new key epoch, best-effort. Failures reach
// the caller as errors whose message is the sentence the screens show.
class GroupMembership {
public:
    QCoro::Task<Chat> createGroupConversation(QString name, QStringList memberIds);
    QCoro::Task<AddMembersToGroupResult> addMembersToGroupConversation(QString conversationId, QStringList userIds);
    QCoro::Task<RemoveMemberFromGroupResult> removeMemberFromGroup(QString conversationId, QString userId);
    QCoro::Task<> leaveGroupConversation(QString conversationId);
    // The active member count written locally; none for a chat that is not a local group
    // or on any failure.
    QCoro::Task<std::optional<int>> syncGroupParticipantIdsFromSupabase(QString conversationId);

    // Where a re-key gets its encryption service in this thread context: by default a
    // fresh one over the backend once the chat library is initialised, none before.
    using RekeyServiceSource = std::function<std::unique_ptr<EncryptionService>()>;
    static RekeyServiceSource& rekeyServiceSource();

protected:
    ~GroupMembership() = default;

private:
    friend class GroupInvites;
    friend class GroupRoles;
    DatabaseService& service();
    QCoro::Task<> syncLocalGroupAdminIdsFromServer(QString conversationId);
    // Never fails: none when no re-key was made.
    QCoro::Task<std::optional<GroupEpochRotationOutcome>> rotateGroupEncryptionBestEffort(QStringList memberIds,
                                                                                         QString actorUserId,
                                                                                         QString label,
                                                                                         QString conversationId,
                                                                                         QString reason);
};

namespace group_rules {
// The caller's id, or the error "Not authenticated".
QString requireSignedIn();
// Passes only for a caller whose row is an admin's without left_at; else the sentence.
QCoro::Task<> assertCallerIsActiveGroupAdmin(QString conversationId, QString callerId, QString refusal);
}  // namespace group_rules

}  // namespace velm::chat
