// Attendance events expanded into the occurrences of a calendar range, in a zone with
// daylight saving: series keep their local wall time across the change, a counted series
// ends at its count whatever the range, and a series ends on its end date.
#include "velm_rodavuz/school/recurrence_expander.h"
#include "velm_rodavuz/school/school_records.h"
#include "tests/support/temp_dir.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::app;

namespace {

// Turns short event descriptions into attendance events, expands them over a calendar range and
// compares the occurrences as text. An EventShape goes through eventOf into RecurrenceExpander,
// and described writes each result in local time, so one expected list checks dates, hours and
// order together. The process time zone is shared state, pinned to Berlin before a range is built.
// The last test reads patterns without expanding them. at dereferences its parse result unchecked,
// so it needs readable text.
core::DateTime at(const char* text) { return *core::DateTime::tryParse(QString::fromLatin1(text)); }
// Event dates are UTC midnights, while the ranges below use local ones. Berlin is one or two hours
// ahead of UTC, so midnight UTC on 17 March is 01:00 there and both zones give the same date.
core::DateTime day(int y, int m, int d) { return core::DateTime::utc(y, m, d); }

// With no field set this is a recurring event from 09:00 to 10:30 without a pattern or dates. The
// cases name only the fields that differ, and designated initialisers must follow the order of
// declaration, so moving a field here breaks them.
struct EventShape {
    const char* type = "recurring";
    const char* start = "2025-03-17T09:00:00";
    const char* end = "2025-03-17T10:30:00";
    const char* pattern = nullptr;  // JSON text
    std::optional<core::DateTime> eventDate, recurrenceStart, recurrenceEnd;
    bool openTime = false;
};

// A null end or pattern stays unset in the event. In a series or a one-time event, start and end
// give the hours, while recurrenceStart or eventDate gives the day: the default start of 17 March
// with an anchor of 8 June begins on 8 June at 09:00.
AttendanceEvent eventOf(const EventShape& s) {
    AttendanceEvent e;
    e.id = e.externalEventId = QStringLiteral("ev");
    e.name = QStringLiteral("Swimming");
    e.eventType = QString::fromLatin1(s.type);
    e.startTime = at(s.start);
    if (s.end) e.endTime = at(s.end);
    if (s.pattern) e.recurrencePattern = QJsonDocument::fromJson(s.pattern).object();
    e.eventDate = s.eventDate;
    e.recurrenceStartDate = s.recurrenceStart;
    e.recurrenceEndDate = s.recurrenceEnd;
    e.isOpenTime = s.openTime;
    e.createdAt = at("2025-01-06T12:00:00Z");
    e.updatedAt = e.createdAt;
    return e;
}

// "2025-03-24 09:00-10:30", the end's date when it differs, " all day" for whole days.
QString described(const ExpandedEventOccurrence& o) {
    const QDateTime s = o.startTime.toQDateTime().toLocalTime();
    const QDateTime e = o.endTime.toQDateTime().toLocalTime();
    // Without the end's date, an interval such as 2025-03-28 08:00-04-02 16:00 would read as a
    // single day, and one past midnight as ending before it began.
    QString text = s.toString(QStringLiteral("yyyy-MM-dd HH:mm")) + QLatin1Char('-') +
                   e.toString(e.date() == s.date() ? QStringLiteral("HH:mm") : QStringLiteral("MM-dd HH:mm"));
    if (o.isAllDay) text += QStringLiteral(" all day");
    return text;
}

// The occurrences keep the order in which the expander returns them, so a wrong order fails the
// comparison.
QStringList expand(const EventShape& shape, core::DateTime from, core::DateTime to) {
    QStringList out;
    for (const auto& o : RecurrenceExpander::expandEventsForCalendar({eventOf(shape)}, from, to)) out << described(o);
    return out;
}

// Sessions follow the local calendar, not steps of 24 hours: 09:00 is 08:00 UTC on 29 March and
// 07:00 UTC on 31 March. Fixed steps would show 10:00 after the spring change, and 17:00 for the
// 18:00 series after the autumn one.
TEST(RecurrenceExpanderTest, ExpandsEachKindInALocalZoneWithDaylightSaving) {
    // Must come before the ranges, because local midnights and the text from described both depend
    // on the process zone.
    test::ScopedTimeZone berlin("Europe/Berlin");
    // Berlin moves its clocks on 2025-03-30 (+1 h) and 2025-10-26 (-1 h).
    const auto march = std::make_pair(core::DateTime::local(2025, 3, 17), core::DateTime::local(2025, 4, 7));
    struct Case {
        const char* name;
        // A recurring event whose pattern is missing or unreadable falls back to a one-time event
        // on eventDate, and yields nothing when that is unset too. A readable pattern without a
        // frequency is weekly; a custom one without a known unit is daily.
        EventShape shape;
        // A series may reach a day past the range: a daily one asked for up to 30 March also
        // yields 31 March, while a one-time event on 8 April is out of a range to 7 April. In the
        // counted case for 10 March alone, the session ending at midnight on 10 March is in, the
        // one ending a day earlier is out.
        std::pair<core::DateTime, core::DateTime> range;
        QStringList expected;
    };
    // Days of the week run from 1 for Monday to 7 for Sunday. Plain monthly skips months without
    // the anchor's day: after 31 January comes 31 March. Custom months take the last day instead
    // and count from the anchor, so 29 February is followed by 31 March. A count also runs from
    // the anchor: three weekly sessions from 3 March are the 3rd, 10th and 17th, and a range from
    // 15 March shows only the 17th.
    const Case cases[] = {
        {"weekly on Mondays keeps 09:00 across the spring change",
         {.pattern = R"({"frequency":"weekly","daysOfWeek":[1]})", .recurrenceStart = day(2025, 3, 17)},
         march,
         {"2025-03-17 09:00-10:30", "2025-03-24 09:00-10:30", "2025-03-31 09:00-10:30", "2025-04-07 09:00-10:30"}},
        {"weekly keeps its wall time across the autumn change",
         {.start = "2025-10-20T18:00:00", .end = "2025-10-20T19:00:00", .pattern = R"({"frequency":"weekly"})",
          .recurrenceStart = day(2025, 10, 20)},
         {core::DateTime::local(2025, 10, 20), core::DateTime::local(2025, 11, 1)},
         {"2025-10-20 18:00-19:00", "2025-10-27 18:00-19:00"}},
        {"weekly without days repeats every 7 days from the anchor",
         {.pattern = R"({"frequency":"weekly","daysOfWeek":[]})", .recurrenceStart = day(2025, 3, 25)},
         {core::DateTime::local(2025, 3, 20), core::DateTime::local(2025, 4, 5)},
         {"2025-03-25 09:00-10:30", "2025-04-01 09:00-10:30"}},
        {"weekly on Mon, Wed, Fri anchored on a Tuesday skips the anchor",
         {.pattern = R"({"frequency":"weekly","daysOfWeek":[1,3,5]})", .recurrenceStart = day(2025, 3, 25)},
         {core::DateTime::local(2025, 3, 25), core::DateTime::local(2025, 3, 31)},
         {"2025-03-26 09:00-10:30", "2025-03-28 09:00-10:30", "2025-03-31 09:00-10:30"}},
        {"a pattern without frequency is weekly",
         {.pattern = R"({"daysOfWeek":[1]})", .recurrenceStart = day(2025, 3, 17)},
         {core::DateTime::local(2025, 3, 17), core::DateTime::local(2025, 3, 28)},
         {"2025-03-17 09:00-10:30", "2025-03-24 09:00-10:30"}},
        {"monthly on the 31st only in months that have one, 09:00 on both sides of the change",
         {.pattern = R"({"frequency":"monthly"})", .recurrenceStart = day(2025, 1, 31)},
         {core::DateTime::local(2025, 1, 1), core::DateTime::local(2025, 6, 29)},
         {"2025-01-31 09:00-10:30", "2025-03-31 09:00-10:30", "2025-05-31 09:00-10:30"}},
        {"custom months falls on the last day of short months",
         {.pattern = R"({"frequency":"custom","customPattern":{"interval":1,"unit":"months"}})",
          .recurrenceStart = day(2024, 1, 31)},
         {core::DateTime::local(2024, 1, 1), core::DateTime::local(2024, 4, 28)},
         {"2024-01-31 09:00-10:30", "2024-02-29 09:00-10:30", "2024-03-31 09:00-10:30"}},
        {"custom every 2 weeks",
         {.pattern = R"({"frequency":"custom","customPattern":{"interval":2,"unit":"weeks"}})",
          .recurrenceStart = day(2025, 3, 17)},
         {core::DateTime::local(2025, 3, 17), core::DateTime::local(2025, 4, 20)},
         {"2025-03-17 09:00-10:30", "2025-03-31 09:00-10:30", "2025-04-14 09:00-10:30"}},
        {"custom without a pattern repeats daily",
         {.pattern = R"({"frequency":"custom"})", .recurrenceStart = day(2025, 3, 29)},
         {core::DateTime::local(2025, 3, 29), core::DateTime::local(2025, 3, 29)},
         {"2025-03-29 09:00-10:30", "2025-03-30 09:00-10:30"}},
        {"custom with an unknown unit repeats daily, also over the change",
         {.pattern = R"({"frequency":"custom","customPattern":{"unit":"fortnights"}})",
          .recurrenceStart = day(2025, 3, 29)},
         {core::DateTime::local(2025, 3, 29), core::DateTime::local(2025, 3, 30)},
         {"2025-03-29 09:00-10:30", "2025-03-30 09:00-10:30", "2025-03-31 09:00-10:30"}},
        {"a counted series ends at its count from the anchor, even in a range that begins later",
         {.pattern = R"({"frequency":"weekly","occurrences":3})", .recurrenceStart = day(2025, 3, 3)},
         {core::DateTime::local(2025, 3, 15), core::DateTime::local(2025, 4, 30)},
         {"2025-03-17 09:00-10:30"}},
        {"a counted series is gone from a range after its last session",
         {.pattern = R"({"frequency":"weekly","occurrences":3})", .recurrenceStart = day(2025, 3, 3)},
         {core::DateTime::local(2025, 3, 24), core::DateTime::local(2025, 6, 30)},
         {}},
        {"a counted series over the spring change keeps its hour",
         {.pattern = R"({"frequency":"weekly","occurrences":3})", .recurrenceStart = day(2025, 3, 24)},
         {core::DateTime::local(2025, 3, 1), core::DateTime::local(2025, 5, 31)},
         {"2025-03-24 09:00-10:30", "2025-03-31 09:00-10:30", "2025-04-07 09:00-10:30"}},
        {"a count of 0 yields nothing",
         {.pattern = R"({"frequency":"daily","occurrences":0})", .recurrenceStart = day(2025, 3, 17)},
         march,
         {}},
        {"a daily series ending June 10 stops after June 10",
         {.pattern = R"({"frequency":"daily"})", .recurrenceStart = day(2025, 6, 8), .recurrenceEnd = day(2025, 6, 10)},
         {core::DateTime::local(2025, 6, 1), core::DateTime::local(2025, 6, 30)},
         {"2025-06-08 09:00-10:30", "2025-06-09 09:00-10:30", "2025-06-10 09:00-10:30"}},
        {"the pattern's end date ends the series when the event has none",
         {.pattern = R"({"frequency":"daily","endDate":"2025-06-09"})", .recurrenceStart = day(2025, 6, 8)},
         {core::DateTime::local(2025, 6, 1), core::DateTime::local(2025, 6, 30)},
         {"2025-06-08 09:00-10:30", "2025-06-09 09:00-10:30"}},
        {"an end date before the anchor yields nothing",
         {.pattern = R"({"frequency":"daily"})", .recurrenceStart = day(2025, 6, 8), .recurrenceEnd = day(2025, 6, 7)},
         {core::DateTime::local(2025, 6, 1), core::DateTime::local(2025, 6, 30)},
         {}},
        {"the view range keeps a day's margin: one ending at its start is out, one ending later is in",
         {.start = "2025-03-01T23:00:00", .end = "2025-03-02T00:00:00",
          .pattern = R"({"frequency":"daily","occurrences":100})",
          .recurrenceStart = day(2025, 3, 1)},
         {core::DateTime::local(2025, 3, 10), core::DateTime::local(2025, 3, 10)},
         {"2025-03-09 23:00-03-10 00:00", "2025-03-10 23:00-03-11 00:00", "2025-03-11 23:00-03-12 00:00"}},
        {"an open-time series covers whole days",
         {.pattern = R"({"frequency":"weekly","daysOfWeek":[7]})", .recurrenceStart = day(2025, 3, 17), .openTime = true},
         {core::DateTime::local(2025, 3, 17), core::DateTime::local(2025, 3, 30)},
         {"2025-03-23 00:00-23:59 all day", "2025-03-30 00:00-23:59 all day"}},
        {"a start stored with a zone keeps its local hour on both sides of the clock change",
         {.start = "2025-03-24T08:00:00Z", .end = "2025-03-24T09:00:00Z", .pattern = R"({"frequency":"daily"})",
          .recurrenceStart = day(2025, 3, 29), .recurrenceEnd = day(2025, 3, 30)},
         march,
         {"2025-03-29 09:00-10:00", "2025-03-30 09:00-10:00"}},
        {"a recurring event without a pattern is a one-time event on its date",
         {.eventDate = day(2025, 3, 30)}, march, {"2025-03-30 09:00-10:30"}},
        {"an unreadable pattern is a one-time event on its date",
         {.pattern = R"({"frequency":"weekly","daysOfWeek":["mon"]})", .eventDate = day(2025, 3, 30)},
         march,
         {"2025-03-30 09:00-10:30"}},
        {"an unreadable pattern without a date yields nothing",
         {.pattern = R"({"frequency":3})"}, march, {}},
        {"a one-time event on its date", {.type = "one_time", .eventDate = day(2025, 3, 30)}, march,
         {"2025-03-30 09:00-10:30"}},
        {"a one-time event outside the range", {.type = "one_time", .eventDate = day(2025, 4, 8)}, march, {}},
        {"a one-time event without a date", {.type = "one_time"}, march, {}},
        {"an open-time one-time event is all day",
         {.type = "one_time", .eventDate = day(2025, 3, 30), .openTime = true},
         march,
         {"2025-03-30 00:00-23:59 all day"}},
        {"a scheduled interval is one occurrence from its first to its last day",
         {.type = "scheduled_interval", .start = "2025-03-28T08:00:00", .end = "2025-04-02T16:00:00",
          .recurrenceStart = day(2025, 3, 28), .recurrenceEnd = day(2025, 4, 2)},
         march,
         {"2025-03-28 08:00-04-02 16:00"}},
        {"a scheduled interval outside the range", {.type = "scheduled_interval", .start = "2025-05-01T08:00:00",
                                                    .end = "2025-05-02T16:00:00"},
         march,
         {}},
        {"an event without a type", {.type = ""}, march, {}},
        {"an event of an unknown type", {.type = "weekly"}, march, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(expand(c.shape, c.range.first, c.range.second), c.expected);
    }
}

TEST(RecurrenceExpanderTest, BoundsAndOrdersTheOccurrencesOfSeveralEvents) {
    test::ScopedTimeZone berlin("Europe/Berlin");
    EventShape daily{.pattern = R"({"frequency":"daily"})", .recurrenceStart = day(2020, 1, 1)};
    // More than 1000 dates in the range: the first 1000.
    const auto many = RecurrenceExpander::expandEventsForCalendar(
        {eventOf(daily)}, core::DateTime::local(2021, 1, 1), core::DateTime::local(2025, 12, 31));
    // The range holds 1826 days, so the limit takes effect. The 366 sessions of 2020, between the
    // anchor and the range, use up none of it; otherwise only 634 would be left.
    ASSERT_EQ(many.size(), 1000u);
    // An uncounted series begins on the range's first day: the session of 31 December 2020 is not
    // listed, unlike the day before the range in the counted case above.
    EXPECT_EQ(described(many.front()), "2021-01-01 09:00-10:30");

    // A failing event costs only itself; the others come out ordered by start.
    AttendanceEvent bad = eventOf({.pattern = R"({"frequency":"custom","customPattern":{"interval":"two"}})",
                                   .recurrenceStart = day(2025, 3, 17)});
    // Without an end time the occurrence ends when it starts, hence 07:00-07:00 below.
    AttendanceEvent late = eventOf({.type = "one_time", .start = "2025-03-18T07:00:00", .end = nullptr,
                                    .eventDate = day(2025, 3, 18)});
    // The range alone would let the session of 20 March through, as a series may run a day past
    // it; the end date is what stops this one on the 19th.
    AttendanceEvent early = eventOf({.pattern = R"({"frequency":"daily"})", .recurrenceStart = day(2025, 3, 17),
                                     .recurrenceEnd = day(2025, 3, 19)});
    QStringList got;
    // late is passed first but comes out second, so the lists of the events are merged by start
    // and not just joined.
    for (const auto& o : RecurrenceExpander::expandEventsForCalendar(
             {late, bad, early}, core::DateTime::local(2025, 3, 17), core::DateTime::local(2025, 3, 19)))
        got << described(o);
    EXPECT_EQ(got, (QStringList{"2025-03-17 09:00-10:30", "2025-03-18 07:00-07:00", "2025-03-18 09:00-10:30",
                                "2025-03-19 09:00-10:30"}));
}

// One bad field makes the whole pattern unreadable; there is no partly read pattern. That empty
// result is what sends an event to its eventDate in the cases above.
TEST(RecurrenceExpanderTest, PatternsReadBackWhatTheyHold) {
    const auto pattern = RecurrenceExpander::parseRecurrencePattern(
        QJsonDocument::fromJson(R"({"frequency":"weekly","daysOfWeek":[1,3],"occurrences":4,"endDate":"2025-06-10"})")
            .object());
    ASSERT_TRUE(pattern);
    const QJsonObject json = pattern->toJson();
    EXPECT_EQ(json.value("frequency").toString(), "weekly");
    EXPECT_EQ(json.value("daysOfWeek").toArray(), QJsonArray({1, 3}));
    EXPECT_EQ(json.value("occurrences").toInt(), 4);
    // A missing key reads as undefined in Qt, for which isNull is false, so toJson has to write
    // customPattern as an explicit null.
    EXPECT_TRUE(json.value("customPattern").isNull());
    // An empty object is no pattern at all, although one with other keys and no frequency counts
    // as weekly.
    EXPECT_FALSE(RecurrenceExpander::parseRecurrencePattern(QJsonObject{}));
    EXPECT_FALSE(RecurrenceExpander::parseRecurrencePattern(std::nullopt));
    EXPECT_FALSE(RecurrenceExpander::parseRecurrencePattern(QJsonObject{{"endDate", "soon"}}));
    // A count of 2.5 is refused, not cut to 2.
    EXPECT_FALSE(RecurrenceExpander::parseRecurrencePattern(QJsonObject{{"occurrences", 2.5}}));
}

}  // namespace
