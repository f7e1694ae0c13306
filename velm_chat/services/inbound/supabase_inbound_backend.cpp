#include "velm_chat/services/inbound/supabase_inbound_backend.h"

#include "supabase/supabase_client.h"
#include "velm_chat/services/data/conversation_members.h"
#include "velm_chat/services/identity/device_registry_service.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/status/status_update_rpc.h"
#include "velm_chat/services/network/supabase_query_service.h"

#include <stdexcept>

namespace velm::chat {

namespace {

QCoro::Task<QJsonValue> select(QString label, QString table, QString columns, std::vector<std::pair<QString, QString>> eqs,
                               std::optional<QStringList> ids, bool nullLeftAt, int attempts, qint64 timeoutMs) {
    auto operation = [table, columns, eqs, ids, nullLeftAt]() -> QCoro::Task<QJsonValue> {
        // A named query: the GCC 12 workaround (core/async.h).
        supabase::PostgrestQuery query = supabase::SupabaseClient::instance().from(table);
        query.select(columns);
        for (const auto& [column, value] : eqs) query.eq(column, value);
        if (ids) query.in(QStringLiteral("id"), *ids);
        if (nullLeftAt) query.isNull(QStringLiteral("left_at"));
        QJsonValue rows = co_await query.execute();
        co_return rows;
    };
    const std::chrono::milliseconds timeout(timeoutMs);
    auto querying = SupabaseQueryService::query(std::move(label), std::move(operation), attempts, timeout);
    auto result = co_await std::move(querying);
    if (!result.success) throw std::runtime_error(result.error.toStdString());
    co_return *result.data;
}

std::optional<QJsonObject> firstRow(const QJsonValue& rows) {
    const QJsonArray list = rows.toArray();
    if (list.isEmpty()) return std::nullopt;
    return list.first().toObject();
}

}  // namespace

QCoro::Task<std::optional<QJsonObject>> SupabaseInboundBackend::fetchSenderProfile(QString userId) {
    auto reading = select(QStringLiteral("fetch_sender_profile"), QStringLiteral("profiles"),
                          QStringLiteral("id, username, display_name"), {{QStringLiteral("id"), userId}}, std::nullopt,
                          false, 1, 3000);
    const QJsonValue rows = co_await std::move(reading);
    co_return firstRow(rows);
}

QCoro::Task<std::optional<QJsonObject>> SupabaseInboundBackend::fetchOwnParticipantRow(QString conversationId,
                                                                                      QString userId) {
    auto reading = select(QStringLiteral("fetch_own_joined_at"), QStringLiteral("participants"),
                          QStringLiteral("joined_at, invite_status"),
                          {{QStringLiteral("conversation_id"), conversationId}, {QStringLiteral("user_id"), userId}},
                          std::nullopt, true, 2, 10000);
    const QJsonValue rows = co_await std::move(reading);
    co_return firstRow(rows);
}

QCoro::Task<QStringList> SupabaseInboundBackend::fetchActiveAdminIds(QString conversationId) {
    auto reading = conversation_members::loadActiveAdminIds(std::move(conversationId));
    QStringList admins = co_await std::move(reading);
    co_return admins;
}

QCoro::Task<std::optional<QString>> SupabaseInboundBackend::fetchDirectPeer(QString conversationId, QString userId) {
    auto reading = conversation_members::loadActiveParticipantUserIds(conversationId);
    const QStringList members = co_await std::move(reading);
    for (const QString& member : members) {
        if (member != userId) co_return member;
    }
    co_return std::nullopt;
}

QCoro::Task<QJsonArray> SupabaseInboundBackend::fetchMessageRows(QStringList ids) {
    auto reading = select(QStringLiteral("enrich_media_message"), QStringLiteral("messages"), QStringLiteral("*"), {},
                          ids, false, 3, 10000);
    const QJsonValue rows = co_await std::move(reading);
    co_return rows.toArray();
}

QCoro::Task<std::optional<QString>> SupabaseInboundBackend::thisDeviceId(QString userId) {
    auto reading = encryption_.readDeviceKeyId(std::move(userId));
    const std::optional<QString> id = co_await std::move(reading);
    co_return id;
}

QCoro::Task<QList<LinkedDevice>> SupabaseInboundBackend::listDevices(QString userId) {
    DeviceRegistryService* registry = devices_ ? devices_ : DeviceRegistryService::instance();
    if (!registry) throw std::runtime_error("no device registry");
    auto listing = registry->listDevices(std::move(userId));
    QList<LinkedDevice> devices = co_await std::move(listing);
    co_return devices;
}

QCoro::Task<QJsonObject> SupabaseInboundBackend::updateMessageStatusBatch(QList<QJsonObject> rows) {
    auto sending = status_update_rpc::updateMessageStatusBatch(std::move(rows));
    QJsonObject answer = co_await std::move(sending);
    co_return answer;
}

}  // namespace velm::chat
