#pragma once

#include "velm_chat/services/network/query_result.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

// What the device registry reads and calls on the backend, each through the resilient
// query wrapper with its own label, attempts and time-out.
class DeviceRegistryBackend {
public:
    virtual ~DeviceRegistryBackend() = default;

    // The user of the backend client's current session; none when signed out.
    virtual std::optional<QString> signedInUserId() const = 0;
    // Inserts the account_devices row; an existing device id throws the backend's "23505".
    virtual QCoro::Task<QueryResult<bool>> insertDevice(QJsonObject row) = 0;
    // Updates the row of (device id, user id); answers device_id, revoked_at of the rows hit.
    virtual QCoro::Task<QueryResult<QJsonArray>> refreshDevice(QString deviceId, QString userId,
                                                                 QJsonObject change) = 0;
    virtual QCoro::Task<QueryResult<bool>> recordHeartbeat(QString deviceId, QString userId,
                                                             QString lastSeenAt) = 0;
    // The account's rows that are not revoked, the most recently seen first.
    virtual QCoro::Task<QueryResult<QJsonArray>> listDevices(QString userId) = 0;
    // device_id, revoked_at of (device id, user id), at most one row.
    virtual QCoro::Task<QueryResult<QJsonArray>> fetchRevocation(QString deviceId, QString userId) = 0;
    // revoke_account_device.
    virtual QCoro::Task<QueryResult<bool>> revokeDevice(QString deviceId) = 0;
};

}  // namespace velm::chat
