#pragma once

#include "core/date_time.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

namespace velm::app {

struct AttendanceEvent;

// The rule of a recurring attendance event, as the backend sends it.
struct RecurrencePattern {
    QString frequency = QStringLiteral("weekly");
    std::optional<std::vector<int>> daysOfWeek;
    std::optional<core::DateTime> endDate;
    std::optional<int> occurrences;
    std::optional<QJsonObject> customPattern;

    // Throws std::runtime_error for a pattern it cannot read (a bad end date, a weekday
    // that is no integer, a frequency that is no text, a count that is no integer).
    static RecurrencePattern fromJson(const QJsonObject& json);
    QJsonObject toJson() const;
};

// One occurrence of an attendance event, in local time.
struct ExpandedEventOccurrence {
    QString eventId;
    QString title;
    std::optional<QString> description;
    core::DateTime startTime;
    core::DateTime endTime;
    std::optional<QString> locationName, locationAddress, locationUrl;
    QStringList studentExternalIds;
    QStringList groupIds;
    bool isRecurring = false;
    bool isAllDay = false;
    std::shared_ptr<const AttendanceEvent> sourceEvent;
};

// Turns stored attendance events into the occurrences of a date range. Pure and bounded:
// at most 1000 occurrences per event and range, never a failure to the caller.
namespace RecurrenceExpander {
std::vector<ExpandedEventOccurrence> expandEventsForCalendar(const std::vector<AttendanceEvent>& events,
                                                             const core::DateTime& rangeStart,
                                                             const core::DateTime& rangeEnd);
std::vector<ExpandedEventOccurrence> expandRecurringEvent(std::shared_ptr<const AttendanceEvent> event,
                                                          const core::DateTime& rangeStart,
                                                          const core::DateTime& rangeEnd);
// None for an absent or empty object, or one that cannot be read (logged).
std::optional<RecurrencePattern> parseRecurrencePattern(const std::optional<QJsonObject>& json);
}  // namespace RecurrenceExpander

}  // namespace velm::app
