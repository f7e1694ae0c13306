#pragma once

#include "core/date_time.h"

#include <QJsonObject>
#include <QString>

#include <optional>

namespace velm::chat {

// One device of the account as the registry lists it.
struct LinkedDevice {
    QString deviceId;
    std::optional<QString> displayName;
    QString platform;
    std::optional<QString> appVersion;
    core::DateTime linkedAt;
    core::DateTime lastSeenAt;
    QString origin;
    std::optional<core::DateTime> revokedAt;
    bool isThisDevice = false;

    // Throws std::invalid_argument for a row of the wrong shape.
    static LinkedDevice fromJson(const QJsonObject& row, const std::optional<QString>& thisDeviceId);
};

}  // namespace velm::chat
