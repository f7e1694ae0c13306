/*
 * Turns one row of the device registry into a LinkedDevice, checking the type of each column it
 * reads. Small helpers read a text, an optional text or a time, and report a bad value through one
 * exception that names the column, so the caller never gets a half-filled device. Times are
 * converted to UTC on the way in.
 */
#include "velm_chat/models/linked_device.h"

#include <stdexcept>

namespace velm::chat {

namespace {

[[noreturn]] void badRow(const QString& column) {
    throw std::invalid_argument((QStringLiteral("account_devices row: bad ") + column).toStdString());
}

QString text(const QJsonObject& row, const QString& column) {
    const auto value = row.value(column);
    if (!value.isString()) badRow(column);
    return value.toString();
}

std::optional<QString> optionalText(const QJsonObject& row, const QString& column) {
    const auto value = row.value(column);
    if (value.isNull() || value.isUndefined()) return std::nullopt;
    if (!value.isString()) badRow(column);
    return value.toString();
}

core::DateTime utcTime(const QString& textValue, const QString& column) {
    const auto parsed = core::DateTime::tryParse(textValue);
    if (!parsed) badRow(column);
    return parsed->toUtc();
}

}  // namespace

LinkedDevice LinkedDevice::fromJson(const QJsonObject& row, const std::optional<QString>& thisDeviceId) {
    LinkedDevice device;
    device.deviceId = text(row, QStringLiteral("device_id"));
    // The result is dropped on purpose of the check alone: a row whose user_id is missing or not a
    // text is refused.
    text(row, QStringLiteral("user_id"));
    const auto primary = row.value(QStringLiteral("is_primary"));
    // Only the type is checked; the value is not kept in the device.
    if (!primary.isNull() && !primary.isUndefined() && !primary.isBool()) badRow(QStringLiteral("is_primary"));
    device.displayName = optionalText(row, QStringLiteral("display_name"));
    device.platform = text(row, QStringLiteral("platform"));
    device.appVersion = optionalText(row, QStringLiteral("app_version"));
    device.linkedAt = utcTime(text(row, QStringLiteral("linked_at")), QStringLiteral("linked_at"));
    device.lastSeenAt = utcTime(text(row, QStringLiteral("last_seen_at")), QStringLiteral("last_seen_at"));
    // The default stands in for a missing or null origin; an empty text stays empty.
    device.origin = optionalText(row, QStringLiteral("origin")).value_or(QStringLiteral("bootstrap"));
    if (const auto revoked = optionalText(row, QStringLiteral("revoked_at"))) {
        device.revokedAt = utcTime(*revoked, QStringLiteral("revoked_at"));
    }
    // Stays false when the own id is not known. Case is ignored, so AB-1 and ab-1 are the same
    // device.
    device.isThisDevice = thisDeviceId && thisDeviceId->compare(device.deviceId, Qt::CaseInsensitive) == 0;
    return device;
}

}  // namespace velm::chat
