#pragma once

#include "core/date_time.h"

#include <QJsonValue>

#include <optional>

namespace velm::chat::server_time {

// A time column of a server row as a UTC instant: none for null, an empty text, "null" in
// any case or an unparsable text. Offsets may be +hh, +hhmm or +hh:mm; without one the
// time is local.
std::optional<core::DateTime> parseTimestamptzForStorage(const QJsonValue& value);
std::optional<core::DateTime> parseTimestamptzForStorage(const QString& text);

}  // namespace velm::chat::server_time
