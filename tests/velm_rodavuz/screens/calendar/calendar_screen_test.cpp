// The school calendar's view-model over scripted loads: the newest load wins, the range
// follows the focused day, errors show only without items, the grid's pills, the day
// view's slots and blocks, times stored with a zone, the day view's pull-to-refresh, and
// the details with their attachments.
#include "core/completer.h"
#include "velm_rodavuz/school/recurrence_expander.h"
#include "velm_rodavuz/school/school_records.h"
#include "velm_rodavuz/screens/calendar/calendar_screen.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "tests/support/event_wait.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_rodavuz/support/themed_screen_view.h"
#include "velm_rodavuz/theme/app_theme.h"

#include <QFile>
#include <QJsonArray>

#include <gtest/gtest.h>

#include <deque>

using namespace velm;
using namespace velm::app;

namespace {

using Items = std::vector<UnifiedCalendarEvent>;

// Text without a zone comes out as local wall time, so the time zone must be set before this is
// called. The result of tryParse is dereferenced unchecked: pass only text it can read.
core::DateTime at(const char* text) { return *core::DateTime::tryParse(QString::fromLatin1(text)); }

// The id doubles as the title, so tests can name items by what the screen lists. With a null end
// the event gets no end date at all; metadata carries extras such as duration_minutes or the
// attachments.
UnifiedCalendarEvent calendarItem(const QString& id, const char* start, const char* end = nullptr,
                                  QJsonObject metadata = {}) {
    CalendarEvent e;
    e.id = e.externalEventId = id;
    e.title = id;
    e.eventDate = at(start);
    if (end) e.eventEndDate = at(end);
    e.eventType = QStringLiteral("task");
    e.metadata = metadata;
    return UnifiedCalendarEvent::fromCalendarEvent(e);
}

// Goes through two stages: a series, then one occurrence that points back to it by sourceEvent.
// Capacity and the checkout flag are set on the series alone, so the details reach them through
// that pointer; the series is shared so that it lives on after this function returns.
UnifiedCalendarEvent attendanceItem(const QString& id, const char* start, const char* end, bool checkout = false) {
    auto series = std::make_shared<AttendanceEvent>();
    series->requiresCheckout = checkout;
    series->id = series->externalEventId = id;
    series->name = id;
    series->eventType = QStringLiteral("one_time");
    series->startTime = at(start);
    series->endTime = at(end);
    series->studentExternalIds = QStringList{"s1", "s2"};
    series->groupIds = QStringList{"g1"};
    series->capacity = 12;
    ExpandedEventOccurrence o;
    o.eventId = id;
    o.title = id;
    o.startTime = series->startTime;
    o.endTime = *series->endTime;
    o.studentExternalIds = series->studentExternalIds;
    o.groupIds = series->groupIds;
    o.sourceEvent = series;
    return UnifiedCalendarEvent::fromExpandedOccurrence(o);
}

// Each load waits until the test answers it, so loads can overlap.
struct ScriptedCalendar {
    // One request as the screen made it, with the completer that will answer it. Each entry gets a
    // new completer, so overlapping loads can be answered in any order.
    struct Load {
        core::DateTime start, end;
        EventFilter filter;
        std::shared_ptr<core::Completer<Items>> answer = std::make_shared<core::Completer<Items>>();
    };
    std::deque<Load> loads;
    // Null until the first sync starts, then the completer of the newest one; an older sync that
    // still waits can't be reached through it.
    std::shared_ptr<core::Completer<void>> syncDone;
    int syncs = 0;
    std::shared_ptr<core::Completer<QHash<QString, QString>>> students =
        std::make_shared<core::Completer<QHash<QString, QString>>>();
    // Empty until a test sets it, and calling it before that throws std::bad_function_call. It is
    // looked up at each download, so a test can swap the script while the screen is alive.
    std::function<QCoro::Task<QString>(TaskAttachment)> download;
    QStringList opened;
    bool opens = true;

