#pragma once

#include "core/date_time.h"
#include "velm_rodavuz/school/unified_calendar_event.h"
#include "velm_rodavuz/screens/calendar/calendar_day_view.h"
#include "velm_rodavuz/utils/screen_scope.h"

#include <QDate>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace velm::core {
class ProviderScope;
}

namespace velm::app {

class DialogService;
class SnackBarHost;
struct TaskAttachment;
class EnrollmentNameService;
class CalendarEventDetails;

// What the calendar reads and asks for; the program's are the school database through
// CalendarService, the school sync, the enrolments' names, the attachment download and the
// desktop's file opener.
struct CalendarScreenServices {
    std::function<QCoro::Task<std::vector<UnifiedCalendarEvent>>(core::DateTime, core::DateTime, EventFilter)> load;
    std::function<QCoro::Task<>()> sync;
    std::function<QCoro::Task<QHash<QString, QString>>()> studentNames;
    std::function<QCoro::Task<QHash<QString, QString>>()> groupNames;
    std::function<QCoro::Task<QString>(TaskAttachment)> downloadAttachment;
    std::function<bool(const QString& path)> openFile;
};
// The program's, over the given enrolment names (shared with the students' screens).
CalendarScreenServices schoolCalendarServices(std::shared_ptr<EnrollmentNameService> names);

// The school calendar of a parent: a month or week grid with the selected day's items, or
// the day view of half-hour slots; a tap on an item opens its details.
class CalendarScreen final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(int filterIndex READ filterIndex NOTIFY changed)
    Q_PROPERTY(QString viewMode READ viewModeName NOTIFY changed)
    Q_PROPERTY(QString monthStyle READ monthStyleName NOTIFY changed)
    Q_PROPERTY(QString styleTooltip READ styleTooltip NOTIFY changed)
    Q_PROPERTY(QString formatLabel READ formatLabel NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool syncing READ syncing NOTIFY changed)
    Q_PROPERTY(bool refreshing READ refreshing NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(QString bodyState READ bodyState NOTIFY changed)
    Q_PROPERTY(QString monthTitle READ monthTitle NOTIFY changed)
    Q_PROPERTY(QVariantList gridDays READ gridDays NOTIFY changed)
    Q_PROPERTY(int rowHeight READ rowHeight NOTIFY changed)
    Q_PROPERTY(int selectedDayNumber READ selectedDayNumber NOTIFY changed)
    Q_PROPERTY(QString selectedWeekday READ selectedWeekday NOTIFY changed)
    Q_PROPERTY(bool selectedIsToday READ selectedIsToday NOTIFY changed)
    Q_PROPERTY(QVariantList selectedItems READ selectedItems NOTIFY changed)
    Q_PROPERTY(QString dayTitle READ dayTitle NOTIFY changed)
    Q_PROPERTY(bool dayIsToday READ dayIsToday NOTIFY changed)
    Q_PROPERTY(QString slotCountText READ slotCountText NOTIFY changed)
    Q_PROPERTY(QVariantList timeRows READ slotRows NOTIFY changed)
    Q_PROPERTY(QVariantList allDayItems READ allDayItems NOTIFY changed)
    Q_PROPERTY(int scrollSlot READ scrollSlot NOTIFY scrollRequested)
    Q_PROPERTY(QObject* details READ detailsObject NOTIFY detailsChanged)

public:
    enum class ViewMode { month, week, day };
    enum class MonthViewStyle { dots, pills };
    enum class Format { month, twoWeeks, week };
    static constexpr int kMaxPills = 3;

    CalendarScreen(CalendarScreenServices services, SnackBarHost& snackBars, DialogService* dialogs,
                   QObject* parent = nullptr);
    ~CalendarScreen() override;

    // The first load; the program also wires the sync manager's completions to onSyncComplete.
    void start();

    QString title() const;
    int filterIndex() const { return int(filter_); }
    ViewMode viewMode() const { return viewMode_; }
    QString viewModeName() const;
    QString monthStyleName() const { return style_ == MonthViewStyle::pills ? "pills" : "dots"; }
    QString styleTooltip() const;
    Format format() const { return format_; }
    QString formatLabel() const;
    bool loading() const { return loading_; }
    bool syncing() const { return syncing_; }
    // A pull-to-refresh runs: its indicator shows until the sync and the reload end.
    bool refreshing() const { return refreshing_; }
    QString error() const { return error_.value_or(QString()); }
    // "loading", "error" or "content".
    QString bodyState() const;
    QString monthTitle() const;
    QVariantList gridDays() const;
    int rowHeight() const { return style_ == MonthViewStyle::dots ? 52 : 80; }
    int selectedDayNumber() const { return selectedDay_.day(); }
    QString selectedWeekday() const;
    bool selectedIsToday() const;
    QVariantList selectedItems() const;
    QString dayTitle() const;
    bool dayIsToday() const { return selectedIsToday(); }
    QString slotCountText() const;
    QVariantList slotRows() const;
    QVariantList allDayItems() const;
    int scrollSlot() const { return scrollSlot_; }
    QObject* detailsObject() const;
    CalendarEventDetails* details() const { return details_; }

    const std::vector<UnifiedCalendarEvent>& events() const { return events_; }
    std::vector<const UnifiedCalendarEvent*> eventsForDay(const QDate& day) const;
    const std::vector<TimeSlot>& timeSlots() const { return timeSlots_; }
    QDate focusedDay() const { return focusedDay_; }
    QDate selectedDay() const { return selectedDay_; }
    // The loaded range around the focused day: the first of the month before to the last of
    // the month after, local midnights.
    static std::pair<core::DateTime, core::DateTime> rangeAround(const QDate& focused);

    QCoro::Task<> loadEvents(bool triggerSync = false);
    QCoro::Task<> pullToRefresh();

    Q_INVOKABLE void setFilter(int index);
    Q_INVOKABLE void setViewMode(const QString& mode);
    Q_INVOKABLE void toggleMonthStyle();
    Q_INVOKABLE void cycleFormat();
    Q_INVOKABLE void selectDay(const QDate& day);
    Q_INVOKABLE void previousPage();
    Q_INVOKABLE void nextPage();
    Q_INVOKABLE void retry();
    Q_INVOKABLE void syncAndRefresh();
    // The grid's and the day view's pull gesture.
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void previousDay() { navigateDay(-1); }
    Q_INVOKABLE void nextDay() { navigateDay(1); }
    Q_INVOKABLE void goToToday();
    Q_INVOKABLE void openItem(const QString& id);
    Q_INVOKABLE void closeDetails();
    void onSyncComplete();

Q_SIGNALS:
    void changed();
    void detailsChanged();
    // The day view scrolls its list to scrollSlot * 80 pixels.
    void scrollRequested();

private:
    void changePage(const QDate& focused);
    void navigateDay(int days);
    void rebuildSlots();
    void scrollToCurrentTime();
    void reload();
    QVariantMap itemMap(const UnifiedCalendarEvent& item) const;

    CalendarScreenServices services_;
    SnackBarHost& snackBars_;
    QPointer<DialogService> dialogs_;
    ScreenScope screen_;
    QDate focusedDay_;
    QDate selectedDay_;
    Format format_ = Format::month;
    ViewMode viewMode_ = ViewMode::month;
    MonthViewStyle style_ = MonthViewStyle::pills;
    EventFilter filter_ = EventFilter::all;
    std::vector<UnifiedCalendarEvent> events_;
    std::map<QDate, std::vector<size_t>> eventsByDate_;
    bool loading_ = true;
    bool syncing_ = false;
    bool refreshing_ = false;
    std::optional<QString> error_;
    std::vector<TimeSlot> timeSlots_;
    int scrollSlot_ = -1;
    int loadGeneration_ = 0;
    CalendarEventDetails* details_ = nullptr;
};

// The details of one calendar item, as it was when tapped.
class CalendarEventDetails final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString icon READ icon CONSTANT)
    Q_PROPERTY(QString color READ color CONSTANT)
    Q_PROPERTY(QVariantList sections READ sections NOTIFY changed)
    Q_PROPERTY(QVariantList chips READ chips CONSTANT)
    Q_PROPERTY(bool hasAttachments READ hasAttachments CONSTANT)
    Q_PROPERTY(QString attachmentsHeading READ attachmentsHeading CONSTANT)
    Q_PROPERTY(QVariantList attachments READ attachmentList CONSTANT)

