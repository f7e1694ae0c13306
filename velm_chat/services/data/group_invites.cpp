/*
 * Keeps a local copy of a group's outstanding invitations in the group_invites table and runs the
 * invitee's follow-up after an acceptance. Reads and watchers answer from that table with maps of
 * one shape; a read also starts a refresh, whose rows reach the screens through the watched table.
 * Withdrawing an invitation goes to the server first and to the local row second. The coroutines
 * take the chat session before their first wait and write through that same session afterwards.
 */
#include "velm_chat/services/data/group_invites.h"

#include "core/async.h"
#include "core/date_time.h"
#include "supabase/supabase_client.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/database/live_query.h"
#include "velm_chat/services/data/chat_state.h"
#include "velm_chat/services/data/conversation_members.h"
#include "velm_chat/services/data/direct_backend.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/utils/logger.h"

#include <QJsonArray>

namespace velm::chat {

namespace {

QJsonValue textOrNull(const std::optional<QString>& text) { return text ? QJsonValue(*text) : QJsonValue(); }

// A missing key, a JSON null and a non-string value all come out as none; an empty string is kept
// as a value.
std::optional<QString> textOf(const QJsonObject& object, const QString& key) {
    const QJsonValue value = object.value(key);
    if (value.isString()) return value.toString();
    return std::nullopt;
}

QList<QJsonObject> mapped(const std::vector<GroupInvite>& rows) {
    QList<QJsonObject> maps;
    for (const GroupInvite& row : rows) maps << GroupInvites::groupInviteRowToMap(row);
    return maps;
}

}  // namespace

// The cast holds only while the object really is a DatabaseService, so this class must stay one of
// its bases and not be used on its own.
DatabaseService& GroupInvites::service() { return static_cast<DatabaseService&>(*this); }

// Absent profile texts become JSON null instead of a missing key, so a map carries the same five
// keys whatever the row holds.
QJsonObject GroupInvites::groupInviteRowToMap(const GroupInvite& row) {
    return QJsonObject{{QStringLiteral("user_id"), row.inviteeUserId},
                       {QStringLiteral("username"), textOrNull(row.inviteeUsername)},
                       {QStringLiteral("display_name"), textOrNull(row.inviteeDisplayName)},
                       {QStringLiteral("avatar_url"), textOrNull(row.inviteeAvatarUrl)},
                       {QStringLiteral("invited_at"), row.invitedAt.toIso8601String()}};
}

QList<QJsonObject> GroupInvites::listGroupPendingInvites(const QString& conversationId) {
    // Read before the refresh is started, so the answer is the local state as it was at the call,
    // and the server's rows come later through the watcher.
    const auto rows = ChatSession::requireDb().getPendingInvitesForConversation(conversationId);
    core::start(refreshPendingInvitesForConversation(conversationId),
                QStringLiteral("refreshPendingInvitesForConversation"));
    return mapped(rows);
}

std::shared_ptr<LiveQuery<QList<QJsonObject>>> GroupInvites::watchGroupPendingInvites(const QString& conversationId) {
    return ChatSession::requireDb().watch<QList<QJsonObject>>(
        {QStringLiteral("group_invites")},
        [conversationId](ChatDatabase& db) { return mapped(db.getPendingInvitesForConversation(conversationId)); });
}

QCoro::Task<> GroupInvites::refreshPendingInvitesForConversation(QString conversationId) {
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    QString failure;
    try {
        auto reading = direct_backend::execute(
            direct_backend::client()
                .from(QStringLiteral("participants"))
                .select(QStringLiteral("user_id, joined_at, invited_by, invitee:user_id(id, username, display_name, avatar_url)"))
                .eq(QStringLiteral("conversation_id"), conversationId)
                .eq(QStringLiteral("invite_status"), QStringLiteral("pending"))
                .isNull(QStringLiteral("left_at")));
        const QJsonValue answer = co_await std::move(reading);
        // The rows are collected in full before the table is touched. One row without a user_id
        // throws here, and the earlier local set stays whole instead of being half replaced.
        std::vector<GroupInvitesCompanion> rows;
        for (const QJsonValue& value : answer.toArray()) {
            const QJsonObject row = value.toObject();
            const auto invitee = textOf(row, QStringLiteral("user_id"));
            if (!invitee) throw std::runtime_error("a pending invitation without a user_id");
            auto local = GroupInvitesCompanion::insert(conversationId, *invitee);
            local.inviterUserId = Value<QString>::of(textOf(row, QStringLiteral("invited_by")));
            // A row without an embedded profile yields an empty object: the three profile columns
            // are then none, but the invitation itself is kept.
            const QJsonObject profile = row.value(QStringLiteral("invitee")).toObject();
            local.inviteeUsername = Value<QString>::of(textOf(profile, QStringLiteral("username")));
            local.inviteeDisplayName = Value<QString>::of(textOf(profile, QStringLiteral("display_name")));
            local.inviteeAvatarUrl = Value<QString>::of(textOf(profile, QStringLiteral("avatar_url")));
            local.invitedAt = parseTs(row.value(QStringLiteral("joined_at"))).value_or(core::DateTime::now());
            rows.push_back(std::move(local));
        }
        // Replaces the conversation's whole set, so an invitation accepted or withdrawn elsewhere
        // disappears locally; an empty answer leaves no pending rows.
        ChatSession::dbOf(session).replacePendingInvitesForConversation(conversationId, rows);
        co_return;
    } catch (...) {
        failure = core::currentExceptionText();
    }
    Logger::warning(QStringLiteral("_refreshPendingInvitesForConversation(") + conversationId +
                    QStringLiteral(") failed: ") + failure);
}

QCoro::Task<> GroupInvites::cancelGroupInvite(QString conversationId, QString inviteeUserId) {
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    auto calling = direct_backend::rpc(QStringLiteral("cancel_group_invite"),
                                       QJsonObject{{QStringLiteral("p_conversation_id"), conversationId},
                                                   {QStringLiteral("p_invitee"), inviteeUserId}});
    // A refusal or network failure throws here and reaches the caller, so the local row is still
    // there for another try.
    co_await std::move(calling);
    ChatSession::dbOf(session).deleteGroupInvite(conversationId, inviteeUserId);
}

// Three stages that fail separately: making the local chat, then members and re-key, then admins.
// A failed first stage does not stop the second, but a failed second ends the run before the
// admins are read.
QCoro::Task<> GroupInvites::onGroupInviteAccepted(QString conversationId) {
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    const auto me = direct_backend::signedInUserId();
    if (!me) co_return;
    QString failure;
    try {
        auto materialising = service().getOrCreateChatForConversation(conversationId, *me, std::nullopt, true);
        co_await std::move(materialising);
    } catch (...) {
        failure = core::currentExceptionText();
    }
    if (!failure.isEmpty()) {
        Logger::warning(QStringLiteral("onGroupInviteAccepted: local chat materialize: ") + failure);
        // Cleared because the same variable also tells whether the next stage failed; the old text
        // would end the run early.
        failure.clear();
    }
    try {
        auto reading = conversation_members::loadActiveParticipantUserIds(conversationId);
        const QStringList members = co_await std::move(reading);
        ChatSession::dbOf(session).updateGroupParticipantIds(conversationId, members);
        auto rekeying = service().rotateGroupEncryptionBestEffort(members, *me, QStringLiteral("after invite_accepted"),
                                                                  conversationId, QStringLiteral("invite_accepted"));
        co_await std::move(rekeying);
    } catch (...) {
        failure = core::currentExceptionText();
    }
    if (!failure.isEmpty()) {
        Logger::warning(QStringLiteral("onGroupInviteAccepted post-work failed: ") + failure);
        co_return;
    }
    try {
        auto syncing = service().syncLocalGroupAdminIdsFromServer(conversationId);
        co_await std::move(syncing);
    } catch (...) {
    }
}

}  // namespace velm::chat