    CalendarScreenServices services() {
        CalendarScreenServices s;
        s.load = [this](core::DateTime start, core::DateTime end, EventFilter filter) -> QCoro::Task<Items> {
            loads.push_back({start, end, filter});
            // The request is recorded before the wait, so a test can count it while it is
            // unanswered. The shared answer is copied into the coroutine's frame: after the wait
            // nothing is read through the lambda or the deque, which may have grown.
            auto answer = loads.back().answer;
            co_return co_await answer->wait();
        };
        s.sync = [this]() -> QCoro::Task<> {
            ++syncs;
            syncDone = std::make_shared<core::Completer<void>>();
            auto done = syncDone;
            co_await done->wait();
        };
        s.studentNames = [this]() -> QCoro::Task<QHash<QString, QString>> {
            auto names = students;
            co_return co_await names->wait();
        };
        s.groupNames = []() -> QCoro::Task<QHash<QString, QString>> { co_return QHash<QString, QString>{}; };
        s.downloadAttachment = [this](TaskAttachment a) { return download(a); };
        s.openFile = [this](const QString& path) {
            opened << path;
            return opens;
        };
        return s;
    }
};

// Each test gets a screen, not yet started, in Berlin time at 10:00 on Saturday 15 March 2025. The
// order of the members matters: the zone comes first because the constructor's body turns a local
// time into an instant, and the screen comes after the scripted calendar, the snack bars and the
// dialogs it works with.
class CalendarScreenTest : public ::testing::Test {
protected:
    CalendarScreenTest() {
        clock.clock.setNowMicros(core::DateTime::local(2025, 3, 15, 10, 0).microsecondsSinceEpoch());
        screen = std::make_unique<CalendarScreen>(calendar.services(), snacks, &dialogs);
    }
    ~CalendarScreenTest() override {
        // Loads still waiting end once the screen is gone, and change nothing.
        screen.reset();
        // A coroutine still suspended on its completer would otherwise never be resumed. syncDone
        // is null when the test ran no sync.
        for (auto& load : calendar.loads) load.answer->complete({});
        if (calendar.syncDone) calendar.syncDone->complete();
        calendar.students->complete({});
    }
    // Expectations read the screen on the next line, with no turn of the event loop between, so
    // they count on the waiting load going on inside complete(). at() throws for a load that was
    // never asked for.
    void answer(size_t index, Items items) { calendar.loads.at(index).answer->complete(std::move(items)); }
    QStringList selectedTitles() const {
        QStringList out;
        for (const auto& item : screen->selectedItems()) out << item.toMap().value("title").toString();
        return out;
    }

