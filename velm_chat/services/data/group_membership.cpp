/*
 * Creates groups and changes who belongs to them, with the server's participants rows as the
 * authority and the local chat's member and admin lists as a mirror. A change goes to the server
 * first; the local lists are then updated, and adding or removing members also starts a re-key for
 * the resulting list. Admin rights are checked before others are added or removed. The re-key is
 * best effort: its failure is logged and does not undo the membership change. The coroutines hold
 * on to the session they began with, so that results are not written through a later one.
 */
#include "velm_chat/services/data/group_membership.h"

#include "core/async.h"
#include "core/date_time.h"
#include "supabase/supabase_client.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_queries.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/conversation_members.h"
#include "velm_chat/services/data/conversation_resolution.h"
#include "velm_chat/services/data/direct_backend.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/data/group_name_fit.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/encryption/supabase_encryption_backend.h"
#include "velm_chat/utils/logger.h"
#include "velm_chat/utils/plain_exception.h"
#include "velm_chat/config/chat_library_state.h"

#include <QJsonArray>
#include <QJsonObject>

#include <stdexcept>

namespace velm::chat {

namespace {

// Counts the caller too, so it leaves room for 49 others.
constexpr int kMaxMembers = 50;

// Drops the caller and repeated ids and keeps the first-seen order: {b, me, b, c} becomes {b, c}.
// The size checks below rely on this, since a repeated id would count twice.
QStringList distinctOthers(const QStringList& ids, const QString& me) {
    QStringList out;
    for (const QString& id : ids) {
        if (id != me && !out.contains(id)) out << id;
    }
    return out;
}

// The ids are taken by value because a coroutine's reference parameters could dangle once it
// suspends; the copies live in its frame.
QCoro::Task<QJsonValue> inviteToGroup(QString conversationId, QString invitee) {
    auto calling = direct_backend::rpc(QStringLiteral("invite_to_group"),
                                       QJsonObject{{QStringLiteral("p_conversation_id"), conversationId},
                                                   {QStringLiteral("p_invitee"), invitee}});
    QJsonValue answer = co_await std::move(calling);
    co_return answer;
}

// Sets left_at on one current row and answers whether the server changed it.
QCoro::Task<bool> markLeft(QString conversationId, QString userId) {
    // The left_at filter keeps the first leaving time: a second call matches no row and answers
    // false. The trailing select makes the update return the rows it changed, which is what the
    // answer is read from.
    auto query = direct_backend::client()
                     .from(QStringLiteral("participants"))
                     .update(QJsonObject{{QStringLiteral("left_at"), direct_backend::nowUtcText()}})
                     .eq(QStringLiteral("conversation_id"), conversationId)
                     .eq(QStringLiteral("user_id"), userId)
                     .isNull(QStringLiteral("left_at"))
                     .select(QStringLiteral("user_id"));
    auto pending = direct_backend::execute(std::move(query));
    const QJsonValue rows = co_await std::move(pending);
    co_return !rows.toArray().isEmpty();
}

QString audit(const QString& text) { return QStringLiteral("MEMBERSHIP_AUDIT: ") + text; }

}  // namespace

namespace group_rules {

// Throws instead of answering an empty id, so callers can use the result without a further check.
QString requireSignedIn() {
    auto me = direct_backend::signedInUserId();
    if (!me) throw PlainException(QStringLiteral("Not authenticated"));
    return *me;
}

// Reads the caller's own participant row anew for each check and does not consult the locally
// mirrored admin list. The refusal text comes from the caller, so the message names the action
// that was denied.
QCoro::Task<> assertCallerIsActiveGroupAdmin(QString conversationId, QString callerId, QString refusal) {
    auto reading = conversation_members::loadOwnRow(conversationId, callerId);
    const std::optional<QJsonObject> row = co_await std::move(reading);
    if (!conversation_members::isActiveAdminRow(row)) throw PlainException(refusal);
}

}  // namespace group_rules

DatabaseService& GroupMembership::service() { return static_cast<DatabaseService&>(*this); }

// Answers a reference, so assigning to it replaces how the service is made. The source is
// thread_local: a replacement holds only for the thread that made it. The default builds a new
// service at each call and answers null before the library is initialised, which the re-key treats
// as nothing to do.
GroupMembership::RekeyServiceSource& GroupMembership::rekeyServiceSource() {
    thread_local RekeyServiceSource source = []() -> std::unique_ptr<EncryptionService> {
        if (!ChatLibraryState::isInitialized()) return nullptr;
        return std::make_unique<EncryptionService>(
            std::make_shared<SupabaseEncryptionBackend>(SupabaseEncryptionBackend::throughQueryService()));
    };
    return source;
}

QCoro::Task<Chat> GroupMembership::createGroupConversation(QString name, QStringList memberIds) {
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    supabase::SupabaseClient& backend = direct_backend::client();
    const QString me = group_rules::requireSignedIn();
    const QStringList others = distinctOthers(memberIds, me);
    // Both limits are checked before the first server write, so a refused request leaves no group
    // behind. With 49 others the sum is 50 and passes; with 50 it is 51 and throws.
    if (others.isEmpty()) throw std::runtime_error("Add at least one other member");
    if (others.size() + 1 > kMaxMembers) throw std::runtime_error("A group can have at most 50 members");

    // The fitted name is what gets stored; when nothing is left of it, the group is called
    // "Group".
    const QString trimmed = fitGroupName(name);
    auto inserting = direct_backend::execute(
        backend
            .from(QStringLiteral("conversations"))
            .insert(QJsonObject{{QStringLiteral("name"), trimmed.isEmpty() ? QStringLiteral("Group") : trimmed},
                                {QStringLiteral("is_group"), true}})
            .select()
            .single());
    const QJsonValue created = co_await std::move(inserting);
    const QString id = created.toObject().value(QStringLiteral("id")).toString();
    // An answer without an id reads as an empty string. Stopping here keeps the participant row
    // and the invitations from being sent with an empty conversation id.
    if (id.isEmpty()) throw std::runtime_error("the new conversation has no id");
    // The group is its maker's to join: after a switch nothing more goes out in the next name.
    ChatSession::requireStillCurrent(session);

    // The maker joins directly as admin, while the others are only invited. This comes before the
    // invitations, so a failure here ends the call before anyone is asked.
    auto joining = direct_backend::execute(backend
                                               .from(QStringLiteral("participants"))
                                               .insert(QJsonObject{{QStringLiteral("conversation_id"), id},
                                                                   {QStringLiteral("user_id"), me},
                                                                   {QStringLiteral("role"), QStringLiteral("admin")}}));
    co_await std::move(joining);

    for (const QString& other : others) {
        // Stands outside the try on purpose of control flow: a changed session ends the whole
        // call, whereas a failed invitation is logged and the loop goes on to the next person.
        ChatSession::requireStillCurrent(session);
        try {
            auto inviting = inviteToGroup(id, other);
            co_await std::move(inviting);
        } catch (...) {
            Logger::warning(QStringLiteral("createGroupConversation: invite_to_group failed for ") + other +
                            QStringLiteral(": ") + core::currentExceptionText());
        }
    }

    // The local name is taken from the row the server returned, not from the text that was sent.
    // Only the maker is listed as member and admin, because the others have just been invited.
    const std::optional<QJsonObject> row = created.toObject();
    auto local = groupChatRow(id, conversation_members::groupNameOf(row), std::nullopt, {me});
    local.adminIds = idListJson({me});
    ChatDatabase& db = ChatSession::dbOf(session);
    db.createChat(local);
    // The caller gets the row as the database holds it, including whatever the insert filled in,
    // and a row that cannot be found again is an error.
    const auto stored = db.getChatById(id);
    if (!stored) throw std::runtime_error("the new group could not be read back");
    Logger::info(QStringLiteral("DATABASE: Created group conversation ") + id + QStringLiteral(" (") +
                 stored->name.value_or(QString()) + QStringLiteral(")"));
    co_return *stored;
}

// Invites people to an existing group in the order check, invite, mirror, re-key. Individual
// invitations may fail without failing the call; the result lists only those the server confirmed
// as invited.
QCoro::Task<AddMembersToGroupResult> GroupMembership::addMembersToGroupConversation(QString conversationId,
                                                                                    QStringList userIds) {
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    supabase::SupabaseClient& backend = direct_backend::client();
    const QString me = group_rules::requireSignedIn();
    auto checking = group_rules::assertCallerIsActiveGroupAdmin(conversationId, me,
                                                                QStringLiteral("Only group admins can add members"));
    co_await std::move(checking);
    auto readingBefore = conversation_members::loadActiveParticipantUserIds(conversationId);
    const QStringList before = co_await std::move(readingBefore);
    Logger::info(audit(QStringLiteral("add_members start conv=") + conversationId + QStringLiteral(" actor=") + me +
                       QStringLiteral(" active_before=") + QString::number(before.size()) +
                       QStringLiteral(" request_count=") + QString::number(userIds.size())));

    const QStringList candidates = distinctOthers(userIds, me);
    // Counts the candidates who would come on top of the present members: those without a
    // participant row and those whose row has a left_at. With 48 active members and three
    // candidates, one of them current, 48 + 2 = 50 passes; three new ones make 51 and the call
    // throws before inviting anyone.
    int counted = 0;
    for (const QString& id : candidates) {
        auto reading = direct_backend::execute(backend
                                                   .from(QStringLiteral("participants"))
                                                   .select(QStringLiteral("left_at"))
                                                   .eq(QStringLiteral("conversation_id"), conversationId)
                                                   .eq(QStringLiteral("user_id"), id)
                                                   .limit(1));
        const QJsonValue rows = co_await std::move(reading);
        const QJsonArray found = rows.toArray();
        const bool current = !found.isEmpty() && found.first().toObject().value(QStringLiteral("left_at")).isNull();
        if (!current) ++counted;
    }
    if (before.size() + counted > kMaxMembers) throw PlainException(QStringLiteral("Group cannot exceed 50 members"));

    AddMembersToGroupResult result;
    for (const QString& id : candidates) {
        ChatSession::requireStillCurrent(session);
        try {
            auto inviting = inviteToGroup(conversationId, id);
            const QJsonValue answer = co_await std::move(inviting);
            // Only the answer "invited", in any letter case, puts the id in the result. Any other
            // answer is passed over without a log line, so a candidate absent from the result did
            // not necessarily cause an error.
            if (answer.isString() && answer.toString().compare(QStringLiteral("invited"), Qt::CaseInsensitive) == 0)
                result.invitedUserIds << id;
        } catch (...) {
            Logger::warning(QStringLiteral("addMembersToGroup: invite_to_group failed for ") + id + QStringLiteral(": ") +
                            core::currentExceptionText());
        }
    }

    // Read again instead of adding the invited ids to the earlier list, since being invited does
    // not by itself make someone an active member. The mirror and the re-key both use this list.
    auto readingAfter = conversation_members::loadActiveParticipantUserIds(conversationId);
    const QStringList after = co_await std::move(readingAfter);
    Logger::info(audit(QStringLiteral("add_members applied conv=") + conversationId + QStringLiteral(" active_after=") +
                       QString::number(after.size()) + QStringLiteral(" added_or_rejoined=") +
                       QString::number(result.invitedUserIds.size())));
    ChatSession::dbOf(session).updateGroupParticipantIds(conversationId, after);

    auto rekeying = rotateGroupEncryptionBestEffort(after, me, QStringLiteral("after add_members"), conversationId,
                                                    QStringLiteral("member_add"));
    co_await std::move(rekeying);
    auto syncing = syncLocalGroupAdminIdsFromServer(conversationId);
    co_await std::move(syncing);
    Logger::info(audit(QStringLiteral("add_members complete conv=") + conversationId + QStringLiteral(" actor=") + me +
                       QStringLiteral(" active_after=") + QString::number(after.size()) + QStringLiteral(" invited=") +
                       QString::number(result.invitedUserIds.size())));
    co_return result;
}

// Marks another member as left, then mirrors the smaller list and re-keys for it. The result names
// the members the rotation skipped.
QCoro::Task<RemoveMemberFromGroupResult> GroupMembership::removeMemberFromGroup(QString conversationId, QString userId) {
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    const QString me = group_rules::requireSignedIn();
    // Checked before any server call. Leaving has its own path, which needs no admin rights.
    if (userId == me) throw PlainException(QStringLiteral("Use leaveGroupConversation to leave"));
    const QString refusal = QStringLiteral("Only group admins can remove members");
    auto checking = group_rules::assertCallerIsActiveGroupAdmin(conversationId, me, refusal);
    co_await std::move(checking);
    auto readingBefore = conversation_members::loadActiveParticipantUserIds(conversationId);
    const QStringList before = co_await std::move(readingBefore);
    Logger::info(audit(QStringLiteral("remove_member start conv=") + conversationId + QStringLiteral(" actor=") + me +
                       QStringLiteral(" target=") + userId + QStringLiteral(" active_before=") +
                       QString::number(before.size())));

    // A refusal answers no row: nothing changes locally and the caller is told.
    ChatSession::requireStillCurrent(session);
    auto removing = markLeft(conversationId, userId);
    const bool removed = co_await std::move(removing);
    if (!removed) throw PlainException(refusal);

    // Derived from the list read before the removal, without a second read: {me, b, c} without b
    // becomes {me, c}. The same list goes to the mirror and the re-key, so the removed user is not
    // among the members the new epoch is requested for.
    QStringList remaining = before;
    remaining.removeAll(userId);
    Logger::info(audit(QStringLiteral("remove_member applied conv=") + conversationId + QStringLiteral(" target=") +
                       userId + QStringLiteral(" active_after=") + QString::number(remaining.size())));
    ChatSession::dbOf(session).updateGroupParticipantIds(conversationId, remaining);

    auto rekeying = rotateGroupEncryptionBestEffort(remaining, me, QStringLiteral("after remove_member"),
                                                    conversationId, QStringLiteral("member_remove"));
    const std::optional<GroupEpochRotationOutcome> outcome = co_await std::move(rekeying);
    auto syncing = syncLocalGroupAdminIdsFromServer(conversationId);
    co_await std::move(syncing);
    Logger::info(audit(QStringLiteral("remove_member complete conv=") + conversationId + QStringLiteral(" actor=") + me +
                       QStringLiteral(" target=") + userId + QStringLiteral(" active_after=") +
                       QString::number(remaining.size())));
    // An empty list has two meanings: the rotation skipped nobody, or there was no rotation
    // outcome at all.
    co_return RemoveMemberFromGroupResult{outcome ? outcome->skipped : QStringList()};
}

// Only the server's update decides whether leaving succeeded. If no current row was changed the
// call throws; once one was, trouble with the local refresh is logged and the caller still sees
// success.
QCoro::Task<> GroupMembership::leaveGroupConversation(QString conversationId) {
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    const QString me = group_rules::requireSignedIn();
    Logger::info(audit(QStringLiteral("leave_group start conv=") + conversationId + QStringLiteral(" actor=") + me));
    auto leaving = markLeft(conversationId, me);
    const bool left = co_await std::move(leaving);
    if (!left) throw PlainException(QStringLiteral("You are not a member of this group"));

    QString failure;
    // The user has already left on the server at this point, so an exception let through here
    // would report a failure for a change that took effect.
    try {
        auto reading = conversation_members::loadActiveParticipantUserIds(conversationId);
        const QStringList members = co_await std::move(reading);
        ChatSession::dbOf(session).updateGroupParticipantIds(conversationId, members);
        auto syncing = syncLocalGroupAdminIdsFromServer(conversationId);
        co_await std::move(syncing);
        Logger::info(audit(QStringLiteral("leave_group complete conv=") + conversationId + QStringLiteral(" actor=") +
                           me + QStringLiteral(" active_after=") + QString::number(members.size())));
        co_return;
    } catch (...) {
        failure = core::currentExceptionText();
    }
    Logger::warning(audit(QStringLiteral("leave_group local refresh failed (non-fatal) conv=") + conversationId +
                          QStringLiteral(": ") + failure));
}

// Overwrites the local admin list with the server's active admins. It catches nothing itself:
// leaving a group and the follow-up to an accepted invitation guard the call, while adding and
// removing members let a failure through.
QCoro::Task<> GroupMembership::syncLocalGroupAdminIdsFromServer(QString conversationId) {
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    auto reading = conversation_members::loadActiveAdminIds(conversationId);
    const QStringList admins = co_await std::move(reading);
    ChatSession::dbOf(session).updateGroupAdminIds(conversationId, admins);
}

// Refreshes members and admins together and answers the member count. None means that no refresh
// was completed: the chat is unknown locally, it is not a group, or something failed; only the
// failure is logged. An empty server list is different: it is written and answers 0.
QCoro::Task<std::optional<int>> GroupMembership::syncGroupParticipantIdsFromSupabase(QString conversationId) {
    QString failure;
    try {
        // Inside the try, so that requiring a session when there is none ends as a logged none
        // instead of an exception.
        const std::shared_ptr<ChatSession> session = ChatSession::require();
        const auto chat = session->db().getChatById(conversationId);
        if (!chat || chat->type != QStringLiteral("group")) co_return std::nullopt;
        auto reading = conversation_members::loadParticipantRows(conversationId,
                                                                 QStringLiteral("user_id, role, left_at, invite_status"));
        const QJsonArray rows = co_await std::move(reading);
        QStringList members;
        QStringList admins;
        for (const QJsonValue& value : rows) {
            const QJsonObject row = value.toObject();
            // Each row is tested alone, wrapped in a one-element array, so the shared rule for
            // active members applies while the row's role is still at hand. Both lists come from
            // one read, which keeps every admin among the members: four rows with one inactive and
            // one active admin give three members and one admin.
            if (conversation_members::activeMemberIds(QJsonArray{row}).isEmpty()) continue;
            const QString id = row.value(QStringLiteral("user_id")).toString();
            members << id;
            if (row.value(QStringLiteral("role")).toString() == QStringLiteral("admin")) admins << id;
        }
        ChatDatabase& db = ChatSession::dbOf(session);
        db.updateGroupParticipantIds(conversationId, members);
        db.updateGroupAdminIds(conversationId, admins);
        co_return int(members.size());
    } catch (...) {
        failure = core::currentExceptionText();
    }
    Logger::warning(QStringLiteral("syncGroupParticipantIdsFromSupabase failed for ") + conversationId +
                    QStringLiteral(": ") + failure);
    co_return std::nullopt;
}

// Requests a new encryption epoch for the given members and turns a failure into a log entry. None
// covers three cases: no members, no service to rotate with, or a failed rotation. The label only
// marks the log line, while the reason is handed to the rotation.
QCoro::Task<std::optional<GroupEpochRotationOutcome>> GroupMembership::rotateGroupEncryptionBestEffort(
    QStringList memberIds, QString actorUserId, QString label, QString conversationId, QString reason) {
    if (memberIds.isEmpty()) co_return std::nullopt;
    // Declared outside the try so that the service outlives the rotation task, which runs on it
    // across the wait.
    std::unique_ptr<EncryptionService> encryption;
    QString failure;
    try {
        encryption = rekeyServiceSource()();
        if (!encryption) co_return std::nullopt;
        auto rotating = encryption->rotateGroupEncryptionEpoch(memberIds, actorUserId, conversationId, reason);
        GroupEpochRotationOutcome outcome = co_await std::move(rotating);
        co_return outcome;
    } catch (...) {
        failure = core::currentExceptionText();
    }
    Logger::error(audit(QStringLiteral("rotate failed (") + label + QStringLiteral(") conv=") + conversationId +
                        QStringLiteral(": ") + failure),
                  failure);
    co_return std::nullopt;
}

}  // namespace velm::chat
