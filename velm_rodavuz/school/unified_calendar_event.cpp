/*
 * Converts calendar events and expanded attendance occurrences into one common item type, so that
 * a calendar can list them side by side. Each factory copies the shown fields, picks icon and
 * colour and keeps a shared, read-only copy of its source: the calendar event as it is, or for an
 * occurrence an attendance event rewritten to that occurrence's times. formattedTimeRange and
 * toString only read the finished item.
 */
#include "velm_rodavuz/school/unified_calendar_event.h"

#include "velm_rodavuz/school/recurrence_expander.h"
#include "velm_rodavuz/school/school_records.h"

namespace velm::app {

namespace {
constexpr quint32 kAttendanceBlue = 0xFF2196F3;

QString clockOf(const core::DateTime& t) {
    return QStringLiteral("%1:%2").arg(t.hour(), 2, 10, QLatin1Char('0')).arg(t.minute(), 2, 10, QLatin1Char('0'));
}
// Keeps the clock reading and drops the zone; toLocal() would instead keep the instant and may
// change hour and date.
core::DateTime sameFieldsLocal(const core::DateTime& t) {
    return core::DateTime::local(t.year(), t.month(), t.day(), t.hour(), t.minute(), t.second());
}
}  // namespace

QString unifiedEventTypeText(UnifiedEventType type) {
    return type == UnifiedEventType::calendarEvent ? QStringLiteral("UnifiedEventType.calendarEvent")
                                                   : QStringLiteral("UnifiedEventType.attendanceEvent");
}

QString eventFilterText(EventFilter filter) {
    switch (filter) {
    case EventFilter::all: return QStringLiteral("EventFilter.all");
    case EventFilter::calendarOnly: return QStringLiteral("EventFilter.calendarOnly");
    case EventFilter::attendanceOnly: return QStringLiteral("EventFilter.attendanceOnly");
    }
    return {};
}

UnifiedCalendarEvent UnifiedCalendarEvent::fromCalendarEvent(const CalendarEvent& event) {
    UnifiedCalendarEvent item;
    item.id = event.id;
    item.title = event.title;
    item.description = event.description;
    item.type = UnifiedEventType::calendarEvent;
    item.calendarSource = std::make_shared<const CalendarEvent>(event);
    item.icon = CalendarItemIcon::calendarDay;
    if (const auto color = event.color()) item.color = quint32(*color);
    // Whole days are read from the written fields, so a day stored as UTC midnight stays
    // that date in every zone.
    const core::DateTime& s = event.eventDate;
    const bool startsAtMidnight = s.hour() == 0 && s.minute() == 0 && s.second() == 0;
    const auto& e = event.eventEndDate;
    // A missing end counts as the day's end. 00:00:00 to 23:59:59 is all day, also across several
    // dates, while an end of 23:59:00 makes it a timed event.
    const bool endsAtDayEnd = !e || (e->hour() == 23 && e->minute() == 59 && e->second() == 59);
    item.isAllDay = startsAtMidnight && endsAtDayEnd;
    if (item.isAllDay) {
        // For a day stored as 3 May 00:00 UTC, toLocal() five hours west would give 2 May 19:00;
        // copying the fields keeps 3 May.
        item.startTime = sameFieldsLocal(s);
        if (e) item.endTime = sameFieldsLocal(*e);
    } else {
        // A time stored with a zone is an instant: the list, the details and the day view's
        // local slots all show it at its local hour.
        item.startTime = s.toLocal();
        if (e) item.endTime = e->toLocal();
    }
    return item;
}

UnifiedCalendarEvent UnifiedCalendarEvent::fromExpandedOccurrence(const ExpandedEventOccurrence& occurrence) {
    // sourceEvent must not be null: the colour and the copy made below both come from it.
    const AttendanceEvent& series = *occurrence.sourceEvent;
    UnifiedCalendarEvent item;
    item.color = quint32(series.color().value_or(kAttendanceBlue));
    // Occurrences of one series share eventId, so the start is added to tell them apart: event
    // "a7" starting 1000 ms after the epoch becomes "a7-1000".
    item.id = occurrence.eventId + QLatin1Char('-') + QString::number(occurrence.startTime.millisecondsSinceEpoch());

    // The detail view shows this occurrence's own times, not the series' first ones.
    AttendanceEvent own = series;
    own.id = item.id;
    // id now names the occurrence, so the series' id is kept here.
    own.externalEventId = occurrence.eventId;
    own.name = occurrence.title;
    own.description = occurrence.description;
    own.locationName = occurrence.locationName;
    own.locationAddress = occurrence.locationAddress;
    own.locationUrl = occurrence.locationUrl;
    own.startTime = occurrence.startTime;
    own.endTime = occurrence.endTime;
    own.studentExternalIds = occurrence.studentExternalIds;
    own.groupIds = occurrence.groupIds;
    // These describe the whole series and could contradict the single occurrence's times.
    own.eventDate.reset();
    own.recurrenceStartDate.reset();
    own.recurrenceEndDate.reset();
    item.attendanceSource = std::make_shared<const AttendanceEvent>(std::move(own));

    item.title = occurrence.title;
    item.description = occurrence.description;
    item.startTime = occurrence.startTime;
    item.endTime = occurrence.endTime;
    item.type = UnifiedEventType::attendanceEvent;
    item.icon = occurrence.isRecurring ? CalendarItemIcon::repeat : CalendarItemIcon::time;
    item.isAllDay = occurrence.isAllDay;
    return item;
}

// isAllDay and the dates play no part: a whole day reads "00:00 - 23:59" and an event past
// midnight "22:00 - 01:00".
QString UnifiedCalendarEvent::formattedTimeRange() const {
    QString text = clockOf(startTime);
    if (endTime) text += QStringLiteral(" - ") + clockOf(*endTime);
    return text;
}

QString UnifiedCalendarEvent::toString() const {
    return QStringLiteral("UnifiedCalendarEvent(id: ") + id + QStringLiteral(", title: ") + title +
           QStringLiteral(", type: ") + unifiedEventTypeText(type) + QStringLiteral(")");
}

}  // namespace velm::app