    test::ScopedTimeZone berlin{"Europe/Berlin"};
    test::FakeClockScope clock;
    SnackBarHost snacks;
    Navigator navigator;
    DialogService dialogs{navigator};
    ScriptedCalendar calendar;
    std::unique_ptr<CalendarScreen> screen;
};

// Starting asks for load 0, and changing the filter asks for load 1 while 0 still waits. Load 1
// brings swim, which is shown; load 0 then brings stale for the same day and is dropped without
// touching the loading state.
TEST_F(CalendarScreenTest, OnlyTheNewestOfTwoOverlappingLoadsApplies) {
    screen->start();
    EXPECT_EQ(screen->bodyState(), "loading");
    screen->setFilter(int(EventFilter::attendanceOnly));
    ASSERT_EQ(calendar.loads.size(), 2u);
    EXPECT_EQ(calendar.loads[1].filter, EventFilter::attendanceOnly);
    // The newer load answers first; the older one's late answer must not replace it.
    answer(1, {attendanceItem("swim", "2025-03-15T09:00:00", "2025-03-15T10:00:00")});
    EXPECT_FALSE(screen->loading());
    answer(0, {calendarItem("stale", "2025-03-15T09:00:00")});
    EXPECT_EQ(selectedTitles(), QStringList{"swim"});
    EXPECT_FALSE(screen->loading());

    // Also when the older one is a sync-and-load that outlasts a page change.
    screen->syncAndRefresh();
    EXPECT_TRUE(screen->syncing());
    screen->nextPage();
    answer(2, {});
    calendar.syncDone->complete();
    EXPECT_FALSE(screen->syncing());
    // Loads 0 and 1, and the page change's 2: the sync that ended late was overtaken, so it clears
    // the syncing state but asks for no load of its own.
    EXPECT_EQ(calendar.loads.size(), 3u);
}

// The range runs from the first day of the month before the focused one to the last day of the
// month after it: 15 March gives 1 February to 30 April.
TEST_F(CalendarScreenTest, TheRangeIsThreeMonthsAroundTheFocusedDay) {
    struct Case {
        QDate focused;
        core::DateTime start, end;
    };
    // January and December carry the range over a year's end in either direction. The two January
    // cases differ in February's last day, 28 in 2025 and 29 in the leap year 2024, and 31
    // December has no counterpart in November.
    const Case cases[] = {
        {{2025, 3, 15}, core::DateTime::local(2025, 2, 1), core::DateTime::local(2025, 4, 30)},
        {{2025, 1, 10}, core::DateTime::local(2024, 12, 1), core::DateTime::local(2025, 2, 28)},
        {{2024, 1, 10}, core::DateTime::local(2023, 12, 1), core::DateTime::local(2024, 2, 29)},
        {{2025, 12, 31}, core::DateTime::local(2025, 11, 1), core::DateTime::local(2026, 1, 31)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.focused.toString(Qt::ISODate).toStdString());
        const auto [start, end] = CalendarScreen::rangeAround(c.focused);
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(end, c.end);
    }
    // "Next day" reloads the range around the new day, even inside the loaded one.
    screen->start();
    answer(0, {});
    screen->setViewMode("day");
    screen->nextDay();
    ASSERT_EQ(calendar.loads.size(), 2u);
    EXPECT_EQ(screen->selectedDay(), QDate(2025, 3, 16));
}

TEST_F(CalendarScreenTest, AnErrorShowsOnlyWhileNoItemsAreShown) {
    screen->start();
    // The exception is thrown again where the load is awaited. Its own text stays off the screen,
    // which shows one general sentence instead.
    calendar.loads[0].answer->fail(std::make_exception_ptr(std::runtime_error("disk I/O error")));
    EXPECT_EQ(screen->bodyState(), "error");
    EXPECT_EQ(screen->error(), "Failed to load calendar events. Please try again.");
    screen->retry();
    EXPECT_EQ(screen->error(), "");
    answer(1, {calendarItem("trip", "2025-03-15T09:00:00")});
    EXPECT_EQ(screen->bodyState(), "content");
    screen->retry();
    // This load fails while trip from load 1 is still shown, so the items stay and the body
    // doesn't turn into an error page.
    calendar.loads[2].answer->fail(std::make_exception_ptr(std::runtime_error("disk I/O error")));
    EXPECT_EQ(screen->bodyState(), "content");
    EXPECT_EQ(selectedTitles(), QStringList{"trip"});
}

// Five items start on 15 March and a cell holds three pills, so the rest is 5 - 3 = 2. Cells are
// looked up by date, as the grid begins in the month before.
TEST_F(CalendarScreenTest, TheGridShowsThreePillsAndHowManyMore) {
    screen->start();
    Items items;
    for (const char* id : {"a", "b", "c", "d", "e"}) items.push_back(calendarItem(id, "2025-03-15T09:00:00"));
    // An item running Monday to Wednesday is listed under Monday only.
    items.push_back(calendarItem("long", "2025-03-17T09:00:00", "2025-03-19T12:00:00"));
    answer(0, items);
    QVariantMap saturday, tuesday;
    for (const auto& cell : screen->gridDays()) {
        const QVariantMap m = cell.toMap();
        if (m.value("date").toDate() == QDate(2025, 3, 15)) saturday = m;
        if (m.value("date").toDate() == QDate(2025, 3, 18)) tuesday = m;
    }
    EXPECT_EQ(saturday.value("pills").toList().size(), 3);
    EXPECT_EQ(saturday.value("more").toString(), "+2 more");
    EXPECT_TRUE(saturday.value("isToday").toBool());
    EXPECT_TRUE(tuesday.value("pills").toList().isEmpty());
    // 1 March 2025 is a Saturday and 31 March a Monday, so a grid of whole weeks from Monday needs
    // six rows of seven to hold the month.
    EXPECT_EQ(screen->gridDays().size(), 42);  // Monday 24 February to Sunday 6 April
    screen->selectDay(QDate(2025, 3, 18));
    EXPECT_TRUE(screen->selectedItems().isEmpty());
    screen->selectDay(QDate(2025, 3, 17));
    EXPECT_EQ(selectedTitles(), QStringList{"long"});
    // The style toggle only redraws; the periodic sync's completion reloads.
    screen->toggleMonthStyle();
    EXPECT_EQ(screen->monthStyleName(), "dots");
    EXPECT_EQ(screen->rowHeight(), 52);
    // Still the first load: the two day selections, both inside the loaded range, asked for
    // nothing either.
    EXPECT_EQ(calendar.loads.size(), 1u);
    screen->onSyncComplete();
    EXPECT_EQ(calendar.loads.size(), 2u);
}

// A slot is half an hour of time that really passes, so the count follows the day's length: 24
// hours give 48, the 23-hour day in March 46 and the 25-hour day in October 50.
TEST_F(CalendarScreenTest, DayViewSlotsFollowTheLocalDay) {
    struct Case {
        QDate day;
        size_t slots;
    };
    const Case cases[] = {
        {{2025, 3, 15}, 48},
        {{2025, 3, 30}, 46},   // clocks go forward at 02:00
        {{2025, 10, 26}, 50},  // and back at 03:00
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.day.toString(Qt::ISODate).toStdString());
        const auto slots = calendar_day_view::generateTimeSlots(c.day);
        ASSERT_EQ(slots.size(), c.slots);
        EXPECT_EQ(slots.front().start.hour(), 0);
        EXPECT_EQ(slots.back().start.hour() * 100 + slots.back().start.minute(), 2330);
    }
    screen->start();
    answer(0, {});
    screen->setViewMode("day");
    EXPECT_EQ(screen->slotCountText(), "48 time slots");
    const QVariantMap first = screen->slotRows().front().toMap();
    EXPECT_EQ(first.value("label").toString(), "00:00");
    EXPECT_EQ(first.value("quarter").toString(), "00:15");
    EXPECT_EQ(screen->title(), "Saturday, March 15, 2025");
    // Opening the day view on today scrolls to the current slot: 10:00 is on a boundary.
    EXPECT_EQ(screen->scrollSlot(), -1);
}

