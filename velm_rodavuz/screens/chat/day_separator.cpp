/*
 * Labels a message's day by counting local calendar days back from now, so 23:59 and 00:01 get
 * different labels.
 */
#include "velm_rodavuz/screens/chat/day_separator.h"

#include "velm_rodavuz/utils/numeric_date.h"

#include <QDate>
#include <QDateTime>

namespace velm::app {

QString formatDateSeparator(const core::DateTime& date, const core::DateTime& now) {
    const QDate day = date.toLocal().toQDateTime().date();
    const QDate today = now.toLocal().toQDateTime().date();
    if (day == today) return QStringLiteral("Today");
    if (day == today.addDays(-1)) return QStringLiteral("Yesterday");
    // Six days back still gives a weekday name, seven gives the numeric date; a future day counts
    // negative and passes too.
    if (day.daysTo(today) < 7) {
        static const char* const names[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
        return QString::fromLatin1(names[day.dayOfWeek() - 1]);
    }
    return numericDate(day);
}

QString formatDateSeparator(const core::DateTime& date) { return formatDateSeparator(date, core::DateTime::now()); }

}  // namespace velm::app
