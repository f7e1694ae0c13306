#pragma once

#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

// Reads this device's encryption key id for a user: none when there is none; never throws.
using DeviceKeyIdReader = std::function<QCoro::Task<std::optional<QString>>(QString userId)>;

// Where the chat database asks for this device's key id. The default reads the secure
// store directly; the encryption service installs its own reader when it exists.
class DeviceKeyId {
public:
    static QCoro::Task<std::optional<QString>> read(QString userId);
    // An empty reader restores the default.
    static void install(DeviceKeyIdReader reader);

    // The default: the secure-store entry "device_key_id_" + user id, none when absent or
    // empty; a failing store logs a warning and gives none.
    static QCoro::Task<std::optional<QString>> readFromSecureStore(QString userId);
};

}  // namespace velm::chat