// Checks the layout twice, first with the free functions and then through the screen's rows. A
// slot is 80 high for 30 minutes, and on this day its index is the start in minutes divided by 30:
// 09:00 is 540 / 30 = 18, 09:30 is 19 and 14:00 is 28.
TEST_F(CalendarScreenTest, DayViewBlocksShareAndSpanTheirSlots) {
    const Items items{
        calendarItem("hour", "2025-03-15T09:00:00", "2025-03-15T10:00:00"),
        calendarItem("pair", "2025-03-15T09:00:00", "2025-03-15T09:30:00"),
        calendarItem("late", "2025-03-15T09:10:00", "2025-03-15T09:20:00"),
        calendarItem("open", "2025-03-15T14:00:00", nullptr, {{"duration_minutes", 90}}),
        attendanceItem("care", "2025-03-15T08:00:00", "2025-03-15T12:00:00"),
        calendarItem("allday", "2025-03-15T00:00:00"),
    };
    const auto slots = calendar_day_view::generateTimeSlots(QDate(2025, 3, 15));
    // Picks the items that belong to the slot, lays them out and keys the blocks by title.
    // operator[] adds an empty block for a missing title, so the size has to be checked before the
    // first lookup.
    auto blocks = [&](int index) {
        std::map<QString, DayBlock> out;
        for (const auto& b : calendar_day_view::blocksForSlot(slots[index], calendar_day_view::eventsForSlot(items, slots[index])))
            out[b.item->title] = b;
        return out;
    };
    auto nine = blocks(18);
    ASSERT_EQ(nine.size(), 4u);  // hour, pair, late, care; never the all-day item
    EXPECT_TRUE(nine["hour"].startsHere);
    EXPECT_DOUBLE_EQ(nine["hour"].height, 80);
    // hour and pair both start at 09:00 and split the width in halves, pair on the right. late
    // starts in the same slot at 09:10 and keeps the full width.
    EXPECT_DOUBLE_EQ(nine["hour"].widthFraction, 0.5);
    EXPECT_DOUBLE_EQ(nine["pair"].leftFraction, 0.5);
    EXPECT_DOUBLE_EQ(nine["late"].widthFraction, 1);
    // Ten minutes into a slot of thirty: 10 / 30 * 80 = 26.67.
    EXPECT_NEAR(nine["late"].top, 26.7, 0.05);
    // care runs from 08:00 to 12:00, so it fills this slot from top to bottom without starting in
    // it.
    EXPECT_FALSE(nine["care"].startsHere);
    EXPECT_DOUBLE_EQ(nine["care"].height, 80);
    auto half = blocks(19);
    ASSERT_TRUE(half.count("hour"));
    EXPECT_FALSE(half["hour"].startsHere);
    EXPECT_TRUE(half["hour"].endsHere);
    EXPECT_DOUBLE_EQ(half["hour"].height, 80);
    auto two = blocks(28);
    EXPECT_DOUBLE_EQ(two["open"].height, 80);
    EXPECT_FALSE(blocks(29).count("open"));  // the slot test assumes 30 minutes
    EXPECT_EQ(calendar_day_view::eventDurationMinutes(items[3]), 90);
    EXPECT_EQ(calendar_day_view::eventDurationMinutes(items[4]), 30);
    // A hostile duration is bounded before it becomes an end time.
    const Items huge{calendarItem("huge", "2025-03-15T14:00:00", nullptr, {{"duration_minutes", 9007199254740991.0}}),
                     calendarItem("back", "2025-03-15T14:00:00", nullptr, {{"duration_minutes", -9007199254740991.0}})};
    // The upper bound is 366 days in minutes, 366 * 24 * 60 = 527040; a negative duration becomes
    // 0.
    EXPECT_EQ(calendar_day_view::eventDurationMinutes(huge[0]), 366LL * 24 * 60);
    EXPECT_EQ(calendar_day_view::eventDurationMinutes(huge[1]), 0);
    EXPECT_NO_THROW(calendar_day_view::blocksForSlot(slots[28], calendar_day_view::eventsForSlot(huge, slots[28])));

    screen->start();
    answer(0, items);
    screen->setViewMode("day");
    ASSERT_EQ(screen->allDayItems().size(), 1);
    // Row 16 is 08:00, where care is alone because the other timed items start at 09:00 or later.
    const QVariantList care = screen->slotRows()[16].toMap().value("blocks").toList();
    ASSERT_EQ(care.size(), 1);
    EXPECT_EQ(care[0].toMap().value("durationText").toString(), "30 min");
}

