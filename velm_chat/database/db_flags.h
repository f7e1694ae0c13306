#pragma once

#include <QString>

namespace velm::chat {

namespace sqlite {
class Connection;
}

// One-shot repair flags kept as "internal" rows of the settings table of the database
// they guard.
inline const QString kLegacyIntDateTimeConvertedFlag = QStringLiteral("db_legacy_int_datetime_converted");
inline const QString kOriginDeviceIdBackfilledFlag = QStringLiteral("db_origin_device_id_backfilled");

// Set only when the row exists with the value "1"; false (and a warning) on a failure.
bool readDbFlag(sqlite::Connection& connection, const QString& name);
// Sets the flag; a failure is logged and the flag stays unset.
void writeDbFlag(sqlite::Connection& connection, const QString& name);

}  // namespace velm::chat
