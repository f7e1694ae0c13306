/*
 * Cuts a day into half-hour slots and works out which items touch a slot and where their blocks
 * are drawn in it. generateTimeSlots() gives the slots, eventsForSlot() picks the items for one of
 * them, and blocksForSlot() turns that pick into pixel positions. The picks and blocks point into
 * the caller's item vector, so they hold only while that vector is unchanged. Nothing is stored
 * between calls.
 */
#include "velm_rodavuz/screens/calendar/calendar_day_view.h"

#include "velm_rodavuz/school/school_records.h"
#include "velm_rodavuz/school/unified_calendar_event.h"

#include <algorithm>

namespace velm::app::calendar_day_view {

namespace {
constexpr qint64 kMinuteUs = 60LL * 1000000;

bool sameStartMinute(const core::DateTime& a, const core::DateTime& b) {
    return a.year() == b.year() && a.month() == b.month() && a.day() == b.day() && a.hour() == b.hour() &&
           a.minute() == b.minute();
}

// Whole minutes of the span, as pixels of the slot scale.
double slotPixels(qint64 spanUs) { return double(spanUs / kMinuteUs) / kSlotMinutes * kSlotHeight; }
}  // namespace

std::vector<TimeSlot> generateTimeSlots(const QDate& day) {
    std::vector<TimeSlot> slots;
    core::DateTime current = core::DateTime::local(day.year(), day.month(), day.day());
    // Steps by elapsed time until the local day changes; a plain day ends with the slot from 23:30
    // to midnight, 48 in all.
    while (current.day() == day.day()) {
        const core::DateTime end = current.addMicroseconds(kSlotMinutes * kMinuteUs);
        slots.push_back({current, end});
        current = end;
    }
    return slots;
}

std::vector<const UnifiedCalendarEvent*> eventsForSlot(const std::vector<UnifiedCalendarEvent>& items,
                                                       const TimeSlot& slot) {
    std::vector<const UnifiedCalendarEvent*> out;
    for (const auto& item : items) {
        if (item.isAllDay) continue;
        const core::DateTime end = item.endTime.value_or(item.startTime.addMicroseconds(kSlotMinutes * kMinuteUs));
        if (slot.overlapsWith(item.startTime, end)) out.push_back(&item);
    }
    return out;
}

qint64 eventDurationMinutes(const UnifiedCalendarEvent& item) {
    // Bounded: a stored duration of any size must not overflow the block's end time.
    constexpr qint64 kLongestMinutes = 366LL * 24 * 60;
    // 366 days are 527040 minutes, far below the qint64 limit even in microseconds; a negative
    // duration becomes 0.
    if (item.calendarSource)
        if (const auto minutes = item.calendarSource->durationMinutes()) return std::clamp(*minutes, qint64(0), kLongestMinutes);
    return kSlotMinutes;
}

bool isEventCompleted(const UnifiedCalendarEvent& item) {
    return item.calendarSource && item.calendarSource->isCompleted();
}

std::vector<DayBlock> blocksForSlot(const TimeSlot& slot, const std::vector<const UnifiedCalendarEvent*>& items) {
    std::vector<const UnifiedCalendarEvent*> concurrent, others;
    for (const auto* item : items) (sameStartMinute(item->startTime, slot.start) ? concurrent : others).push_back(item);
    const auto S = slot.start, E = slot.end;
    // One second wider on both sides, so that the strict comparisons below count a time exactly on
    // an edge as inside: an item ending at 9:30 ends in the slot from 9:00 to 9:30.
    const auto lo = S.addSeconds(-1), hi = E.addSeconds(1);
    auto block = [&](const UnifiedCalendarEvent* item, int column, int columns) {
        const auto& s = item->startTime;
        const auto e = item->endTime.value_or(s.addMicroseconds(eventDurationMinutes(*item) * kMinuteUs));
        DayBlock b;
        b.item = item;
        b.startsHere = s.isAfter(lo) && s.isBefore(hi);
        b.endsHere = e.isAfter(lo) && e.isBefore(hi);
        // In the slot from 9:00 to 9:30, an item from 9:10 to 10:00 gets top 10 / 30 * 80, about
        // 26.7, and height 20 / 30 * 80, about 53.3; the next slot continues it at top 0 with the
        // full 80.
        b.top = b.startsHere && s.isAfter(S) ? slotPixels(s.differenceMs(S) * 1000) : 0;
        if (b.startsHere && b.endsHere) b.height = slotPixels(e.differenceMs(s) * 1000);
        else if (b.startsHere) b.height = slotPixels(E.differenceMs(s) * 1000);
        else if (b.endsHere) b.height = slotPixels(e.differenceMs(S) * 1000);
        else b.height = kSlotHeight;
        // Three items sharing the start minute get a third of the width each, at 0, 1/3 and 2/3;
        // in later slots they count among the others and span it whole.
        if (columns > 1 && b.startsHere) {
            b.leftFraction = double(column) / columns;
            b.widthFraction = 1.0 / columns;
        }
        return b;
    };
    std::vector<DayBlock> out;
    for (size_t i = 0; i < concurrent.size(); ++i) out.push_back(block(concurrent[i], int(i), int(concurrent.size())));
    for (const auto* item : others) out.push_back(block(item, 0, 1));
    return out;
}

int currentSlotIndex(const std::vector<TimeSlot>& slots, const core::DateTime& now) {
    for (size_t i = 0; i < slots.size(); ++i)
        if (now.isAfter(slots[i].start) && now.isBefore(slots[i].end)) return int(i);
    return -1;
}

}  // namespace velm::app::calendar_day_view