TEST_F(CalendarScreenTest, DetailsNameTheStudentsOnceTheNamesArrive) {
    screen->start();
    answer(0, {attendanceItem("swim", "2025-03-15T09:00:00", "2025-03-15T10:00:00", true)});
    const QString id = screen->events().front().id;
    screen->openItem(id);
    ASSERT_NE(screen->details(), nullptr);
    // The chips stand right after the capacity, before the children.
    QStringList order;
    for (const auto& s : screen->details()->sections()) {
        const QVariantMap m = s.toMap();
        order << (m.contains("chips") ? "chips:" + m.value("chips").toList().value(0).toMap().value("text").toString()
                                      : m.value("heading").toString());
    }
    EXPECT_EQ(order, (QStringList{"Date & Time", "Capacity", "chips:Requires Checkout", "Students", "Groups"}));
    auto section = [this](const QString& heading) {
        for (const auto& s : screen->details()->sections())
            if (s.toMap().value("heading") == heading) return s.toMap().value("text").toString();
        return QStringLiteral("<none>");
    };
    EXPECT_EQ(section("Date & Time"), "09:00 - 10:00");
    EXPECT_EQ(section("Capacity"), "12 people");
    EXPECT_EQ(section("Students"), "s1, s2");
    EXPECT_EQ(section("Location"), "<none>");
    // Until now the plain ids were shown. The answer names s1 and leaves out s2, so s1 turns into
    // Mia and s2 into an unknown student with its id in brackets. The group names came as an empty
    // map, hence the unknown g1.
    calendar.students->complete({{"s1", "Mia"}});
    EXPECT_EQ(section("Students"), "Mia, Unknown Student (s2)");
    EXPECT_EQ(section("Groups"), "Unknown Group (g1)");
    screen->closeDetails();
    EXPECT_EQ(screen->details(), nullptr);
}

