#pragma once

#include "core/clock.h"
#include "velm_chat/models/linked_device.h"
#include "velm_chat/services/encryption/device_registrar.h"

#include <QList>
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::platform {
class SecureStore;
}

namespace velm::chat {

class DeviceRegistryBackend;

// The client of the account_devices table: registers this device, keeps it seen, lists the
// account's devices and revokes them. Acts only for the account signed in at the call.
class DeviceRegistryService : public DeviceRegistrar {
public:
    // store: the secure store in force when null (this device's id is read from it).
    explicit DeviceRegistryService(std::shared_ptr<DeviceRegistryBackend> backend,
                                   platform::SecureStore* store = nullptr);

    // The process-wide instance; none until one is installed.
    static DeviceRegistryService* instance();
    // Installs it as the encryption service's registrar too.
    static void install(DeviceRegistryService* service);

    // The platform label this client registers with: the setting VELM_DEVICE_PLATFORM,
    // else the system it was built for.
    static QString platformLabel();
    static constexpr qint64 kHeartbeatIntervalMs = 60000;

    QCoro::Task<std::optional<QString>> ensureRegistered(QString deviceId, QString platform, QString userId,
                                                         std::optional<QString> appVersion = std::nullopt,
                                                         std::optional<QString> displayName = std::nullopt,
                                                         QString origin = QStringLiteral("bootstrap"));
    QCoro::Task<> registerThisDevice(QString deviceId, QString userId, QString origin) override;
    QCoro::Task<> heartbeat(QString deviceId, QString userId);
    // Beats every 60 s of the clock until the handle goes; a beat while another user is
    // signed in does nothing.
    core::TimerHandle startHeartbeat(QString deviceId, QString userId);
    // Throws StateError for another account than the signed-in one, std::runtime_error when
    // the rows cannot be loaded or read.
    QCoro::Task<QList<LinkedDevice>> listDevices(QString userId);
    QCoro::Task<std::optional<bool>> isThisDeviceRevoked(QString deviceId, QString userId);
    QCoro::Task<bool> revokeDevice(QString deviceId);

private:
    QCoro::Task<std::optional<QString>> refreshExistingRow(std::optional<QString> appVersion, QString deviceId,
                                                           std::optional<QString> displayName, QString userId);
    bool isSignedInAs(const QString& userId) const;

    std::shared_ptr<DeviceRegistryBackend> backend_;
    platform::SecureStore* store_;
};

}  // namespace velm::chat
