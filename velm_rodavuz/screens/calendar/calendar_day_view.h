#pragma once

#include "core/date_time.h"

#include <QDate>
#include <QString>

#include <vector>

namespace velm::app {

struct UnifiedCalendarEvent;

// One half hour of the day view, in exact minutes (a day of a clock change has 46 or 50).
struct TimeSlot {
    core::DateTime start;
    core::DateTime end;
    // Touching at an edge is no overlap.
    bool overlapsWith(const core::DateTime& from, const core::DateTime& to) const {
        return from.isBefore(end) && to.isAfter(start);
    }
};

// One item's block over one slot: pixels from the slot's top, the share of the slot area's
// width, and whether its title is drawn here (a continuation is an empty tinted box).
struct DayBlock {
    const UnifiedCalendarEvent* item = nullptr;
    double top = 0;
    double height = 0;
    double leftFraction = 0;
    double widthFraction = 1;
    bool startsHere = false;
    bool endsHere = false;
};

namespace calendar_day_view {
constexpr int kSlotMinutes = 30;
constexpr double kSlotHeight = 80;

// The half-hour slots from local midnight while they start on that day.
std::vector<TimeSlot> generateTimeSlots(const QDate& day);
// The timed items of the whole loaded range that overlap the slot (an item without an end
// counts 30 minutes here).
std::vector<const UnifiedCalendarEvent*> eventsForSlot(const std::vector<UnifiedCalendarEvent>& items,
                                                       const TimeSlot& slot);
// The blocks of the slot: items starting at the slot's minute share it in columns, the
// others span it whole and lie on top.
std::vector<DayBlock> blocksForSlot(const TimeSlot& slot, const std::vector<const UnifiedCalendarEvent*>& items);
// A calendar event's "duration_minutes", 30 for every other item.
qint64 eventDurationMinutes(const UnifiedCalendarEvent& item);
bool isEventCompleted(const UnifiedCalendarEvent& item);
// The index of the slot now lies strictly inside, -1 for none.
int currentSlotIndex(const std::vector<TimeSlot>& slots, const core::DateTime& now);
}  // namespace calendar_day_view

}  // namespace velm::app