TEST_F(CalendarScreenTest, AttachmentsDownloadAndOpenOrSayWhereTheyAre) {
    QJsonObject metadata{{"attachments", QJsonArray{QJsonObject{{"name", "report.pdf"},
                                                                {"url", "https://x/storage/v1/object/task_attachments/e1/report.pdf"},
                                                                {"type", "application/pdf"},
                                                                {"size", 2048}}}}};
    screen->start();
    answer(0, {calendarItem("trip", "2025-03-15T09:00:00", nullptr, metadata)});
    screen->openItem("trip");
    CalendarEventDetails& details = *screen->details();
    EXPECT_EQ(details.attachmentsHeading(), "Attachments (1)");
    ASSERT_EQ(details.attachmentList().size(), 1);
    EXPECT_EQ(details.attachmentList()[0].toMap().value("kind").toString(), "pdf");
    EXPECT_EQ(details.attachmentList()[0].toMap().value("size").toString(), "2.0 KB");

    calendar.download = [](TaskAttachment) -> QCoro::Task<QString> { co_return QStringLiteral("/home/u/Downloads/report_1.pdf"); };
    details.downloadAttachment(0);
    EXPECT_EQ(calendar.opened, QStringList{"/home/u/Downloads/report_1.pdf"});
    EXPECT_TRUE(snacks.shown().isEmpty());
    calendar.opens = false;
    details.downloadAttachment(0);
    // The message names the file as it was saved, report_1.pdf, and not the attachment's
    // report.pdf. As opening failed, the action offers it again.
    EXPECT_EQ(snacks.text(), "File saved to Downloads/report_1.pdf");
    EXPECT_EQ(snacks.actionLabel(), "Open");
    // A script is saved and never handed to the desktop, whatever its name or type says.
    test::TempDir downloads(false);
    for (const char* name : {"run.sh", "report.pdf"}) {
        const QString script = downloads.path() + "/" + QString::fromLatin1(name);
        QFile file(script);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Both files begin with #!, so the round with report.pdf shows that the content decides
        // and not the extension or the stated PDF type.
        file.write("#!/bin/sh\necho owned\n");
        file.close();
        calendar.opened.clear();
        calendar.opens = true;
        calendar.download = [script](TaskAttachment) -> QCoro::Task<QString> { co_return script; };
        details.downloadAttachment(0);
        EXPECT_TRUE(calendar.opened.isEmpty()) << name;
        EXPECT_EQ(snacks.text(), "File saved to Downloads/" + QString::fromLatin1(name));
        EXPECT_TRUE(snacks.actionLabel().isEmpty());
    }
    calendar.download = [](TaskAttachment) -> QCoro::Task<QString> {
        throw std::runtime_error("Storage permission denied");
        // Never reached, but it makes the lambda a coroutine, so the exception travels in the task
        // to whoever awaits it. Without it the call itself would throw before there is a task.
        co_return QString();
    };
    details.downloadAttachment(0);
    EXPECT_EQ(snacks.text(), "Failed to download attachment: Storage permission denied");
    EXPECT_EQ(snacks.tone(), SnackTone::Error);
}

