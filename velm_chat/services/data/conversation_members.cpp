#include "velm_chat/services/data/conversation_members.h"

#include "supabase/supabase_client.h"
#include "velm_chat/services/data/direct_backend.h"

namespace velm::chat::conversation_members {

QStringList activeMemberIds(const QJsonArray& participantRows) {
    QStringList ids;
    for (const QJsonValue& value : participantRows) {
        const QJsonObject row = value.toObject();
        if (!row.value(QStringLiteral("left_at")).isNull() && !row.value(QStringLiteral("left_at")).isUndefined())
            continue;
        const QJsonValue status = row.value(QStringLiteral("invite_status"));
        if (!status.isNull() && !status.isUndefined() && status.toString() != QStringLiteral("accepted")) continue;
        const QJsonValue id = row.value(QStringLiteral("user_id"));
        if (!id.isString()) throw std::runtime_error("a participants row without a user_id");
        ids << id.toString();
    }
    return ids;
}

QCoro::Task<QJsonArray> loadParticipantRows(QString conversationId, QString columns) {
    auto query = direct_backend::client()
                     .from(QStringLiteral("participants"))
                     .select(columns)
                     .eq(QStringLiteral("conversation_id"), conversationId);
    auto pending = direct_backend::execute(std::move(query));
    const QJsonValue rows = co_await std::move(pending);
    co_return rows.toArray();
}

QCoro::Task<QStringList> loadActiveParticipantUserIds(QString conversationId) {
    auto reading = loadParticipantRows(conversationId, QStringLiteral("user_id, left_at, invite_status"));
    const QJsonArray rows = co_await std::move(reading);
    co_return activeMemberIds(rows);
}

QCoro::Task<std::optional<QJsonObject>> loadConversationRow(QString conversationId) {
    auto query = direct_backend::client()
                     .from(QStringLiteral("conversations"))
                     .select(QStringLiteral("is_group, name, avatar_url"))
                     .eq(QStringLiteral("id"), conversationId)
                     .maybeSingle();
    auto pending = direct_backend::execute(std::move(query));
    const QJsonValue row = co_await std::move(pending);
    if (!row.isObject()) co_return std::nullopt;
    co_return row.toObject();
}

bool isGroupRow(const std::optional<QJsonObject>& row) {
    return row && row->value(QStringLiteral("is_group")) == QJsonValue(true);
}

QString groupNameOf(const std::optional<QJsonObject>& row) {
    const QJsonValue name = row ? row->value(QStringLiteral("name")) : QJsonValue();
    return name.isString() ? name.toString() : QStringLiteral("Group");
}

QCoro::Task<std::optional<QJsonObject>> loadOwnRow(QString conversationId, QString userId) {
    auto query = direct_backend::client()
                     .from(QStringLiteral("participants"))
                     .select(QStringLiteral("role, left_at"))
                     .eq(QStringLiteral("conversation_id"), conversationId)
                     .eq(QStringLiteral("user_id"), userId)
                     .limit(1);
    auto pending = direct_backend::execute(std::move(query));
    const QJsonValue answer = co_await std::move(pending);
    const QJsonArray rows = answer.toArray();
    if (rows.isEmpty()) co_return std::nullopt;
    co_return rows.first().toObject();
}

bool isActiveAdminRow(const std::optional<QJsonObject>& row) {
    if (!row) return false;
    const QJsonValue leftAt = row->value(QStringLiteral("left_at"));
    if (!leftAt.isNull() && !leftAt.isUndefined()) return false;
    return row->value(QStringLiteral("role")).toString() == QStringLiteral("admin");
}

QStringList activeAdminIds(const QJsonArray& participantRows) {
    QStringList admins;
    for (const QJsonValue& value : participantRows) {
        const QJsonObject row = value.toObject();
        if (isActiveAdminRow(row)) admins << row.value(QStringLiteral("user_id")).toString();
    }
    return admins;
}

QCoro::Task<QStringList> loadActiveAdminIds(QString conversationId) {
    auto reading = loadParticipantRows(std::move(conversationId), QStringLiteral("user_id, role, left_at"));
    const QJsonArray rows = co_await std::move(reading);
    co_return activeAdminIds(rows);
}

namespace {

// A procedure that stores a sealed notice with a membership change; the notice's server time.
QCoro::Task<QString> storeWithNotice(QString procedure, QJsonObject args) {
    auto pending = direct_backend::rpc(procedure, args);
    const QJsonValue answer = co_await std::move(pending);
    co_return answer.toObject().value(QStringLiteral("created_at")).toString();
}

}  // namespace

QCoro::Task<QString> leaveWithSealedNotice(QString conversationId, QJsonObject sealedNotice) {
    const QJsonObject args{{QStringLiteral("p_conversation_id"), conversationId}, {QStringLiteral("p_notice"), sealedNotice}};
    auto storing = storeWithNotice(QStringLiteral("leave_group_with_notice"), args);
    const QString createdAt = co_await std::move(storing);
    co_return createdAt;
}

QCoro::Task<QString> removeWithSealedNotice(QString conversationId, QString memberId, QJsonObject sealedNotice) {
    const QJsonObject args{{QStringLiteral("p_conversation_id"), conversationId},
                           {QStringLiteral("p_member"), memberId},
                           {QStringLiteral("p_notice"), sealedNotice}};
    auto storing = storeWithNotice(QStringLiteral("remove_group_member_with_notice"), args);
    const QString createdAt = co_await std::move(storing);
    co_return createdAt;
}

}  // namespace velm::chat::conversation_members
