#pragma once

#include <QString>

class QDate;

namespace velm::app {

// A calendar date as numbers, the way every date label of the app reads it: day, month
// and year joined by "/" without leading zeros (13 December 2026 is "13/12/2026").
QString numericDate(const QDate& day);

}  // namespace velm::app