// Stored with a zone, a time is an instant: the day's list, the details and the day view's
// slot all give its local hour, on both sides of a clock change and in zones off the hour;
// a whole day keeps its written date.
TEST_F(CalendarScreenTest, TimesStoredWithAZoneShowTheSameLocalHourInEveryView) {
    struct Case {
        const char* zone;
        const char* start;
        const char* end;
        QDate day;
        QString shown;  // the list's and the details' text; the day view's slot for timed items
        QString slot;
    };
    // 12:00 UTC is 13:00 in Berlin on 27 March and 14:00 on the 29th, since the clocks change on
    // the 28th; New York changes on 14 March, hence 07:00 and then 08:00. On 31 October,
    // 01:30+01:00 is 00:30 UTC, the first of that night's two 02:30s in Berlin. Kolkata is five
    // and a half hours ahead, so 12:00 becomes 17:30. Midnight UTC with no end, or with an end at
    // 23:59:59, counts as a whole day.
    const Case cases[] = {
        {"Europe/Berlin", "2027-03-27T12:00:00Z", "2027-03-27T13:30:00Z", {2027, 3, 27}, "13:00 - 14:30", "13:00"},
        {"Europe/Berlin", "2027-03-29T12:00:00Z", "2027-03-29T13:30:00Z", {2027, 3, 29}, "14:00 - 15:30", "14:00"},
        // 00:30 on the day the clocks go forward: the next local date.
        {"Europe/Berlin", "2027-03-27T23:30:00Z", nullptr, {2027, 3, 28}, "00:30", "00:30"},
        {"Europe/Berlin", "2027-10-31T01:30:00+01:00", nullptr, {2027, 10, 31}, "02:30", "02:30"},
        {"America/New_York", "2027-03-13T12:00:00Z", nullptr, {2027, 3, 13}, "07:00", "07:00"},
        {"America/New_York", "2027-03-15T12:00:00Z", nullptr, {2027, 3, 15}, "08:00", "08:00"},
        {"America/New_York", "2027-03-27T23:30:00Z", nullptr, {2027, 3, 27}, "19:30", "19:30"},
        {"Asia/Kolkata", "2027-03-27T12:00:00Z", "2027-03-27T12:45:00Z", {2027, 3, 27}, "17:30 - 18:15", "17:30"},
        {"Europe/Berlin", "2027-03-27T09:00:00", nullptr, {2027, 3, 27}, "09:00", "09:00"},
        {"America/New_York", "2027-03-27T00:00:00Z", nullptr, {2027, 3, 27}, "All Day", ""},
        {"Asia/Kolkata", "2027-03-27T00:00:00Z", "2027-03-27T23:59:59Z", {2027, 3, 27}, "All Day", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.start);
        // Set before the item and the screen are made, because local times depend on the zone in
        // force. It takes the place of the fixture's Berlin for this round.
        test::ScopedTimeZone zone(c.zone);
        const Items items{calendarItem("event", c.start, c.end)};
        screen = std::make_unique<CalendarScreen>(calendar.services(), snacks, &dialogs);
        screen->start();
        answer(calendar.loads.size() - 1, items);
        screen->selectDay(c.day);
        // The screen starts on 15 March 2025 and the chosen day lies in 2027, so the item is given
        // again for the new day. Counting from the end finds the newest load, however many earlier
        // rounds made.
        answer(calendar.loads.size() - 1, items);

        const QVariantList listed = screen->selectedItems();
        ASSERT_EQ(listed.size(), 1);
        EXPECT_EQ(listed[0].toMap().value("subtitle").toString(), c.shown);
        screen->openItem("event");
        ASSERT_NE(screen->details(), nullptr);
        EXPECT_EQ(screen->details()->sections()[0].toMap().value("text").toString(), c.shown);
        screen->closeDetails();

        screen->setViewMode("day");
        QStringList slots;
        // An item can have a block in several slots, but just one of them shows its content: 13:00
        // to 14:30 yields the single label 13:00.
        for (const auto& row : screen->slotRows())
            for (const auto& block : row.toMap().value("blocks").toList())
                if (block.toMap().value("showContent").toBool()) slots << row.toMap().value("label").toString();
        EXPECT_EQ(slots, c.slot.isEmpty() ? QStringList{} : QStringList{c.slot});
        EXPECT_EQ(screen->allDayItems().size(), c.slot.isEmpty() ? 1 : 0);
    }
}

