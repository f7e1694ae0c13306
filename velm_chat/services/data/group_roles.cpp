#include "velm_chat/services/data/group_roles.h"

#include "core/async.h"
#include "supabase/supabase_client.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/direct_backend.h"
#include "velm_chat/services/data/group_membership.h"
#include "velm_chat/services/data/group_name_fit.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/utils/logger.h"
#include "velm_chat/utils/plain_exception.h"
#include "velm_chat/utils/text_units.h"

#include <QJsonArray>

#include <stdexcept>

namespace velm::chat {

namespace {

const QString kRefusal = QStringLiteral("Only group admins can perform this action");
constexpr int kMetadataChunk = 40;

std::optional<QString> trimmedOrNull(const std::optional<QString>& text) {
    if (!text) return std::nullopt;
    return text->trimmed();
}

}  // namespace

QString fitGroupName(const QString& name) {
    const QString trimmed = name.trimmed();
    const QList<qsizetype> bounds = text_units::graphemeBoundaries(trimmed);
    qsizetype kept = 0;
    for (qsizetype i = 1; i < bounds.size() && i <= kMaxGroupNameChars; ++i) {
        if (QStringView(trimmed).left(bounds[i]).toUcs4().size() > kMaxGroupNameChars) break;
        kept = bounds[i];
    }
    return trimmed.left(kept).trimmed();
}

DatabaseService& GroupRoles::service() { return static_cast<DatabaseService&>(*this); }

QCoro::Task<> GroupRoles::setRole(QString conversationId, QString userId, QString role, QString notFound) {
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    supabase::SupabaseClient& backend = direct_backend::client();
    const QString me = group_rules::requireSignedIn();
    auto checking = group_rules::assertCallerIsActiveGroupAdmin(conversationId, me, kRefusal);
    co_await std::move(checking);
    // Checked as one account, the change is never made under the next one's token.
    ChatSession::requireStillCurrent(session);
    auto updating = direct_backend::execute(backend
                                                .from(QStringLiteral("participants"))
                                                .update(QJsonObject{{QStringLiteral("role"), role}})
                                                .eq(QStringLiteral("conversation_id"), conversationId)
                                                .eq(QStringLiteral("user_id"), userId)
                                                .select(QStringLiteral("user_id"))
                                                .limit(1));
    const QJsonValue rows = co_await std::move(updating);
    if (rows.toArray().isEmpty()) throw PlainException(notFound);
    auto syncing = service().syncLocalGroupAdminIdsFromServer(conversationId);
    co_await std::move(syncing);
}

QCoro::Task<> GroupRoles::promoteGroupMemberToAdmin(QString conversationId, QString userId) {
    const QString me = group_rules::requireSignedIn();
    if (userId == me) throw PlainException(QStringLiteral("You are already an admin"));
    auto promoting = setRole(conversationId, userId, QStringLiteral("admin"),
                             QStringLiteral("Could not promote: member not found or inactive"));
    co_await std::move(promoting);
}

QCoro::Task<> GroupRoles::demoteGroupAdminToMember(QString conversationId, QString userId) {
    auto demoting = setRole(conversationId, userId, QStringLiteral("member"),
                            QStringLiteral("Could not update role: participant not found"));
    co_await std::move(demoting);
}

QCoro::Task<> GroupRoles::updateConversation(QString conversationId, QJsonObject change) {
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    supabase::SupabaseClient& backend = direct_backend::client();
    const QString me = group_rules::requireSignedIn();
    auto checking = group_rules::assertCallerIsActiveGroupAdmin(conversationId, me, kRefusal);
    co_await std::move(checking);
    ChatSession::requireStillCurrent(session);
    change.insert(QStringLiteral("updated_at"), direct_backend::nowUtcText());
    auto updating = direct_backend::execute(backend
                                                .from(QStringLiteral("conversations"))
                                                .update(change)
                                                .eq(QStringLiteral("id"), conversationId)
                                                .select(QStringLiteral("id")));
    const QJsonValue rows = co_await std::move(updating);
    // Row-level security answers a refused update with no row.
    if (rows.toArray().isEmpty()) throw PlainException(kRefusal);
}

QCoro::Task<QString> GroupRoles::renameGroupConversation(QString conversationId, QString name) {
    const QString trimmed = fitGroupName(name);
    if (trimmed.isEmpty()) throw std::invalid_argument("Group name cannot be empty");
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    auto updating = updateConversation(conversationId, QJsonObject{{QStringLiteral("name"), trimmed}});
    co_await std::move(updating);
    ChatSession::dbOf(session).updateChatName(conversationId, trimmed);
    co_return trimmed;
}

QCoro::Task<> GroupRoles::updateGroupConversationAvatar(QString avatarUrl, QString conversationId) {
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    auto updating = updateConversation(conversationId, QJsonObject{{QStringLiteral("avatar_url"), avatarUrl}});
    co_await std::move(updating);
    ChatSession::dbOf(session).updateChatAvatarUrl(conversationId, avatarUrl);
}

void GroupRoles::mirrorChatAvatarLocal(const QString& conversationId, const std::optional<QString>& avatarUrl) {
    ChatSession::requireDb().updateChatAvatarUrl(conversationId, avatarUrl);
}

QCoro::Task<> GroupRoles::refreshGroupChatsMetadataFromServer() {
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    supabase::SupabaseClient& backend = direct_backend::client();
    const QStringList ids = service().getGroupChatIds();
    for (qsizetype start = 0; start < ids.size(); start += kMetadataChunk) {
        ChatSession::requireStillCurrent(session);
        const QStringList chunk = ids.mid(start, kMetadataChunk);
        QString failure;
        try {
            auto reading = direct_backend::execute(backend
                                                       .from(QStringLiteral("conversations"))
                                                       .select(QStringLiteral("id, avatar_url, name"))
                                                       .in(QStringLiteral("id"), chunk));
            const QJsonValue rows = co_await std::move(reading);
            ChatDatabase& db = ChatSession::dbOf(session);
            for (const QJsonValue& value : rows.toArray()) {
                const QJsonObject row = value.toObject();
                const QJsonValue id = row.value(QStringLiteral("id"));
                if (!id.isString()) continue;
                const auto local = db.getChatById(id.toString());
                if (!local) continue;
                const QJsonValue avatar = row.value(QStringLiteral("avatar_url"));
                std::optional<QString> serverAvatar;
                if (avatar.isString() && !avatar.toString().trimmed().isEmpty()) serverAvatar = avatar.toString().trimmed();
                if (serverAvatar != trimmedOrNull(local->avatarUrl)) db.updateChatAvatarUrl(local->id, serverAvatar);
                const QJsonValue name = row.value(QStringLiteral("name"));
                if (!name.isString()) continue;
                const QString serverName = name.toString().trimmed();
                if (serverName.isEmpty() || serverName == local->name.value_or(QString()).trimmed()) continue;
                db.updateChatName(local->id, serverName);
            }
            continue;
        } catch (...) {
            failure = core::currentExceptionText();
        }
        Logger::warning(QStringLiteral("refreshGroupChatsMetadataFromServer: chunk failed: ") + failure);
    }
}

}  // namespace velm::chat
