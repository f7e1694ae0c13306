/*
 * Turns attendance events into the dated occurrences a calendar shows for a range, and converts
 * recurrence patterns from and to JSON. expandEventsForCalendar hands each event to
 * expandRecurringEvent, which picks a single date, one long interval or a series by the event's
 * type, and then sorts everything by start time. A series is walked with a cursor at local
 * midnight: calculateNextOccurrence moves it, matchesPattern decides whether the date counts, and
 * occurrenceOf builds the result. An error in one event is logged and leaves that event without
 * occurrences, while the others are still expanded.
 */
#include "velm_rodavuz/school/recurrence_expander.h"
#include "core/json_number.h"

#include "core/async.h"
#include "velm_rodavuz/school/school_records.h"
#include "velm_rodavuz/utils/logger.h"

#include <QDate>
#include <QJsonArray>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <stdexcept>

namespace velm::app {

namespace {

// A fixed 24 hours, used only to widen the view range. Moving from date to date goes through QDate
// instead, so days of 23 or 25 hours at a clock change do not shift a series.
constexpr qint64 kDayMicros = 24LL * 3600 * 1000000;
// Limit on the occurrences one event can add per call; for a daily series that is about 2.7 years.
constexpr int kMaxOccurrences = 1000;
// Limit on the steps taken to reach the view; 10000 daily steps are about 27 years.
constexpr int kMaxAdvanceSteps = 10000;

// 3 and 3.0 pass, 3.5 and the text "3" do not.
bool isJsonInteger(const QJsonValue& v) { return v.isDouble() && std::trunc(v.toDouble()) == v.toDouble(); }

// Reads year, month and day as the value holds them, with no change of zone. A caller that wants
// the local date of an instant must apply toLocal() first.
QDate calendarDayOf(const core::DateTime& v) { return QDate(v.year(), v.month(), v.day()); }

core::DateTime localMidnight(const QDate& d) { return core::DateTime::local(d.year(), d.month(), d.day()); }

// Local midnight of the value's own calendar date (a date-only value is UTC midnight of it).
core::DateTime localDate(const core::DateTime& v) { return localMidnight(calendarDayOf(v)); }

// The last whole second of the day, so an end date includes the day it names.
core::DateTime endOfDay(const core::DateTime& v) {
    const QDate d = calendarDayOf(v);
    return core::DateTime::local(d.year(), d.month(), d.day(), 23, 59, 59);
}

struct TimeComponents {
    int hour, minute, second, millisecond;
};

// The local hour of the value: a time stored with a zone is an instant, shown at its local
// hour as a task's time is, and a series keeps that hour on each of its dates.
TimeComponents extractTimeComponents(const core::DateTime& value) {
    const core::DateTime v = value.toLocal();
    // Anything finer than a millisecond is dropped. In a zone two hours ahead of UTC, a time
    // stored as 14:00 UTC gives hour 16.
    return {v.hour(), v.minute(), v.second(), v.millisecond()};
}

// Takes only the date from the first argument and only the clock time from the second; the date on
// which the event's time was stored plays no part.
core::DateTime combineDateAndTime(const core::DateTime& date, const TimeComponents& t) {
    const QDate d = calendarDayOf(date);
    return core::DateTime::local(d.year(), d.month(), d.day(), t.hour, t.minute, t.second, t.millisecond);
}

struct TimeConstraint {
    core::DateTime start, end;
};

// Empty for an open-time event, so callers test isOpenTime before they dereference the result. An
// event without an end time gets its start as end and has no length.
std::optional<TimeConstraint> getTimeConstraint(const AttendanceEvent& e) {
    if (e.isOpenTime) return std::nullopt;
    return TimeConstraint{e.startTime, e.endTime.value_or(e.startTime)};
}

bool instantBefore(const core::DateTime& a, const core::DateTime& b) { return a.isBefore(b); }
bool instantAtOrAfter(const core::DateTime& a, const core::DateTime& b) { return !a.isBefore(b); }

// The widened range: whole local days, with the 24 h margin the recurring loops allow.
struct ExpansionRange {
    core::DateTime d0, d1, d0Margin, d1Margin;
};

// For a range from 10 March 09:00 to 12 March 08:00, d0 is 10 March 00:00 and d1 is 12 March
// 23:59:59; the margins are 9 March 00:00 and 13 March 23:59:59. Single dates are tested against
// d0 and d1, the dates of a series against the margins.
ExpansionRange widenRange(const core::DateTime& start, const core::DateTime& end) {
    ExpansionRange r;
    r.d0 = localDate(start);
    r.d1 = endOfDay(end);
    r.d0Margin = r.d0.addMicroseconds(-kDayMicros);
    r.d1Margin = r.d1.addMicroseconds(kDayMicros);
    return r;
}

ExpandedEventOccurrence occurrenceOf(const std::shared_ptr<const AttendanceEvent>& e, const core::DateTime& start,
                                     const core::DateTime& end, bool recurring, bool allDay) {
    ExpandedEventOccurrence o;
    o.eventId = e->externalEventId;
    o.title = e->name;
    o.description = e->description;
    o.startTime = start;
    o.endTime = end;
    o.locationName = e->locationName;
    o.locationAddress = e->locationAddress;
    o.locationUrl = e->locationUrl;
    o.studentExternalIds = e->studentExternalIds;
    o.groupIds = e->groupIds;
    o.isRecurring = recurring;
    o.isAllDay = allDay;
    // Shared, not copied: each occurrence keeps its event alive however long the caller holds it.
    o.sourceEvent = e;
    return o;
}

// Counts months from the first of the month and then applies the anchor's day, cut to the length
// of the month. With anchor day 31, 31 January goes to 28 February (29 in a leap year) and from
// there back to 31 March; stepping from the cursor's own day would stay at 28.
QDate monthStep(const QDate& c, int months, int anchorDay) {
    const QDate first = QDate(c.year(), c.month(), 1).addMonths(months);
    return QDate(first.year(), first.month(), std::min(anchorDay, first.daysInMonth()));
}

// Days are numbered as in QDate::dayOfWeek, 1 for Monday to 7 for Sunday, and other numbers are
// dropped. The sort is needed by the weekly step, which takes the first larger day as the nearest
// one and the front as the first day of the next week.
std::vector<int> validWeekdays(const RecurrencePattern& p) {
    std::vector<int> days;
    if (p.daysOfWeek)
        for (int d : *p.daysOfWeek)
            if (d >= 1 && d <= 7) days.push_back(d);
    std::sort(days.begin(), days.end());
    return days;
}

// Returns the next candidate date at local midnight. Each branch must move at least one day
// forward, because the loops that call this end only when the cursor passes a limit. The anchor
// matters only to the monthly steps.
core::DateTime calculateNextOccurrence(const core::DateTime& cursor, const core::DateTime& anchor,
                                       const RecurrencePattern& p) {
    const QDate c = calendarDayOf(cursor);
    const int anchorDay = calendarDayOf(anchor).day();
    const QString& f = p.frequency;
    if (f == QLatin1String("daily")) return localMidnight(c.addDays(1));
    if (f == QLatin1String("weekly")) {
        const std::vector<int> days = validWeekdays(p);
        if (days.empty()) return localMidnight(c.addDays(7));
        const int w = c.dayOfWeek();
        // With days Monday and Wednesday (1, 3), a cursor on Monday moves 3 - 1 = 2 days to
        // Wednesday. From Friday (5) no larger day is left, so it moves 1 - 5 + 7 = 3 days to the
        // next Monday.
        for (int e : days)
            if (e > w) return localMidnight(c.addDays(e - w));
        return localMidnight(c.addDays(days.front() - w + 7));
    }
    if (f == QLatin1String("monthly")) return localMidnight(monthStep(c, 1, anchorDay));
    if (f == QLatin1String("custom") && p.customPattern) {
        const QJsonValue intervalValue = p.customPattern->value(QLatin1String("interval"));
        const QJsonValue unitValue = p.customPattern->value(QLatin1String("unit"));
        // A missing or null interval means 1, and a missing unit means days. A value of the wrong
        // type throws, and expandRecurringEvent then returns no occurrences for the event.
        qint64 interval = 1;
        if (!intervalValue.isNull() && !intervalValue.isUndefined()) {
            const auto n = core::jsonInteger(intervalValue);
            if (!isJsonInteger(intervalValue) || !n) throw std::runtime_error("custom interval is not an integer");
            interval = *n;
        }
        QString unit = QStringLiteral("days");
        if (!unitValue.isNull() && !unitValue.isUndefined()) {
            if (!unitValue.isString()) throw std::runtime_error("custom unit is not text");
            unit = unitValue.toString();
        }
        // An interval below 1 would never move the cursor forward.
        interval = std::clamp<qint64>(interval, 1, 100000);
        if (unit == QLatin1String("days")) return localMidnight(c.addDays(interval));
        if (unit == QLatin1String("weeks")) return localMidnight(c.addDays(7 * interval));
        // The clamp above keeps the interval at 100000 or less, so the conversion to int loses
        // nothing.
        if (unit == QLatin1String("months")) return localMidnight(monthStep(c, int(interval), anchorDay));
    }
    // Reached by a custom frequency without a pattern or with another unit, which then runs daily,
    // and by an unknown frequency. The latter matches no date, but the cursor still has to move
    // for the walk to end.
    return localMidnight(c.addDays(1));
}

// Needed because the cursor can stand on a date that is not part of the series. A weekly series on
// Monday and Wednesday whose anchor is a Tuesday starts its walk on that Tuesday, which must not
// be shown. Daily and custom steps define their dates themselves, so all of them count.
bool matchesPattern(const core::DateTime& cursor, const core::DateTime& anchor, const RecurrencePattern& p) {
    const QString& f = p.frequency;
    if (f == QLatin1String("daily") || f == QLatin1String("custom")) return true;
    if (f == QLatin1String("weekly")) {
        if (!p.daysOfWeek || p.daysOfWeek->empty()) return true;
        const int w = calendarDayOf(cursor).dayOfWeek();
        return std::find(p.daysOfWeek->begin(), p.daysOfWeek->end(), w) != p.daysOfWeek->end();
    }
    // Leaves out the months that lack the anchor's day: a series anchored on the 31st has no date
    // in April, where the step lands on the 30th. A custom pattern in months keeps such shortened
    // dates.
    if (f == QLatin1String("monthly")) return calendarDayOf(cursor).day() == calendarDayOf(anchor).day();
    return false;
}

// Walks with the series' own steps instead of jumping to the range, so it ends on a date the
// series reaches: every 3 days from 1 March with a view from 9 March gives 1, 4, 7, 10 March. It
// may stop short of the view after kMaxAdvanceSteps; expandSeries goes on from there.
core::DateTime advanceToViewStart(const core::DateTime& cursor, const RecurrencePattern& p, const core::DateTime& d0) {
    core::DateTime c = localDate(cursor);
    for (int steps = 0; instantBefore(c, d0) && steps < kMaxAdvanceSteps; ++steps) c = calculateNextOccurrence(c, cursor, p);
    return c;
}

std::vector<ExpandedEventOccurrence> createSingleOccurrence(const std::shared_ptr<const AttendanceEvent>& e,
                                                            const ExpansionRange& r) {
    // Without an event date there is nothing to place. This also applies to a recurring event that
    // came here for lack of a usable pattern.
    if (!e->eventDate) return {};
    const core::DateTime d = localDate(*e->eventDate);
    if (instantBefore(d, r.d0) || d.isAfter(r.d1)) return {};
    if (e->isOpenTime) return {occurrenceOf(e, d, endOfDay(d), false, true)};
    const TimeConstraint t = *getTimeConstraint(*e);
    return {occurrenceOf(e, combineDateAndTime(d, extractTimeComponents(t.start)),
                         combineDateAndTime(d, extractTimeComponents(t.end)), false, false)};
}

std::vector<ExpandedEventOccurrence> expandScheduledInterval(const std::shared_ptr<const AttendanceEvent>& e,
                                                             const core::DateTime& rangeStart,
                                                             const core::DateTime& rangeEnd) {
    // Date-only values are read by their written date, instants by their local one.
    const core::DateTime s = localDate(e->recurrenceStartDate.value_or(e->startTime.toLocal()));
    const core::DateTime e1 = endOfDay(e->recurrenceEndDate.value_or(e->endTime.value_or(e->startTime).toLocal()));
    // The interval is shown if it overlaps the range at all, and touching is enough. For 1 to 5
    // March and a range from 4 to 10 March, later is 4 March and earlier is the end of 5 March.
    // The result is then the whole interval, not the part inside the range.
    const core::DateTime later = instantBefore(s, rangeStart) ? rangeStart : s;
    const core::DateTime earlier = instantBefore(e1, rangeEnd) ? e1 : rangeEnd;
    if (later.isAfter(earlier)) return {};
    if (e->isOpenTime) return {occurrenceOf(e, s, e1, false, true)};
    const TimeConstraint t = *getTimeConstraint(*e);
    // One long occurrence, not one per day: from the start hour on the first day to the end hour
    // on the last.
    return {occurrenceOf(e, combineDateAndTime(s, extractTimeComponents(t.start)),
                         combineDateAndTime(e1, extractTimeComponents(t.end)), false, false)};
}

// Both recurring kinds: fixed hours, or whole days for an open-time event. A counted
// series counts its dates from the anchor, so it ends at its count in every range; a
// series ends on its end date (the 24 h margin belongs to the view range only).
std::vector<ExpandedEventOccurrence> expandSeries(const std::shared_ptr<const AttendanceEvent>& e,
                                                  const RecurrencePattern& p, const ExpansionRange& r) {
    const core::DateTime anchor = e->recurrenceStartDate.value_or(e->createdAt.toLocal());
    // The event's own end date takes precedence over the one in the pattern.
    std::optional<core::DateTime> seriesEnd = e->recurrenceEndDate ? e->recurrenceEndDate : p.endDate;
    std::optional<core::DateTime> lastMoment;
    if (seriesEnd) lastMoment = endOfDay(*seriesEnd);
    const TimeComponents t = extractTimeComponents(e->startTime);
    // A length instead of an end hour, so an occurrence from 22:00 to 01:00 ends on the following
    // day. Without an end time it is 0.
    const qint64 duration = e->endTime.value_or(e->startTime).microsecondsSinceEpoch() - e->startTime.microsecondsSinceEpoch();
    const bool allDay = e->isOpenTime;

    core::DateTime cursor = localDate(anchor);
    const bool counted = p.occurrences.has_value();
    // Only a series without a count may skip ahead. A counted one has to pass over its earlier
    // dates to know how many are used up.
    if (!counted && instantBefore(cursor, r.d0)) cursor = advanceToViewStart(cursor, p, r.d0);

    std::vector<ExpandedEventOccurrence> out;
    int matched = 0;
    int stepsBeforeRange = 0;
    bool gaveUpCounting = false;
    // Each turn ends the loop or moves the cursor on. The turn that goes back to the top without a
    // regular step can happen only once, because it sets gaveUpCounting.
    while (true) {
        if (lastMoment && cursor.isAfter(*lastMoment)) break;
        if (instantAtOrAfter(cursor, r.d1Margin)) break;
        if (int(out.size()) >= kMaxOccurrences) break;
        // A count of zero or below ends the series before its first date.
        if (counted && matched >= *p.occurrences) break;
        if (counted && !gaveUpCounting && instantBefore(cursor, r.d0) && ++stepsBeforeRange > kMaxAdvanceSteps) {
            // A walk this long is not counted to its end; go on from the range's first day.
            cursor = advanceToViewStart(cursor, p, r.d0);
            gaveUpCounting = true;
            continue;
        }
        if (matchesPattern(cursor, anchor, p)) {
            // Counts dates outside the range as well. For five daily dates from 1 March at 09:00
            // to 10:00 and a range from 4 March, 1 and 2 March are counted but not returned, 3
            // March falls into the margin, and the series ends after 5 March.
            ++matched;
            const core::DateTime start = allDay ? cursor : combineDateAndTime(cursor, t);
            const core::DateTime end = allDay ? endOfDay(cursor) : start.addMicroseconds(duration);
            if (instantBefore(start, r.d1Margin) && instantBefore(r.d0Margin, end))
                out.push_back(occurrenceOf(e, start, end, true, allDay));
        }
        // Passes the anchor rather than the cursor's date, so a monthly series gets its original
        // day back after a short month.
        cursor = calculateNextOccurrence(cursor, anchor, p);
    }
    return out;
}

}  // namespace

// A missing or null field keeps its default. A frequency, weekday or count of the wrong type
// throws, and so does an end date text that cannot be parsed; daysOfWeek, endDate and
// customPattern of another JSON type are ignored.
RecurrencePattern RecurrencePattern::fromJson(const QJsonObject& json) {
    RecurrencePattern p;
    const QJsonValue frequency = json.value(QLatin1String("frequency"));
    if (!frequency.isNull() && !frequency.isUndefined()) {
        if (!frequency.isString()) throw std::runtime_error("frequency is not text");
        p.frequency = frequency.toString();
    }
    const QJsonValue days = json.value(QLatin1String("daysOfWeek"));
    if (days.isArray()) {
        std::vector<int> list;
        for (const QJsonValue& d : days.toArray()) {
            const auto day = core::jsonInteger<int>(d);
            if (!isJsonInteger(d) || !day) throw std::runtime_error("daysOfWeek holds a value that is not an integer");
            // The range of the day numbers is not checked here; validWeekdays drops those outside
            // 1 to 7 when the series is stepped.
            list.push_back(*day);
        }
        p.daysOfWeek = std::move(list);
    }
    const QJsonValue endDate = json.value(QLatin1String("endDate"));
    if (endDate.isString()) {
        const auto parsed = core::DateTime::tryParse(endDate.toString());
        if (!parsed) throw std::runtime_error(("endDate is not a date: " + endDate.toString()).toStdString());
        p.endDate = *parsed;
    }
    const QJsonValue occurrences = json.value(QLatin1String("occurrences"));
    if (!occurrences.isNull() && !occurrences.isUndefined()) {
        if (!isJsonInteger(occurrences)) throw std::runtime_error("occurrences is not an integer");
        // Clamped before the conversion, since turning a double too large for int into one is
        // undefined behaviour: 5e12 becomes 1000000000. Negative counts become -1 and, like 0,
        // give no dates.
        p.occurrences = int(std::clamp(occurrences.toDouble(), -1.0, 1e9));
    }
    const QJsonValue custom = json.value(QLatin1String("customPattern"));
    if (custom.isObject()) p.customPattern = custom.toObject();
    return p;
}

// Writes every key, with null for what is not set; fromJson reads null as not set, so a pattern
// keeps its meaning through both.
QJsonObject RecurrencePattern::toJson() const {
    QJsonObject json;
    json.insert(QStringLiteral("frequency"), frequency);
    if (daysOfWeek) {
        QJsonArray days;
        for (int d : *daysOfWeek) days.append(d);
        json.insert(QStringLiteral("daysOfWeek"), days);
    } else {
        json.insert(QStringLiteral("daysOfWeek"), QJsonValue::Null);
    }
    json.insert(QStringLiteral("endDate"), endDate ? QJsonValue(endDate->toIso8601String()) : QJsonValue::Null);
    json.insert(QStringLiteral("occurrences"), occurrences ? QJsonValue(*occurrences) : QJsonValue::Null);
    json.insert(QStringLiteral("customPattern"), customPattern ? QJsonValue(*customPattern) : QJsonValue::Null);
    return json;
}

namespace RecurrenceExpander {

// Absent, empty and unreadable patterns all give an empty result, and the caller then treats the
// event as a single date.
std::optional<RecurrencePattern> parseRecurrencePattern(const std::optional<QJsonObject>& json) {
    if (!json || json->isEmpty()) return std::nullopt;
    try {
        return RecurrencePattern::fromJson(*json);
    } catch (...) {
        Logger::warning(QStringLiteral("⚠️ Error parsing recurrence pattern: ") + core::currentExceptionText());
    }
    return std::nullopt;
}

// The event must not be null, as it is dereferenced before the try begins.
std::vector<ExpandedEventOccurrence> expandRecurringEvent(std::shared_ptr<const AttendanceEvent> event,
                                                          const core::DateTime& rangeStart,
                                                          const core::DateTime& rangeEnd) {
    const QString& type = event->eventType;
    if (type.isEmpty()) {
        Logger::warning(QStringLiteral("⚠️ Event missing event_type: ") + event->externalEventId);
        return {};
    }
    if (type != QLatin1String("scheduled_interval") && type != QLatin1String("one_time") &&
        type != QLatin1String("recurring")) {
        Logger::warning(QStringLiteral("⚠️ Unknown event type: ") + type + QStringLiteral(" for event ") +
                        event->externalEventId);
        return {};
    }
    try {
        const ExpansionRange range = widenRange(rangeStart, rangeEnd);
        if (type == QLatin1String("one_time")) return createSingleOccurrence(event, range);
        // The interval gets the range as the caller gave it, not the widened one, and does its own
        // overlap test.
        if (type == QLatin1String("scheduled_interval")) return expandScheduledInterval(event, rangeStart, rangeEnd);
        const std::optional<RecurrencePattern> pattern = parseRecurrencePattern(event->recurrencePattern);
        if (!pattern) return createSingleOccurrence(event, range);
        return expandSeries(event, *pattern, range);
    } catch (...) {
        Logger::error(QStringLiteral("❌ Error expanding event ") + event->externalEventId + QStringLiteral(": ") +
                      core::currentExceptionText());
    }
    return {};
}

std::vector<ExpandedEventOccurrence> expandEventsForCalendar(const std::vector<AttendanceEvent>& events,
                                                             const core::DateTime& rangeStart,
                                                             const core::DateTime& rangeEnd) {
    std::vector<ExpandedEventOccurrence> all;
    for (const AttendanceEvent& event : events) {
        // A copy of its own for each event, so the occurrences stay valid after the caller's
        // vector is gone.
        auto shared = std::make_shared<const AttendanceEvent>(event);
        auto occurrences = expandRecurringEvent(std::move(shared), rangeStart, rangeEnd);
        std::move(occurrences.begin(), occurrences.end(), std::back_inserter(all));
    }
    // A stable sort, so occurrences that start at the same moment keep the order of their events
    // and do not change places between calls.
    std::stable_sort(all.begin(), all.end(), [](const ExpandedEventOccurrence& a, const ExpandedEventOccurrence& b) {
        return a.startTime.isBefore(b.startTime);
    });
    return all;
}

}  // namespace RecurrenceExpander

}  // namespace velm::app
