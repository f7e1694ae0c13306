#pragma once

#include "core/date_time.h"

#include <QString>

#include <memory>
#include <optional>

namespace velm::app {

struct AttendanceEvent;
struct CalendarEvent;
struct ExpandedEventOccurrence;

enum class UnifiedEventType { calendarEvent, attendanceEvent };
QString unifiedEventTypeText(UnifiedEventType type);

// Which kinds a calendar load reads.
enum class EventFilter { all, calendarOnly, attendanceOnly };
QString eventFilterText(EventFilter filter);

// The symbol a calendar item is drawn with.
enum class CalendarItemIcon { calendarDay, repeat, time };

// One item of the calendar: a calendar event or one occurrence of an attendance event,
// keeping what it came from for the detail view.
struct UnifiedCalendarEvent {
    QString id;
    QString title;
    std::optional<QString> description;
    core::DateTime startTime;
    std::optional<core::DateTime> endTime;
    UnifiedEventType type = UnifiedEventType::calendarEvent;
    std::shared_ptr<const CalendarEvent> calendarSource;
    // For an occurrence, an event of its own carrying this occurrence's times.
    std::shared_ptr<const AttendanceEvent> attendanceSource;
    std::optional<quint32> color;
    CalendarItemIcon icon = CalendarItemIcon::calendarDay;
    bool isAllDay = false;

    // Both throw SchoolRowError for a colour that is no integer.
    static UnifiedCalendarEvent fromCalendarEvent(const CalendarEvent& event);
    static UnifiedCalendarEvent fromExpandedOccurrence(const ExpandedEventOccurrence& occurrence);

    // "09:05 - 10:30", or the start alone without an end.
    QString formattedTimeRange() const;
    QString toString() const;
};

}  // namespace velm::app