// Drags the list down from its top by the given distance, as a finger would.
void pullDown(QQuickWindow& window, QQuickItem* list, int distance) {
    const QPoint from = list->mapToScene(QPointF(list->width() / 2, 40)).toPoint();
    QTest::mousePress(&window, Qt::LeftButton, {}, from);
    // The moves go in steps of 8 with 16 ms between them, so that the list takes them for a drag
    // and not for one jump. A distance that is a multiple of 8 ends exactly on the release point:
    // 40 takes five moves, 200 takes 25.
    for (int dy = 8; dy <= distance; dy += 8) QTest::mouseMove(&window, from + QPoint(0, dy), 16);
    QTest::mouseRelease(&window, Qt::LeftButton, {}, from + QPoint(0, distance), 16);
}

TEST_F(CalendarScreenTest, PullingTheDayViewDownSyncsAndReloadsUnderASpinningIndicator) {
    screen->start();
    answer(0, {calendarItem("swim", "2025-03-15T09:00:00", "2025-03-15T10:00:00")});
    screen->setViewMode("day");
    ThemeColors colors;
    QQmlEngine engine;
    QQuickWindow window;
    auto view = test::showThemedScreen(
        engine, window, test::themedScreenFrame("CalendarScreen", "model"),
        {{"model", QVariant::fromValue<QObject*>(screen.get())}, {"colors", QVariant::fromValue<QObject*>(&colors)}},
        QSize(420, 700));
    ASSERT_TRUE(view);
    auto* slots = view->findChild<QQuickItem*>("slotList");
    ASSERT_NE(slots, nullptr);
    QQuickItem* indicator = nullptr;
    // Several items may bear this name; the right one points to the slot list by its list
    // property.
    for (auto* item : view->findChildren<QQuickItem*>("pullIndicator"))
        if (item->property("list").value<QObject*>() == slots) indicator = item;
    ASSERT_NE(indicator, nullptr);
    // contentY is negative while the list is pulled below its top, so 0 or more means it has
    // sprung back.
    auto settled = [&] { return test::waitUntil([&] { return slots->property("contentY").toReal() >= 0; }, 3000); };

    // A short pull springs back and asks for nothing.
    pullDown(window, slots, 40);
    ASSERT_TRUE(settled());
    EXPECT_EQ(calendar.syncs, 0);
    EXPECT_EQ(calendar.loads.size(), 1u);
    EXPECT_FALSE(indicator->isVisible());

    // Past the mark: the school sync runs, then the range reloads; the ring spins throughout.
    pullDown(window, slots, 200);
    EXPECT_EQ(calendar.syncs, 1);
    EXPECT_TRUE(screen->refreshing());
    ASSERT_TRUE(settled());
    EXPECT_TRUE(indicator->isVisible());
    pullDown(window, slots, 200);  // a pull while one runs starts no second one
    ASSERT_TRUE(settled());
    EXPECT_EQ(calendar.syncs, 1);
    // Ending the sync lets the refresh go on to load 1. The indicator has to stay up between the
    // two stages, and refreshing() ends with the reload's answer, not with the sync.
    calendar.syncDone->complete();
    ASSERT_TRUE(test::waitUntil([&] { return calendar.loads.size() == 2; }, 3000));
    EXPECT_TRUE(indicator->isVisible());
    answer(1, {calendarItem("swim", "2025-03-15T09:00:00", "2025-03-15T10:00:00"),
               calendarItem("judo", "2025-03-15T11:00:00", "2025-03-15T12:00:00")});
    EXPECT_FALSE(screen->refreshing());
    EXPECT_FALSE(indicator->isVisible());
    EXPECT_EQ(screen->events().size(), 2u);
}

}  // namespace
