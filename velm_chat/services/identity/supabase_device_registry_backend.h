/*
 * Declares the Supabase implementation of the device registry backend, which takes its query
 * wrapper and client source from outside so that both can be replaced.
 */
#pragma once

#include "velm_chat/services/identity/device_registry_backend.h"
#include "velm_chat/services/encryption/supabase_encryption_backend.h"

namespace velm::chat {

// The registry's reads and writes over the backend client's account_devices table and
// revoke_account_device, each through the resilient query wrapper.
class SupabaseDeviceRegistryBackend final : public DeviceRegistryBackend {
public:
    using ResilientQuery = SupabaseEncryptionBackend::ResilientQuery;
    using ClientSource = SupabaseEncryptionBackend::ClientSource;

    // The query wrapper is required, since every read and write goes through it; the client source
    // may be left empty.
    explicit SupabaseDeviceRegistryBackend(ResilientQuery query, ClientSource client = {});

    // Reads the session held by the client's auth object and sends no query through the wrapper.
    std::optional<QString> signedInUserId() const override;
    QCoro::Task<QueryResult<bool>> insertDevice(QJsonObject row) override;
    // Yields the matched rows rather than a flag, so callers must check for an empty array.
    QCoro::Task<QueryResult<QJsonArray>> refreshDevice(QString deviceId, QString userId,
                                                         QJsonObject change) override;
    QCoro::Task<QueryResult<bool>> recordHeartbeat(QString deviceId, QString userId, QString lastSeenAt) override;
    QCoro::Task<QueryResult<QJsonArray>> listDevices(QString userId) override;
    QCoro::Task<QueryResult<QJsonArray>> fetchRevocation(QString deviceId, QString userId) override;
    QCoro::Task<QueryResult<bool>> revokeDevice(QString deviceId) override;

private:
    // Shared tail of the operations that return rows.
    QCoro::Task<QueryResult<QJsonArray>> rows(QString label, std::function<QCoro::Task<QJsonValue>()> operation,
                                                int attempts, qint64 timeoutMs);
    // Shared tail of the operations that report only success or failure.
    QCoro::Task<QueryResult<bool>> done(QString label, std::function<QCoro::Task<QJsonValue>()> operation,
                                          int attempts, qint64 timeoutMs);

    ResilientQuery query_;
    // Called anew inside each operation, so the client is resolved when the query runs.
    ClientSource client_;
};

}  // namespace velm::chat