public:
    CalendarEventDetails(UnifiedCalendarEvent item, CalendarScreenServices services, SnackBarHost& snackBars,
                         DialogService* dialogs, QObject* parent = nullptr);
    ~CalendarEventDetails() override;

    // Asks for the student and group names of an attendance item.
    void start();

    QString title() const { return item_.title; }
    QString icon() const;
    QString color() const;
    // {"heading", "text"} in the order the dialog shows them.
    QVariantList sections() const;
    // {"text", "tone"}: "Completed", "Cancelled", "Recurring", "Requires Checkout", "Open Time".
    QVariantList chips() const;
    bool hasAttachments() const;
    QString attachmentsHeading() const;
    // {"name", "size", "kind"}: kind "pdf", "image", "document" or "file".
    QVariantList attachmentList() const;

    Q_INVOKABLE void downloadAttachment(int index);
    QCoro::Task<> downloadAndOpenAttachment(TaskAttachment attachment);

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<> loadNames();
    QString namesOf(const QStringList& ids, const std::optional<QHash<QString, QString>>& names,
                    const QString& unknown) const;

    UnifiedCalendarEvent item_;
    CalendarScreenServices services_;
    SnackBarHost& snackBars_;
    QPointer<DialogService> dialogs_;
    ScreenScope screen_;
    std::optional<QHash<QString, QString>> studentNames_;
    std::optional<QHash<QString, QString>> groupNames_;
};

struct PeopleSectionsHost;
// Gives the home screen's Calendar tab its screen ("CalendarScreen") over the school
// database, reloaded after every school sync.
void defineCalendarSection(core::ProviderScope& scope, const PeopleSectionsHost& host);

}  // namespace velm::app
