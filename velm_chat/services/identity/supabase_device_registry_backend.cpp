/*
 * Turns device registry operations into Supabase queries on one table, plus one remote procedure
 * call. Each operation builds a lambda that holds its arguments by value and hands it to rows() or
 * done() with a label, an attempt count and a time limit. Those two run it through the injected
 * query wrapper and convert the answer to an array or a plain success flag. Failures come back as
 * results that carry the wrapper's error.
 */
#include "velm_chat/services/identity/supabase_device_registry_backend.h"

#include "supabase/supabase_client.h"
#include "velm_chat/services/session/supabase_auth_provider.h"

namespace velm::chat {

namespace {

const QString kTable = QStringLiteral("account_devices");

}  // namespace

// Without a client source, the shared SupabaseClient instance is used and looked up at each call,
// not at construction.
SupabaseDeviceRegistryBackend::SupabaseDeviceRegistryBackend(ResilientQuery query, ClientSource client)
    : query_(std::move(query)),
      client_(client ? std::move(client) : ClientSource([]() -> supabase::SupabaseClient& {
          return supabase::SupabaseClient::instance();
      })) {}

std::optional<QString> SupabaseDeviceRegistryBackend::signedInUserId() const {
    return SupabaseAuthProvider::userIdOf(client_().auth());
}

// For operations whose returned rows matter. A successful answer that isn't a JSON array becomes
// an empty one, because toArray() doesn't fail on other types.
QCoro::Task<QueryResult<QJsonArray>> SupabaseDeviceRegistryBackend::rows(
    QString label, std::function<QCoro::Task<QJsonValue>()> operation, int attempts, qint64 timeoutMs) {
    auto pending = query_(label, std::move(operation), attempts, timeoutMs);
    auto answer = co_await std::move(pending);
    if (!answer.success) co_return QueryResult<QJsonArray>::failed(answer.error);
    co_return QueryResult<QJsonArray>::succeeded(answer.data->toArray());
}

// For operations whose answer is dropped: true means that the request succeeded, not that a row
// was changed.
QCoro::Task<QueryResult<bool>> SupabaseDeviceRegistryBackend::done(
    QString label, std::function<QCoro::Task<QJsonValue>()> operation, int attempts, qint64 timeoutMs) {
    auto pending = query_(label, std::move(operation), attempts, timeoutMs);
    auto answer = co_await std::move(pending);
    if (!answer.success) co_return QueryResult<bool>::failed(answer.error);
    co_return QueryResult<bool>::succeeded(true);
}

QCoro::Task<QueryResult<bool>> SupabaseDeviceRegistryBackend::insertDevice(QJsonObject row) {
    // The source is copied so that the lambda doesn't capture this. The row is captured by value
    // too, so both attempts send the same content.
    auto client = client_;
    auto pending = done(
        QStringLiteral("account_device_register"),
        [client, row]() { return client().from(kTable).insert(row).execute(); }, 2, 10000);
    auto answer = co_await std::move(pending);
    co_return answer;
}

// Selecting after the update returns the rows that matched. An empty array therefore tells the
// caller that this account has no such device, and a returned revoked_at shows whether the device
// was revoked.
QCoro::Task<QueryResult<QJsonArray>> SupabaseDeviceRegistryBackend::refreshDevice(QString deviceId, QString userId,
                                                                                    QJsonObject change) {
    auto client = client_;
    auto pending = rows(
        QStringLiteral("account_device_refresh"),
        [client, deviceId, userId, change]() {
            return client()
                .from(kTable)
                .update(change)
                .eq(QStringLiteral("device_id"), deviceId)
                .eq(QStringLiteral("user_id"), userId)
                .select(QStringLiteral("device_id, revoked_at"))
                .execute();
        },
        2, 10000);
    auto answer = co_await std::move(pending);
    co_return answer;
}

// Gets a single attempt of 8 seconds, so a lost heartbeat isn't repeated here. If no row matches
// the device and account, the result is still true, since done() ignores the content.
QCoro::Task<QueryResult<bool>> SupabaseDeviceRegistryBackend::recordHeartbeat(QString deviceId, QString userId,
                                                                               QString lastSeenAt) {
    auto client = client_;
    auto pending = done(
        QStringLiteral("account_device_heartbeat"),
        [client, deviceId, userId, lastSeenAt]() {
            return client()
                .from(kTable)
                .update(QJsonObject{{QStringLiteral("last_seen_at"), lastSeenAt}})
                .eq(QStringLiteral("device_id"), deviceId)
                .eq(QStringLiteral("user_id"), userId)
                .execute();
        },
        1, 8000);
    auto answer = co_await std::move(pending);
    co_return answer;
}

// Filters on an empty revoked_at, so revoked devices don't appear in the list; use fetchRevocation
// to learn about one of those.
QCoro::Task<QueryResult<QJsonArray>> SupabaseDeviceRegistryBackend::listDevices(QString userId) {
    auto client = client_;
    auto pending = rows(
        QStringLiteral("account_devices_list"),
        [client, userId]() {
            return client()
                .from(kTable)
                .select(QStringLiteral("device_id, user_id, display_name, platform, app_version, is_primary, "
                                       "linked_at, last_seen_at, origin, revoked_at"))
                .eq(QStringLiteral("user_id"), userId)
                .isNull(QStringLiteral("revoked_at"))
                .order(QStringLiteral("last_seen_at"), {false, false})
                .execute();
        },
        2, 12000);
    auto answer = co_await std::move(pending);
    co_return answer;
}

// Three outcomes need to be kept apart: a failed result leaves the state unknown, an empty array
// means no row for this device and account, and a row with a null revoked_at means the device
// isn't revoked.
QCoro::Task<QueryResult<QJsonArray>> SupabaseDeviceRegistryBackend::fetchRevocation(QString deviceId,
                                                                                      QString userId) {
    auto client = client_;
    auto pending = rows(
        QStringLiteral("account_device_revoked_check"),
        [client, deviceId, userId]() {
            return client()
                .from(kTable)
                .select(QStringLiteral("device_id, revoked_at"))
                .eq(QStringLiteral("device_id"), deviceId)
                .eq(QStringLiteral("user_id"), userId)
                .limit(1)
                .execute();
        },
        1, 8000);
    auto answer = co_await std::move(pending);
    co_return answer;
}

// Calls the server function with the device id alone instead of updating the table directly.
// Whatever the function returns is dropped by done(). It has the longest limit here, 15 seconds
// for each of two attempts.
QCoro::Task<QueryResult<bool>> SupabaseDeviceRegistryBackend::revokeDevice(QString deviceId) {
    auto client = client_;
    const QJsonObject args{{QStringLiteral("p_device_id"), deviceId}};
    auto pending = done(
        QStringLiteral("revoke_account_device"),
        [client, args]() { return client().rpc(QStringLiteral("revoke_account_device"), args); }, 2, 15000);
    auto answer = co_await std::move(pending);
    co_return answer;
}

}  // namespace velm::chat
