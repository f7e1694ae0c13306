#pragma once

#include "core/clock.h"

#include <QDateTime>
#include <QString>

namespace velm::chat::call_row_time {

// The wall time through the clock, and the text the calls table keeps of a time.
inline QDateTime now() { return QDateTime::fromMSecsSinceEpoch(core::clock().nowMs()); }
inline QString isoUtc(const QDateTime& t) { return t.toUTC().toString(Qt::ISODateWithMs); }

}  // namespace velm::chat::call_row_time
