#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

namespace velm::chat {

// What the encryption service needs of the device registry: this device registered before
// its identity key is claimed. The registry installs itself; the encryption service stands
// below it and knows it only through this seam.
class DeviceRegistrar {
public:
    virtual ~DeviceRegistrar() = default;

    // The registrar in force; none until one is installed.
    static DeviceRegistrar* installed();
    static void install(DeviceRegistrar* registrar);

    // Registers deviceId for userId under this platform's label; never throws for a refusal.
    virtual QCoro::Task<> registerThisDevice(QString deviceId, QString userId, QString origin) = 0;
};

}  // namespace velm::chat
