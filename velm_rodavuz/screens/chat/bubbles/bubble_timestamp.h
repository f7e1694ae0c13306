#pragma once

#include "core/date_time.h"

#include <QString>

namespace velm::app {

// The time label of a bubble, in local time against today's local date: the clock alone
// today, "Yesterday " + clock, the weekday within the last six days, else the numeric date
// the day labels use (day/month/year). The clock is "9:05 AM" or, with use24Hour, "09:05".
QString formatBubbleTimestamp(const core::DateTime& time, bool use24Hour = false,
                              const core::DateTime& now = core::DateTime::now());

}  // namespace velm::app
