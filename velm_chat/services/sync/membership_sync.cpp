/*
 * Brings the local chat list in line with the conversations the server lists for the signed-in
 * user. A pass repairs and prunes local direct chats, creates the missing group chats, leaves
 * missing direct chats for later, and then refreshes peer profiles, group metadata and the member
 * and admin lists. Its steps run strictly one after another, since later ones work on the chats
 * that earlier ones left behind. The coroutines share a liveness flag with the object and check it
 * after their awaits, so a pass stops once its owner is destroyed. Errors end as warnings in the
 * log and do not reach the caller.
 */
#include "velm_chat/services/sync/membership_sync.h"

#include "core/async.h"
#include "supabase/postgrest_query.h"
#include "supabase/supabase_client.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/direct_backend.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/utils/logger.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>

namespace velm::chat {

namespace {

// A missing or null invite_status counts as accepted, so a row without an invitation state is a
// full membership; any other text than "accepted" is not.
bool accepted(const QJsonObject& row) {
    const QJsonValue status = row.value(QStringLiteral("invite_status"));
    return status.isNull() || status.isUndefined() || status.toString() == QLatin1String("accepted");
}

// Any non-null left_at means the member has left; the time itself is not compared with now.
bool gone(const QJsonObject& row) {
    const QJsonValue leftAt = row.value(QStringLiteral("left_at"));
    return !leftAt.isNull() && !leftAt.isUndefined();
}

// An answer that is not an array yields an empty one, which callers can't tell from a query
// without matches. Failures travel as exceptions to the caller's catch.
QCoro::Task<QJsonArray> rowsOf(supabase::PostgrestQuery query) {
    auto pending = direct_backend::execute(std::move(query));
    const QJsonValue answer = co_await std::move(pending);
    co_return answer.toArray();
}

}  // namespace

MembershipSync::MembershipSync(SignedInUserSource signedInUser) : signedInUser_(std::move(signedInUser)) {}

// Running coroutines hold their own reference to this flag, so they can still read it after the
// object is gone.
MembershipSync::~MembershipSync() { *alive_ = false; }

QCoro::Task<> MembershipSync::syncLocalChatsFromRemoteMembership() {
    // Copied before the first await: reading alive_ through this after a suspension would touch a
    // destroyed object.
    auto alive = alive_;
    try {
        const std::optional<QString> user = signedInUser_();
        if (!user) co_return;
        const QString userId = *user;
        auto& data = DatabaseService::instance();
        auto repair = data.repairChatsWithPlaceholderDirectPeer(userId);
        co_await std::move(repair);
        if (!*alive) co_return;
        data.pruneEmptyPlaceholderDirectChats();

        auto query = direct_backend::client().from(QStringLiteral("participants"));
        // The inner join drops memberships whose conversation can't be joined, and brings is_group
        // along so that no second read is needed.
        query.select(QStringLiteral("conversation_id, left_at, invite_status, conversations!inner(is_group)"))
            .eq(QStringLiteral("user_id"), userId);
        auto read = rowsOf(std::move(query));
        const QJsonArray memberships = co_await std::move(read);
        if (!*alive) co_return;

        // Collected after the repair, the first prune and the server read, so the comparison uses
        // the ids as they stand at this point.
        QSet<QString> local;
        for (const QString& id : data.getAllChatIds()) local.insert(id);
        QSet<QString> seen;
        int alreadyLocal = 0;
        int created = 0;
        int deferred = 0;
        for (const QJsonValue& value : memberships) {
            const QJsonObject row = value.toObject();
            const QString conversationId = row.value(QStringLiteral("conversation_id")).toString();
            // An id enters seen once and then lands in exactly one counter. Of seven rows with one
            // left and one duplicate, five remain, for example 3 already local, 1 created and 1
            // deferred.
            if (gone(row) || !accepted(row) || conversationId.isEmpty() || seen.contains(conversationId)) continue;
            seen.insert(conversationId);
            if (local.contains(conversationId)) {
                ++alreadyLocal;
                continue;
            }
            const QJsonValue isGroup = row.value(QStringLiteral("conversations")).toObject().value(QStringLiteral("is_group"));
            // Compared with a JSON true, so a missing or null is_group is deferred just like
            // false; only a confirmed group is created here.
            if (isGroup != QJsonValue(true)) {
                ++deferred;
                continue;
            }
            bool rejected = false;
            // Only this rejection is tolerated per conversation and counted as deferred. Any other
            // exception leaves the loop for the outer catch and ends the pass, keeping the chats
            // created so far.
            try {
                auto make = data.getOrCreateChatForConversation(conversationId, userId, std::nullopt, true);
                co_await std::move(make);
            } catch (const PlaceholderChatRejected&) {
                rejected = true;
            }
            // Placed after the try block so that it covers both outcomes of the await.
            if (!*alive) co_return;
            if (rejected) {
                ++deferred;
            } else {
                ++created;
            }
        }

        data.pruneEmptyPlaceholderDirectChats();
        auto hydrate = data.hydrateDirectChatPeerProfiles();
        co_await std::move(hydrate);
        if (!*alive) co_return;
        auto metadata = data.refreshGroupChatsMetadataFromServer();
        co_await std::move(metadata);
        if (!*alive) co_return;
        auto members = refreshGroupMemberLists();
        co_await std::move(members);
        if (!*alive) co_return;
        // Reached only when the pass ran to its end. A failed member list refresh does not prevent
        // it, because that method catches its own errors.
        Logger::info("✅ Local chats synced from participant membership (" + QString::number(seen.size()) +
                     " conversations: " + QString::number(alreadyLocal) + " already local, " +
                     QString::number(created) + " newly created, " + QString::number(deferred) + " DM deferred)");
    } catch (...) {
        Logger::warning("⚠️ syncLocalChatsFromRemoteMembership: " + core::currentExceptionText());
    }
}

QCoro::Task<> MembershipSync::refreshGroupMemberLists() {
    auto alive = alive_;
    // Taken before the read, so the lists are written to the database of the session that was
    // current at the start, even if another one becomes current during the await.
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    try {
        const QStringList groups = DatabaseService::instance().getGroupChatIds();
        if (groups.isEmpty()) co_return;
        auto query = direct_backend::client().from(QStringLiteral("participants"));
        query.select(QStringLiteral("conversation_id, user_id, role, left_at, invite_status"))
            .in(QStringLiteral("conversation_id"), groups);
        auto read = rowsOf(std::move(query));
        const QJsonArray rows = co_await std::move(read);
        if (!*alive) co_return;
        // Rows of many groups arrive in one answer and are sorted by conversation. With u1 as
        // admin and u2 as member of g1, members[g1] is u1, u2 and admins[g1] is u1: admins appear
        // in both lists.
        QHash<QString, QStringList> members;
        QHash<QString, QStringList> admins;
        for (const QJsonValue& value : rows) {
            const QJsonObject row = value.toObject();
            if (gone(row) || !accepted(row)) continue;
            const QString conversationId = row.value(QStringLiteral("conversation_id")).toString();
            const QString memberId = row.value(QStringLiteral("user_id")).toString();
            members[conversationId] << memberId;
            if (row.value(QStringLiteral("role")).toString() == QLatin1String("admin")) admins[conversationId] << memberId;
        }
        auto& db = ChatSession::dbOf(session);
        // Walks the local groups rather than the rows, and value() gives an empty list for an
        // absent key, so a group whose last admin has left loses its stored admins too.
        for (const QString& id : groups) {
            db.updateGroupParticipantIds(id, members.value(id));
            db.updateGroupAdminIds(id, admins.value(id));
        }
    } catch (...) {
        Logger::warning("group participantIds refresh skipped: " + core::currentExceptionText());
    }
}

}  // namespace velm::chat
