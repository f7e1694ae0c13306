// Calendar events and attendance occurrences as the calendar's items: all-day, colours,
// per-occurrence ids and times, and the time range text.
#include "velm_rodavuz/school/recurrence_expander.h"
#include "velm_rodavuz/school/school_records.h"
#include "velm_rodavuz/school/unified_calendar_event.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::app;

namespace {

// The optional is dereferenced without a check, so the text must be a date that parses.
core::DateTime at(const char* text) { return *core::DateTime::tryParse(QString::fromLatin1(text)); }

// Passing nullptr as end leaves eventEndDate unset, which differs from an end equal to the start:
// the time range then shows a single time.
CalendarEvent calendarEvent(const char* start, const char* end, QJsonObject metadata = {}) {
    CalendarEvent e;
    e.id = e.externalEventId = QStringLiteral("c1");
    e.title = QStringLiteral("Parents' evening");
    e.eventDate = at(start);
    if (end) e.eventEndDate = at(end);
    e.eventType = QStringLiteral("task");
    e.metadata = metadata;
    return e;
}

TEST(UnifiedCalendarEventTest, CalendarEventsAreAllDayOnlyFromMidnightToTheDaysEnd) {
    struct Case {
        const char* start;
        const char* end;
        bool allDay;
        QString range;
    };
    // All-day needs a start at 00:00 and either no end or an end at 23:59:59, on whatever day.
    // Midnight to 18:00 is therefore a timed event. The range text ignores the flag and prints the
    // times of day without dates, so three whole days read "00:00 - 23:59".
    const Case cases[] = {
        {"2025-03-07T00:00:00", nullptr, true, "00:00"},
        {"2025-03-07T00:00:00", "2025-03-09T23:59:59", true, "00:00 - 23:59"},
        {"2025-03-07T00:00:00", "2025-03-07T18:00:00", false, "00:00 - 18:00"},
        {"2025-03-07T08:00:00", nullptr, false, "08:00"},
        {"2025-03-07T09:05:00", "2025-03-07T10:30:00", false, "09:05 - 10:30"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        const auto item = UnifiedCalendarEvent::fromCalendarEvent(calendarEvent(c.start, c.end));
        EXPECT_EQ(item.isAllDay, c.allDay);
        EXPECT_EQ(item.formattedTimeRange(), c.range);
        EXPECT_EQ(item.type, UnifiedEventType::calendarEvent);
        EXPECT_EQ(item.icon, CalendarItemIcon::calendarDay);
        EXPECT_FALSE(item.color);
    }
    // JSON numbers are doubles, hence the .0. The value exceeds 2147483647, the largest signed
    // 32-bit integer, so it has to be converted to an unsigned type to arrive intact.
    EXPECT_EQ(UnifiedCalendarEvent::fromCalendarEvent(calendarEvent("2025-03-07T08:00:00", nullptr, {{"color", 4283215696.0}}))
                  .color,
              std::optional<quint32>(4283215696u));
    // A colour of another kind is no colour: the item is still drawn.
    EXPECT_FALSE(UnifiedCalendarEvent::fromCalendarEvent(calendarEvent("2025-03-07T08:00:00", nullptr, {{"color", "red"}}))
                     .color);
}

TEST(UnifiedCalendarEventTest, EachOccurrenceIsAnItemWithItsOwnIdAndTimes) {
    // Set before the first time is read. Berlin goes over to summer time on 30 March 2025, between
    // the two Mondays of this series, so a week added as 168 hours would put the second lesson at
    // 10:00 instead of 09:00.
    test::ScopedTimeZone berlin("Europe/Berlin");
    AttendanceEvent series;
    series.id = series.externalEventId = QStringLiteral("a1");
    series.name = QStringLiteral("Swimming");
    series.eventType = QStringLiteral("recurring");
    series.startTime = at("2025-03-24T09:00:00");
    series.endTime = at("2025-03-24T10:00:00");
    series.recurrencePattern = QJsonObject{{"frequency", "weekly"}};
    series.recurrenceStartDate = core::DateTime::utc(2025, 3, 24);
    series.studentExternalIds = QStringList{"s1"};
    series.capacity = 12;
    // The window ends at midnight on 31 March, yet the lesson at 09:00 on that day is expected
    // too, so the last day counts in full. That makes two occurrences, on the 24th and the 31st.
    const auto occurrences = RecurrenceExpander::expandEventsForCalendar(
        {series}, core::DateTime::local(2025, 3, 24), core::DateTime::local(2025, 3, 31));
    // An ASSERT, because the lines below index both occurrences.
    ASSERT_EQ(occurrences.size(), 2u);
    const auto first = UnifiedCalendarEvent::fromExpandedOccurrence(occurrences[0]);
    const auto second = UnifiedCalendarEvent::fromExpandedOccurrence(occurrences[1]);
    // The id joins the series id and the start in milliseconds. That keeps the weeks of one series
    // apart, and building the item again from the same occurrence gives the same id.
    EXPECT_EQ(first.id, "a1-" + QString::number(occurrences[0].startTime.millisecondsSinceEpoch()));
    EXPECT_NE(first.id, second.id);
    EXPECT_EQ(first.id, UnifiedCalendarEvent::fromExpandedOccurrence(occurrences[0]).id);
    // The series has no colour in its metadata, so this is the default for attendance items.
    // Calendar events have no such default and stay without a colour.
    EXPECT_EQ(first.color, std::optional<quint32>(0xFF2196F3));
    EXPECT_EQ(first.icon, CalendarItemIcon::repeat);
    EXPECT_EQ(first.type, UnifiedEventType::attendanceEvent);
    // The detail view reads the second week's own times, after the clocks moved.
    ASSERT_TRUE(second.attendanceSource);
    // The source is the series rewritten for one occurrence: id and times are the occurrence's own
    // and the recurrence start is cleared, while other fields such as the capacity are kept.
    EXPECT_EQ(second.attendanceSource->startTime, occurrences[1].startTime);
    EXPECT_EQ(second.attendanceSource->id, second.id);
    EXPECT_EQ(second.attendanceSource->capacity, 12);
    EXPECT_FALSE(second.attendanceSource->recurrenceStartDate);
    EXPECT_EQ(second.formattedTimeRange(), "09:00 - 10:00");
    EXPECT_EQ(second.toString(), "UnifiedCalendarEvent(id: " + second.id + ", title: Swimming, type: UnifiedEventType.attendanceEvent)");

    // The weekly pattern and its start date stay in the record on purpose of the check: the event
    // type decides, so only one occurrence comes out, and the icon changes from repeat to time.
    series.eventType = QStringLiteral("one_time");
    series.eventDate = core::DateTime::utc(2025, 3, 25);
    series.metadata = QJsonObject{{"color", 4294198070.0}};
    const auto single = RecurrenceExpander::expandEventsForCalendar({series}, core::DateTime::local(2025, 3, 24),
                                                                    core::DateTime::local(2025, 3, 31));
    ASSERT_EQ(single.size(), 1u);
    const auto item = UnifiedCalendarEvent::fromExpandedOccurrence(single[0]);
    EXPECT_EQ(item.icon, CalendarItemIcon::time);
    EXPECT_EQ(item.color, std::optional<quint32>(4294198070u));
}

}  // namespace
