#include "velm_rodavuz/screens/chat/bubbles/bubble_timestamp.h"

#include "velm_rodavuz/utils/numeric_date.h"

#include <QDate>

namespace velm::app {

namespace {
QString clockPart(const core::DateTime& t, bool use24Hour) {
    const QString minutes = QStringLiteral("%1").arg(t.minute(), 2, 10, QLatin1Char('0'));
    if (use24Hour) return QStringLiteral("%1:").arg(t.hour(), 2, 10, QLatin1Char('0')) + minutes;
    const int hour = t.hour() % 12 == 0 ? 12 : t.hour() % 12;
    return QString::number(hour) + QLatin1Char(':') + minutes + (t.hour() < 12 ? QStringLiteral(" AM") : QStringLiteral(" PM"));
}
}  // namespace

QString formatBubbleTimestamp(const core::DateTime& time, bool use24Hour, const core::DateTime& now) {
    const core::DateTime t = time.toLocal();
    const core::DateTime n = now.toLocal();
    const QDate day(t.year(), t.month(), t.day());
    const QDate today(n.year(), n.month(), n.day());
    const QString clock = clockPart(t, use24Hour);
    // Calendar days, so a change to or from daylight-saving time moves nothing.
    const qint64 daysBefore = day.daysTo(today);
    if (daysBefore == 0) return clock;
    if (daysBefore == 1) return QStringLiteral("Yesterday ") + clock;
    if (daysBefore < 7) {
        static const char* const names[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
        return QLatin1String(names[day.dayOfWeek() - 1]) + QLatin1Char(' ') + clock;
    }
    // The date reads as the day labels between the rows read it.
    return numericDate(day) + QLatin1Char(' ') + clock;
}

}  // namespace velm::app
