/*
 * Loads calendar items for the months around the focused day and turns them into the variant maps
 * that the month grid, the day's slots and the details view draw. User actions change the filter,
 * mode, format or day; where other items may be needed they start a load, whose result replaces
 * events_ and its date index together, and changed() tells the view to read again. Opening an item
 * hands a copy of it to a details object with its own name lookups and downloads. Coroutines check
 * a guard after each wait before they touch members, since the object may be gone by then.
 */
#include "velm_rodavuz/screens/calendar/calendar_screen.h"

#include "core/async.h"
#include "velm_rodavuz/school/calendar_attachment_service.h"
#include "velm_rodavuz/school/calendar_sync_manager.h"
#include "velm_rodavuz/school/enrollment_name_service.h"
#include "velm_rodavuz/school/school_records.h"
#include "velm_rodavuz/school/student_note_attachment_service.h"
#include "velm_rodavuz/school/student_providers.h"
#include "velm_rodavuz/screens/home/people_sections.h"
#include "velm_rodavuz/screens/home/screen_registry.h"
#include "velm_rodavuz/services/calendar_service.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/logger.h"

#include <QColor>
#include <QDesktopServices>
#include <QFileInfo>
#include <QLocale>
#include <QUrl>

#include <algorithm>

namespace velm::app {

namespace {

const QUrl kCalendarView(QStringLiteral("qrc:/velm/qml/calendar/CalendarScreen.qml"));
const QString kLoadFailed = QStringLiteral("Failed to load calendar events. Please try again.");
// The calendar's limits: selectDay() ignores days outside them, changePage() clamps to them, and
// gridDays() marks cells beyond them as out of range.
const QDate kFirstGridDay(2020, 1, 1);
const QDate kLastGridDay(2030, 12, 31);

QDate itemDate(const core::DateTime& t) { return QDate(t.year(), t.month(), t.day()); }
QDate localToday() { return itemDate(core::DateTime::now()); }

// Gives "#AARRGGBB", or an empty string when the item has no colour.
QString argbName(const std::optional<quint32>& argb) {
    return argb ? QColor::fromRgba(*argb).name(QColor::HexArgb) : QString();
}

QString itemIconName(CalendarItemIcon icon) {
    switch (icon) {
    case CalendarItemIcon::calendarDay: return QStringLiteral("calendar");
    case CalendarItemIcon::repeat: return QStringLiteral("repeat");
    case CalendarItemIcon::time: return QStringLiteral("time");
    }
    return {};
}

QString slotClock(const core::DateTime& t) {
    return QStringLiteral("%1:%2").arg(t.hour(), 2, 10, QLatin1Char('0')).arg(t.minute(), 2, 10, QLatin1Char('0'));
}

QString longDate(const QDate& d) { return QLocale().toString(d, QStringLiteral("dddd, MMMM d, yyyy")); }

}  // namespace

// Bundles what the screen needs from outside as callables, so the screen itself names no concrete
// service for them. Both name lookups share ownership of the name service, which therefore lives
// as long as a copy of the bundle does.
CalendarScreenServices schoolCalendarServices(std::shared_ptr<EnrollmentNameService> names) {
    CalendarScreenServices services;
    services.load = [](core::DateTime start, core::DateTime end,
                       EventFilter filter) -> QCoro::Task<std::vector<UnifiedCalendarEvent>> {
        co_return CalendarService().getUnifiedEvents(start, end, filter);
    };
    services.sync = []() -> QCoro::Task<> { co_await CalendarSyncManager::instance().triggerSync(); };
    services.studentNames = [names]() { return names->getStudentNameMap(); };
    services.groupNames = [names]() { return names->getGroupNameMap(); };
    // The attachment comes by value and the service is a local, so both live in the coroutine's
    // frame for the whole download.
    services.downloadAttachment = [](TaskAttachment attachment) -> QCoro::Task<QString> {
        const CalendarAttachmentService service;
        co_return co_await service.downloadAttachment(attachment);
    };
    services.openFile = [](const QString& path) { return QDesktopServices::openUrl(QUrl::fromLocalFile(path)); };
    return services;
}

// Starts no load; start() does that. The snack bar host is kept by reference and must outlive the
// screen, while dialogs may be null.
CalendarScreen::CalendarScreen(CalendarScreenServices services, SnackBarHost& snackBars, DialogService* dialogs,
                               QObject* parent)
    : QObject(parent), services_(std::move(services)), snackBars_(snackBars), dialogs_(dialogs) {
    focusedDay_ = selectedDay_ = localToday();
}

// Closes the guards, so that a coroutine still waiting ends without touching this object.
CalendarScreen::~CalendarScreen() { screen_.close(); }

void CalendarScreen::start() { reload(); }

void CalendarScreen::reload() { core::start(loadEvents(false), QStringLiteral("calendar load")); }

// From the first day of the month before to the last day of the month after, both at local
// midnight: 15 March 2024 gives 1 February to 30 April. Months are added to the first of the
// month, because addMonths() shortens a day that the target month lacks.
std::pair<core::DateTime, core::DateTime> CalendarScreen::rangeAround(const QDate& focused) {
    const QDate first = QDate(focused.year(), focused.month(), 1).addMonths(-1);
    const QDate nextMonth = QDate(focused.year(), focused.month(), 1).addMonths(1);
    const QDate last(nextMonth.year(), nextMonth.month(), nextMonth.daysInMonth());
    return {core::DateTime::local(first.year(), first.month(), first.day()),
            core::DateTime::local(last.year(), last.month(), last.day())};
}

// The one way items reach the screen. A sync, when asked for, runs first; if it fails that is only
// logged, and the load goes on with what the load service can give.
QCoro::Task<> CalendarScreen::loadEvents(bool triggerSync) {
    auto guard = screen_.guard();
    // Only the newest load shows: an older one that ends later must not replace its items.
    const int generation = ++loadGeneration_;
    loading_ = true;
    error_.reset();
    Q_EMIT changed();
    if (triggerSync) {
        syncing_ = true;
        Q_EMIT changed();
        // Copied into the coroutine's frame, as the load callable is below: the screen and its
        // services_ may be destroyed during the wait.
        auto sync = services_.sync;
        try {
            co_await sync();
        } catch (...) {
            Logger::error(QStringLiteral("❌ Error syncing calendar events: ") + core::currentExceptionText());
        }
        if (!guard.alive()) co_return;
        // Cleared before the generation check: a newer load without a sync would not clear it, and
        // the flag would stay up if this call left first.
        syncing_ = false;
        Q_EMIT changed();
        if (generation != loadGeneration_) co_return;
    }
    // Read only after the sync, since selectDay() can move the focused day without starting a load
    // of its own.
    const std::pair<core::DateTime, core::DateTime> range = rangeAround(focusedDay_);
    const core::DateTime start = range.first;
    const core::DateTime end = range.second;
    auto load = services_.load;
    std::vector<UnifiedCalendarEvent> items;
    std::optional<QString> failure;
    try {
        items = co_await load(start, end, filter_);
    } catch (...) {
        failure = core::currentExceptionText();
    }
    // An outdated load drops its result or its failure silently and leaves loading_ up; the newest
    // one takes it down.
    if (!guard.alive() || generation != loadGeneration_) co_return;
    if (failure) {
        Logger::error(QStringLiteral("❌ Error loading calendar events: ") + *failure);
        // The items of the last good load stay in place, so bodyState() shows this error only when
        // there are none.
        error_ = kLoadFailed;
    } else {
        events_ = std::move(items);
        // The index holds positions in events_, so the two must change together. An item is filed
        // under the date it starts on and no other, and each date keeps the order of the load.
        eventsByDate_.clear();
        for (size_t i = 0; i < events_.size(); ++i) eventsByDate_[itemDate(events_[i].startTime)].push_back(i);
        // Slots depend on the day and not on the items, so those already built are kept.
        if (viewMode_ == ViewMode::day && timeSlots_.empty()) rebuildSlots();
    }
    loading_ = false;
    Q_EMIT changed();
}

// Reloads without a sync, so one finished sync does not set off another from here. If the signal
// comes while loadEvents(true) still waits for its own sync, this reload raises the generation and
// the waiting call ends without loading a second time.
void CalendarScreen::onSyncComplete() {
    Logger::info(QStringLiteral("📅 Periodic sync completed - reloading calendar events"));
    reload();
}

// The pointers lead into events_ and are valid only until the next load replaces it, so callers
// use them at once and keep none.
std::vector<const UnifiedCalendarEvent*> CalendarScreen::eventsForDay(const QDate& day) const {
    std::vector<const UnifiedCalendarEvent*> out;
    auto it = eventsByDate_.find(day);
    if (it != eventsByDate_.end())
        for (size_t i : it->second) out.push_back(&events_[i]);
    return out;
}

QString CalendarScreen::title() const { return viewMode_ == ViewMode::day ? longDate(selectedDay_) : QStringLiteral("Calendar"); }

QString CalendarScreen::viewModeName() const {
    switch (viewMode_) {
    case ViewMode::month: return QStringLiteral("month");
    case ViewMode::week: return QStringLiteral("week");
    case ViewMode::day: return QStringLiteral("day");
    }
    return {};
}

// Names the style a tap switches to, not the one shown.
QString CalendarScreen::styleTooltip() const {
    return style_ == MonthViewStyle::pills ? QStringLiteral("Switch to dots view") : QStringLiteral("Switch to pills view");
}

QString CalendarScreen::formatLabel() const {
    switch (format_) {
    case Format::month: return QStringLiteral("Month");
    case Format::twoWeeks: return QStringLiteral("2 weeks");
    case Format::week: return QStringLiteral("Week");
    }
    return {};
}

// Items already loaded win over both other states: a reload or a failed load leaves them on
// screen. A load that succeeds with no items gives "content" too.
QString CalendarScreen::bodyState() const {
    if (loading_ && events_.empty()) return QStringLiteral("loading");
    if (error_ && events_.empty()) return QStringLiteral("error");
    return QStringLiteral("content");
}

QString CalendarScreen::monthTitle() const { return QLocale().toString(focusedDay_, QStringLiteral("MMMM yyyy")); }

QString CalendarScreen::selectedWeekday() const { return QLocale().toString(selectedDay_, QStringLiteral("ddd")); }

bool CalendarScreen::selectedIsToday() const { return selectedDay_ == localToday(); }

// The common part of an item's map for the day list, the all-day row and the slot blocks. The
// calendar flag covers both the type and the presence of the source, and the && chains rely on it
// to reach calendarSource only when it is set.
QVariantMap CalendarScreen::itemMap(const UnifiedCalendarEvent& item) const {
    const bool calendar = item.type == UnifiedEventType::calendarEvent && item.calendarSource;
    return {{"id", item.id},
            {"title", item.title},
            {"subtitle", item.isAllDay ? QStringLiteral("All Day") : item.formattedTimeRange()},
            {"description", item.description.value_or(QString())},
            {"color", argbName(item.color)},
            {"icon", itemIconName(item.icon)},
            {"allDay", item.isAllDay},
            {"isCalendar", calendar},
            {"completed", calendar && item.calendarSource->isCompleted()},
            {"cancelled", calendar && item.calendarSource->isCancelled()},
            {"recurring", calendar && item.calendarSource->isRecurring()}};
}

QVariantList CalendarScreen::gridDays() const {
    QDate first, last;
    if (format_ == Format::month) {
        const QDate start(focusedDay_.year(), focusedDay_.month(), 1);
        // Qt counts Monday as 1 and Sunday as 7, so the grid is filled up to whole weeks. March
        // 2024 starts on a Friday: 1 - 5 goes back four days to 26 February, and as the 31st is a
        // Sunday nothing is added, which makes 35 cells.
        first = start.addDays(1 - start.dayOfWeek());
        const QDate end(focusedDay_.year(), focusedDay_.month(), focusedDay_.daysInMonth());
        last = end.addDays(7 - end.dayOfWeek());
    } else {
        // The shorter formats start on the Monday of the focused week: Wednesday 13 March 2024
        // gives 11 to 17 March for a week and 11 to 24 March for two.
        first = focusedDay_.addDays(1 - focusedDay_.dayOfWeek());
        last = first.addDays(format_ == Format::week ? 6 : 13);
    }
    const QDate now = localToday();
    QVariantList cells;
    for (QDate d = first; d <= last; d = d.addDays(1)) {
        const auto items = eventsForDay(d);
        QVariantList pills;
        for (size_t i = 0; i < items.size() && i < size_t(kMaxPills); ++i)
            pills << QVariantMap{{"title", items[i]->title}, {"color", argbName(items[i]->color)}};
        // Signed on purpose: with fewer items than pills it goes below zero, where an unsigned
        // difference would wrap to a huge count. Two items over the limit give "+2 more", with
        // pills and dots both stopping at kMaxPills.
        const int extra = int(items.size()) - kMaxPills;
        cells << QVariantMap{{"date", d},
                             {"day", d.day()},
                             {"inMonth", d.month() == focusedDay_.month()},
                             {"inRange", d >= kFirstGridDay && d <= kLastGridDay},
                             {"isToday", d == now},
                             {"isSelected", d == selectedDay_},
                             {"pills", pills},
                             {"more", extra > 0 ? QStringLiteral("+%1 more").arg(extra) : QString()},
                             {"dots", std::min<int>(int(items.size()), kMaxPills)}};
    }
    return cells;
}

QVariantList CalendarScreen::selectedItems() const {
    QVariantList out;
    for (const auto* item : eventsForDay(selectedDay_)) out << itemMap(*item);
    return out;
}

QString CalendarScreen::dayTitle() const { return longDate(selectedDay_); }

QString CalendarScreen::slotCountText() const { return QStringLiteral("%1 time slots").arg(timeSlots_.size()); }

// These items have no place in the slots, as eventsForSlot() leaves them out.
QVariantList CalendarScreen::allDayItems() const {
    QVariantList out;
    for (const auto* item : eventsForDay(selectedDay_))
        if (item->isAllDay) out << itemMap(*item);
    return out;
}

// Offers every loaded item to each slot instead of only those filed under the selected day, so an
// item that began the evening before still shows its continuation after midnight. The time is read
// once, so that all rows are judged by the same moment.
QVariantList CalendarScreen::slotRows() const {
    const core::DateTime now = core::DateTime::now();
    const bool isToday = selectedIsToday();
    QVariantList rows;
    for (const TimeSlot& slot : timeSlots_) {
        QVariantList blocks;
        for (const DayBlock& b : calendar_day_view::blocksForSlot(slot, calendar_day_view::eventsForSlot(events_, slot))) {
            QVariantMap block = itemMap(*b.item);
            const auto priority = b.item->calendarSource ? b.item->calendarSource->priority() : std::nullopt;
            QString bar = argbName(b.item->color);
            // A high or medium priority overrides the item's colour on the bar; another priority,
            // or none, keeps it.
            if (priority == QLatin1String("high")) bar = QStringLiteral("#fff44336");
            else if (priority == QLatin1String("medium")) bar = QStringLiteral("#ffff9800");
            block.insert("barColor", bar);
            block.insert("top", b.top);
            block.insert("height", b.height);
            block.insert("leftFraction", b.leftFraction);
            block.insert("widthFraction", b.widthFraction);
            block.insert("showContent", b.startsHere);
            block.insert("topBorder", b.startsHere);
            block.insert("bottomBorder", b.endsHere);
            // A minute is 80 / 30 pixels, about 2.7. A block of 16 minutes is 42.7 high and gets
            // size 13, one of 15 minutes is exactly 40 and gets 11, and one of 7 minutes is 18.7
            // and gets 9. The duration needs at least 12 minutes (32 pixels) and the status at
            // least 8 (21.3).
            block.insert("fontSize", b.height > 40 ? 13 : b.height > 20 ? 11 : 9);
            block.insert("showDuration", b.height > 30);
            block.insert("showStatus", b.height > 20 && block.value("isCalendar").toBool());
            block.insert("durationText", QStringLiteral("%1 min").arg(calendar_day_view::eventDurationMinutes(*b.item)));
            blocks << block;
        }
        rows << QVariantMap{{"label", slotClock(slot.start)},
                            {"quarter", slotClock(slot.start.addSeconds(15 * 60))},
                            {"current", isToday && now.isAfter(slot.start) && now.isBefore(slot.end)},
                            {"blocks", blocks}};
    }
    return rows;
}

QObject* CalendarScreen::detailsObject() const { return details_; }

// The index is checked before the cast, so that no value outside the three choices becomes an
// EventFilter. The first changed() shows the new choice at once, while the old items stay until
// the load ends.
void CalendarScreen::setFilter(int index) {
    if (index < 0 || index > 2) return;
    filter_ = EventFilter(index);
    Q_EMIT changed();
    reload();
}

void CalendarScreen::setViewMode(const QString& mode) {
    if (mode == QLatin1String("day")) {
        viewMode_ = ViewMode::day;
        focusedDay_ = selectedDay_;
        // The slots must exist before changed(), because the view reads them then, and before the
        // scroll, which looks for the current time in them.
        rebuildSlots();
        Q_EMIT changed();
        scrollToCurrentTime();
        return;
    }
    if (mode == QLatin1String("month")) {
        viewMode_ = ViewMode::month;
        format_ = Format::month;
    } else if (mode == QLatin1String("week")) {
        viewMode_ = ViewMode::week;
        format_ = Format::week;
    } else {
        // An unknown mode changes nothing and signals nothing.
        return;
    }
    Q_EMIT changed();
}

void CalendarScreen::toggleMonthStyle() {
    style_ = style_ == MonthViewStyle::pills ? MonthViewStyle::dots : MonthViewStyle::pills;
    Q_EMIT changed();
}

// Goes from month to two weeks to one week and back to month. Both shorter formats count as week
// mode, whereas setViewMode("week") picks the single week.
void CalendarScreen::cycleFormat() {
    format_ = format_ == Format::month ? Format::twoWeeks : format_ == Format::twoWeeks ? Format::week : Format::month;
    viewMode_ = format_ == Format::month ? ViewMode::month : ViewMode::week;
    Q_EMIT changed();
}

void CalendarScreen::selectDay(const QDate& day) {
    if (!day.isValid() || day < kFirstGridDay || day > kLastGridDay) return;
    const bool otherPage = day.month() != focusedDay_.month() || day.year() != focusedDay_.year();
    selectedDay_ = day;
    // Tapping 1 April in the March grid turns the page to April and loads around it. In the
    // shorter formats only the focus moves, with no load, but the grid follows it: in the two
    // weeks from 11 March, tapping 20 March makes the grid start on 18 March.
    if (otherPage && format_ == Format::month) {
        changePage(day);
        return;
    }
    focusedDay_ = day;
    Q_EMIT changed();
}

// Moves the focus but not the selected day. Going back a month from 15 January 2020 gives 15
// December 2019, which is clamped to 1 January 2020.
void CalendarScreen::changePage(const QDate& focused) {
    focusedDay_ = std::clamp(focused, kFirstGridDay, kLastGridDay);
    Q_EMIT changed();
    reload();
}

// A step is as long as the format shown, a month, 7 days or 14 days; nextPage() mirrors it.
void CalendarScreen::previousPage() {
    changePage(format_ == Format::month ? focusedDay_.addMonths(-1)
                                        : focusedDay_.addDays(format_ == Format::week ? -7 : -14));
}

void CalendarScreen::nextPage() {
    changePage(format_ == Format::month ? focusedDay_.addMonths(1)
                                        : focusedDay_.addDays(format_ == Format::week ? 7 : 14));
}

void CalendarScreen::retry() { reload(); }

void CalendarScreen::syncAndRefresh() { core::start(loadEvents(true), QStringLiteral("calendar sync")); }

void CalendarScreen::refresh() { core::start(pullToRefresh(), QStringLiteral("calendar refresh")); }

QCoro::Task<> CalendarScreen::pullToRefresh() {
    // A second pull during a refresh is ignored.
    if (refreshing_) co_return;
    auto guard = screen_.guard();
    refreshing_ = true;
    Q_EMIT changed();
    // loadEvents() catches what the sync and the load throw and also returns when a newer load
    // overtakes it, so the flag below comes down in those cases as well.
    co_await loadEvents(true);
    if (!guard.alive()) co_return;
    refreshing_ = false;
    Q_EMIT changed();
}

void CalendarScreen::rebuildSlots() { timeSlots_ = calendar_day_view::generateTimeSlots(selectedDay_); }

// Does nothing for a day other than today, or when the time falls in no slot. The index is stored
// before the signal, so that whoever handles it can read it.
void CalendarScreen::scrollToCurrentTime() {
    if (!selectedIsToday()) return;
    const int index = calendar_day_view::currentSlotIndex(timeSlots_, core::DateTime::now());
    if (index < 0) return;
    scrollSlot_ = index;
    Q_EMIT scrollRequested();
}

// Moves the selected and the focused day together, back for a negative count. The empty or old
// slots are replaced at once, while the items of the new range follow when the reload ends.
void CalendarScreen::navigateDay(int days) {
    selectedDay_ = focusedDay_ = selectedDay_.addDays(days);
    rebuildSlots();
    Q_EMIT changed();
    scrollToCurrentTime();
    reload();
}

void CalendarScreen::goToToday() {
    selectedDay_ = focusedDay_ = localToday();
    rebuildSlots();
    Q_EMIT changed();
    scrollToCurrentTime();
    reload();
}

// Looks the item up first, so an unknown id leaves the details now open as they are. The new
// object gets its own copy of the item, which a later reload of events_ cannot pull away from
// under it.
void CalendarScreen::openItem(const QString& id) {
    auto it = std::find_if(events_.begin(), events_.end(), [&id](const UnifiedCalendarEvent& e) { return e.id == id; });
    if (it == events_.end()) return;
    closeDetails();
    details_ = new CalendarEventDetails(*it, services_, snackBars_, dialogs_, this);
    details_->start();
    Q_EMIT detailsChanged();
}

void CalendarScreen::closeDetails() {
    if (!details_) return;
    // Deleted later from the event loop, since the call may come out of one of the object's own
    // handlers. The pointer is cleared right away, so the view lets go of it and a second call
    // does nothing.
    details_->deleteLater();
    details_ = nullptr;
    Q_EMIT detailsChanged();
}

CalendarEventDetails::CalendarEventDetails(UnifiedCalendarEvent item, CalendarScreenServices services,
                                           SnackBarHost& snackBars, DialogService* dialogs, QObject* parent)
    : QObject(parent), item_(std::move(item)), services_(std::move(services)), snackBars_(snackBars), dialogs_(dialogs) {}

// A download still running goes on and closes its progress dialog, but shows no message
// afterwards.
CalendarEventDetails::~CalendarEventDetails() { screen_.close(); }

void CalendarEventDetails::start() {
    // Only attendance items carry student and group ids that need names.
    if (item_.attendanceSource) core::start(loadNames(), QStringLiteral("calendar names"));
}

// Looks up students, then groups, and signals after each, so the first names show without waiting
// for the second lookup. Either callable may be unset; both are copied before the first wait.
QCoro::Task<> CalendarEventDetails::loadNames() {
    auto guard = screen_.guard();
    auto students = services_.studentNames;
    auto groups = services_.groupNames;
    if (students) {
        auto names = co_await students();
        if (!guard.alive()) co_return;
        studentNames_ = std::move(names);
        Q_EMIT changed();
    }
    if (groups) {
        auto names = co_await groups();
        if (!guard.alive()) co_return;
        groupNames_ = std::move(names);
        Q_EMIT changed();
    }
}

QString CalendarEventDetails::icon() const { return itemIconName(item_.icon); }
QString CalendarEventDetails::color() const { return argbName(item_.color); }

// Shows the bare ids until the names have arrived. After that an id missing from the map stays
// recognizable: with only a1 known, a1 and b2 give the name of a1 followed by "Unknown Student
// (b2)".
QString CalendarEventDetails::namesOf(const QStringList& ids, const std::optional<QHash<QString, QString>>& names,
                                      const QString& unknown) const {
    if (!names) return ids.join(QStringLiteral(", "));
    QStringList out;
    for (const QString& id : ids) out << names->value(id, unknown + QStringLiteral(" (") + id + QStringLiteral(")"));
    return out.join(QStringLiteral(", "));
}

// Builds the list in the order it is shown. Date and time are always there; other sections appear
// only when the item has something for them.
QVariantList CalendarEventDetails::sections() const {
    QVariantList out;
    auto add = [&out](const QString& heading, const QString& text) { out << QVariantMap{{"heading", heading}, {"text", text}}; };
    if (item_.description && !item_.description->isEmpty()) add(QStringLiteral("Description"), *item_.description);
    add(QStringLiteral("Date & Time"), item_.isAllDay ? QStringLiteral("All Day") : item_.formattedTimeRange());
    // The chips stand where their section gives them: a calendar item's after its duration,
    // an attendance item's after its capacity.
    auto addChips = [&out, this] {
        const QVariantList row = chips();
        if (!row.isEmpty()) out << QVariantMap{{"heading", QString()}, {"text", QString()}, {"chips", row}};
    };
    if (const auto& c = item_.calendarSource) {
        if (const auto category = c->category()) add(QStringLiteral("Category"), *category);
        if (const auto priority = c->priority()) add(QStringLiteral("Priority"), *priority);
        if (const auto minutes = c->durationMinutes()) add(QStringLiteral("Duration"), QString::number(*minutes) + QStringLiteral(" minutes"));
        addChips();
    }
    if (const auto& a = item_.attendanceSource) {
        const QString location = a->displayLocation();
        // displayLocation() gives this text in place of a missing location, so the comparison must
        // match it exactly to leave the section out.
        if (location != QLatin1String("No location specified")) add(QStringLiteral("Location"), location);
        if (a->capacity)
            add(QStringLiteral("Capacity"),
                QString::number(*a->capacity) + (*a->capacity == 1 ? QStringLiteral(" person") : QStringLiteral(" people")));
        addChips();
        if (!a->studentExternalIds.isEmpty())
            add(QStringLiteral("Students"), namesOf(a->studentExternalIds, studentNames_, QStringLiteral("Unknown Student")));
        if (!a->groupIds.isEmpty())
            add(QStringLiteral("Groups"), namesOf(a->groupIds, groupNames_, QStringLiteral("Unknown Group")));
        if (a->eventType != QLatin1String("one_time")) add(QStringLiteral("Event Type"), a->eventType);
    }
    return out;
}

QVariantList CalendarEventDetails::chips() const {
    QVariantList out;
    auto chip = [&out](const char* text, const char* tone) { out << QVariantMap{{"text", text}, {"tone", tone}}; };
    if (const auto& c = item_.calendarSource) {
        if (c->isCompleted()) chip("Completed", "green");
        if (c->isCancelled()) chip("Cancelled", "red");
        if (c->isRecurring()) chip("Recurring", "blue");
    }
    if (const auto& a = item_.attendanceSource) {
        if (a->requiresCheckout) chip("Requires Checkout", "orange");
        if (a->isOpenTime) chip("Open Time", "blue");
    }
    return out;
}

bool CalendarEventDetails::hasAttachments() const { return item_.calendarSource && item_.calendarSource->hasAttachments(); }

QString CalendarEventDetails::attachmentsHeading() const {
    if (!item_.calendarSource) return {};
    return QStringLiteral("Attachments (%1)").arg(item_.calendarSource->attachmentCount());
}

QVariantList CalendarEventDetails::attachmentList() const {
    QVariantList out;
    if (!hasAttachments()) return out;
    const auto attachments = item_.calendarSource->attachments();
    if (!attachments) return out;
    for (const TaskAttachment& a : *attachments) {
        // The first match decides, so a PDF is named as such even if it would also pass as a
        // document.
        const char* kind = a.isPdf() ? "pdf" : a.isImage() ? "image" : a.isDocument() ? "document" : "file";
        out << QVariantMap{{"name", a.name}, {"size", a.formattedFileSize()}, {"kind", kind}};
    }
    return out;
}

// The index is the row's place in attachmentList(), which walks the same attachments in the same
// order. The chosen one is passed on by value, because the local list is gone once this returns.
void CalendarEventDetails::downloadAttachment(int index) {
    if (!item_.calendarSource) return;
    const auto attachments = item_.calendarSource->attachments();
    if (!attachments || index < 0 || index >= int(attachments->size())) return;
    core::start(downloadAndOpenAttachment((*attachments)[size_t(index)]), QStringLiteral("calendar attachment"));
}

QCoro::Task<> CalendarEventDetails::downloadAndOpenAttachment(TaskAttachment attachment) {
    auto guard = screen_.guard();
    // Copied before the wait: the details may be gone when it ends.
    const QPointer<DialogService> dialogs = dialogs_;
    std::optional<int> progress;
    if (dialogs) {
        DialogRequest request;
        // The user cannot close this dialog, so it has to be closed below whatever the download
        // brings.
        request.dismissible = false;
        progress = dialogs->showProgress(std::move(request));
    }
    auto download = services_.downloadAttachment;
    QString path;
    std::optional<QString> failure;
    try {
        path = co_await download(attachment);
    } catch (...) {
        failure = core::currentExceptionText();
    }
    // Comes before the failure and guard checks, so that no early return leaves the dialog open,
    // even when the details are already closed.
    if (progress && dialogs) dialogs->closeProgress(*progress);
    if (failure) {
        Logger::error(QStringLiteral("❌ Error downloading and opening attachment: ") + *failure);
        // The failure is logged in any case, but snackBars_ is a member and may be reached only
        // while this object lives.
        if (guard.alive())
            snackBars_.show(QStringLiteral("Failed to download attachment: ") + *failure, SnackBarHost::kDefaultDurationMs,
                            SnackTone::Error);
        co_return;
    }
    // With the details closed during the download, the file is neither opened nor announced.
    if (!guard.alive()) co_return;
    // A program or a script is only saved: handing it to the desktop could run it.
    if (StudentNoteAttachmentService::isLaunchable(path)) {
        Logger::warning(QStringLiteral("📎 Not opening a file that runs: ") + QFileInfo(path).fileName());
        snackBars_.show(QStringLiteral("File saved to Downloads/") + QFileInfo(path).fileName(),
                        SnackBarHost::kDefaultDurationMs, SnackTone::Success);
        co_return;
    }
    auto open = services_.openFile;
    if (open(path)) co_return;
    // Reached only when the desktop did not open the file. The action holds copies of the callable
    // and the path and nothing of this object, as it may be tapped after the details are gone; a
    // second failure is only logged.
    snackBars_.showWithAction(
        QStringLiteral("File saved to Downloads/") + QFileInfo(path).fileName(), QStringLiteral("Open"),
        [open, path]() {
            if (!open(path)) Logger::warning(QStringLiteral("Failed to open file: no application opened ") + QFileInfo(path).fileName());
        },
        SnackTone::Success);
}

// Registers how the calendar screen is made; nothing is built until the registry calls the
// factory, and the snack bar host and dialogs are asked for only then. The factory keeps a pointer
// to the scope, which must therefore outlive the registration.
void defineCalendarSection(core::ProviderScope& scope, const PeopleSectionsHost& host) {
    auto snackBars = host.snackBars;
    auto dialogs = host.dialogs;
    core::ProviderScope* names = &scope;
    ScreenRegistry::define(QStringLiteral("CalendarScreen"), [snackBars, dialogs, names](const ScreenRequest&, QObject* parent) {
        // The students' screens' name cache: their refresh reaches the calendar's names too.
        auto* model = new CalendarScreen(schoolCalendarServices(names->read(enrollmentNameServiceProvider)), snackBars(),
                                         &dialogs(), parent);
        // The model is the receiver, so Qt drops the connection when it is destroyed. Connecting
        // before start() means a sync that ends during the first load is not missed.
        QObject::connect(&CalendarSyncManager::instance(), &CalendarSyncManager::onSyncComplete, model,
                         &CalendarScreen::onSyncComplete);
        model->start();
        return ScreenInstance{kCalendarView, model};
    });
}

}  // namespace velm::app
