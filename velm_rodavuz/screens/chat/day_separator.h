#pragma once

#include "core/date_time.h"

#include <QString>

namespace velm::app {

// The label between two days of the message list, compared as local calendar dates with
// today: "Today", "Yesterday", a weekday within the last 7 days (dates in the future
// count as near), else day/month/year without leading zeros.
QString formatDateSeparator(const core::DateTime& date, const core::DateTime& now);
QString formatDateSeparator(const core::DateTime& date);

}  // namespace velm::app
