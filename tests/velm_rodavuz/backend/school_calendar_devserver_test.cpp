// The school calendar through the real stack with the parent check's seam set: a parent's
// weekly, monthly and counted attendance series and a task with an attachment, seeded in
// the local backend's "nursery" tables, synced into the school database and read through
// the calendar screen's view-model across Berlin's spring clock change; the attachment
// opens from the backend's storage, which a second parent cannot read. With
// VELM_SCREENSHOT_DIR set it draws the month, the day view and the details, light and dark.
#include "platform/secure_store.h"
#include "supabase/supabase_client.h"
#include "tests/backend/http/backend_client.h"
#include "tests/backend/http/school_rows.h"
#include "core/completer.h"
#include "tests/support/event_wait.h"
#include "tests/support/fake_clock.h"
#include "tests/support/qt_warning_capture.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_rodavuz/support/themed_screen_view.h"
#include "velm_rodavuz/school/app_database.h"
#include "velm_rodavuz/school/calendar_attachment_service.h"
#include "velm_rodavuz/school/calendar_sync_manager.h"
#include "velm_rodavuz/school/enrollment_name_service.h"
#include "velm_rodavuz/school/school_records.h"
#include "velm_rodavuz/screens/calendar/calendar_screen.h"
#include "velm_rodavuz/services/calendar_service.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/theme/app_theme.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>

#include <gtest/gtest.h>

using namespace velm;
using test::BackendUser;
using test::SchoolRows;

namespace {

// Holds the process-wide state one run needs: Berlin time, a fixed clock, the parent answer and
// the shared client, sync manager and database. A test seeds rows under its own fresh keys, signs
// a parent in, triggers the sync and only then opens the screen, which reads what was synced.
class SchoolCalendarRoad : public ::testing::Test {
protected:
    SchoolCalendarRoad() {
        // A static answer that outlives the fixture, so the destructor sets it back to nullopt.
        app::CalendarService::setParentAnswerForTests(true);
        // Monday 22 March 2027, 10:15 in Berlin; the clocks go forward on the 28th.
        clock.clock.setNowMicros(core::DateTime::local(2027, 3, 22, 10, 15).microsecondsSinceEpoch());
    }
    // Takes down the sync manager before the database it fills, and the client last. This body
    // runs before the members go, so the client is gone while the store it points to still exists.
    ~SchoolCalendarRoad() override {
        app::CalendarSyncManager::disposeInstance();
        app::AppDatabase::disposeInstance();
        supabase::SupabaseClient::dispose();
        app::CalendarService::setParentAnswerForTests(std::nullopt);
    }

    // Drops the shared client and builds a new one, so a test can change from one parent to
    // another midway. Whatever uses the shared client afterwards acts as the parent signed in
    // last.
    void signIn(const BackendUser& parent) {
        supabase::SupabaseClient::dispose();
        supabase::SupabaseClientOptions options;
        options.secureStore = &store;
        test::runTask(supabase::SupabaseClient::initialize(QUrl(backend.url()), QString::fromLatin1(backend.anonKey()),
                                                           options));
        test::runTask(supabase::SupabaseClient::instance().auth().signInWithPassword(parent.email, parent.password));
    }
    // Adds one recurring series for Mia, tied to her by student_external_ids and not by a group.
    // Without `until` the end date is null and the series stays open. The end date counts as part
    // of the series: swimming until 2027-04-05 still shows on 5 April.
    QJsonObject series(const QString& name, const char* start, const char* end, const QJsonObject& pattern,
                       const char* from, const QJsonValue& until = QJsonValue()) {
        return school.insert("attendance_events", {{"external_event_id", SchoolRows::newKey("at-")},
                                                   {"name", name},
                                                   {"company_id", company},
                                                   {"event_type", "recurring"},
                                                   {"start_time", start},
                                                   {"end_time", end},
                                                   {"recurrence_pattern", pattern},
                                                   {"recurrence_start_date", from},
                                                   {"recurrence_end_date", until},
                                                   {"location_name", "Town pool"},
                                                   {"capacity", 12},
                                                   {"student_external_ids", QJsonArray{mia}}});
    }
    // Gives each event as month-day and start time, padded to two digits so the lines compare as
    // text: a session on 15 March at 09:00 becomes "03-15 09:00".
    QStringList shown(const app::CalendarScreen& screen) const {
        QStringList out;
        // As the views show them: in local time, whole days on their written date.
        for (const auto& item : screen.events())
            out << QStringLiteral("%1-%2 ").arg(item.startTime.month(), 2, 10, QLatin1Char('0')).arg(item.startTime.day(), 2, 10,
                                                                                                  QLatin1Char('0')) +
                       item.formattedTimeRange().left(5);
        return out;
    }
    // Written with the service token, not a parent's, so placing the file does not depend on a
    // parent's rights.
    void upload(const QString& path, const QByteArray& bytes) {
        const auto written = backend.send("POST", "/storage/v1/object/task_attachments/" + path, bytes,
                                          {{"Content-Type", "application/pdf"}}, backend.serviceToken());
        ASSERT_EQ(written.status / 100, 2) << written.body.toStdString();
    }

    // Declared first, so the zone is set before the other members and before the constructor body,
    // which turns 10:15 local time into the clock's start.
    test::ScopedTimeZone berlin{"Europe/Berlin"};
    test::FakeClockScope clock;
    test::TempDir dir;
    platform::InMemorySecureStore store;
    test::BackendClient backend;
    // Takes the backend, which must therefore be declared above it; the same goes for the dialogs
    // and the navigator below.
    SchoolRows school{backend};
    app::SnackBarHost snacks;
    app::Navigator navigator;
    app::DialogService dialogs{navigator};
    // New keys for each fixture keep rows left in the local database by earlier runs out of the
    // expected list.
    const QString company = SchoolRows::newKey("school-");
    const QString ladybirds = SchoolRows::newKey("ladybirds-");
    const QString owls = SchoolRows::newKey("owls-");
    const QString mia = SchoolRows::newKey("mia-");
};

TEST_F(SchoolCalendarRoad, AParentsSeriesShowInTheCalendarAcrossTheClockChange) {
    const BackendUser anna = backend.signUp("CalA");
    const BackendUser boris = backend.signUp("CalB");
    const QString tom = SchoolRows::newKey("tom-");
    // Both children belong to the same company but to different groups, so a filter by school
    // alone would show Anna the rows of Boris's child.
    school.enrol(anna, mia, ladybirds, company, "Mia");
    school.enrol(boris, tom, owls, company, "Tom");
    // Stored with a zone: each series shows its start's Berlin hour on every date, before
    // and after the clock change, as the tasks do.
    series("Swimming", "2027-03-15T08:00:00Z", "2027-03-15T09:00:00Z", {{"frequency", "weekly"}, {"daysOfWeek", QJsonArray{1}}},
           "2027-03-15", "2027-04-05");
    // Starting on 31 January, it skips February and April, which have no 31st. 15:00 UTC is 16:00
    // in Berlin in January, and 31 March keeps 16:00 although the clocks have gone forward.
    series("Parents' café", "2027-01-31T15:00:00Z", "2027-01-31T16:00:00Z", {{"frequency", "monthly"}}, "2027-01-31");
    // No daysOfWeek here: the weekday comes from the start date, Wednesday 10 March, and three
    // occurrences give the 10th, 17th and 24th at 10:30.
    series("Settling-in", "2027-03-10T09:30:00Z", "2027-03-10T11:00:00Z", {{"frequency", "weekly"}, {"occurrences", 3}},
           "2027-03-10");
    // Tom's series is daily and has no end, so if it leaked into Anna's calendar it would show at
    // once.
    school.insert("attendance_events", {{"external_event_id", SchoolRows::newKey("at-")},
                                        {"name", "Owls judo"},
                                        {"company_id", company},
                                        {"event_type", "recurring"},
                                        {"start_time", "2027-03-15T08:00:00Z"},
                                        {"recurrence_pattern", QJsonObject{{"frequency", "daily"}}},
                                        {"recurrence_start_date", "2027-03-01"},
                                        {"student_external_ids", QJsonArray{tom}}});
    // The event's key is also the folder of its attachment in storage, so the metadata, the upload
    // and the download have to use the same one.
    const QString trip = SchoolRows::newKey("ev-");
    const QString letter = backend.url() + "/storage/v1/object/task_attachments/" + trip + "/trip-letter.pdf";
    // The colour is passed as a double because 0xFF43A047 is above the range of a signed 32-bit
    // int; a double holds it exactly.
    school.insert("calendar_events",
                  {{"external_event_id", trip},
                   {"title", "Zoo trip"},
                   {"description", "Bring a packed lunch and rain clothes."},
                   {"event_date", "2027-03-22T12:00:00Z"},
                   {"company_id", company},
                   {"group_id", ladybirds},
                   {"event_type", "task"},
                   {"metadata", QJsonObject{{"color", double(0xFF43A047)},
                                            {"priority", "high"},
                                            {"duration_minutes", 90},
                                            {"category", "Outing"},
                                            {"attachments", QJsonArray{QJsonObject{{"name", "trip-letter.pdf"},
                                                                                   {"url", letter},
                                                                                   {"type", "application/pdf"},
                                                                                   {"size", 18}}}}}}});
    // A null group makes it an event of the whole school, and it reaches Anna too. Midnight UTC
    // would be 01:00 in Berlin, but a whole day keeps its written date and shows as "03-27 00:00".
    school.calendarEvent(SchoolRows::newKey("ev-"), company, QJsonValue(), "Spring fair", "2027-03-27T00:00:00Z");
    upload(trip + "/trip-letter.pdf", "%PDF-1.4 the trip");

    // The sync reads as the signed-in parent, so the sign-in comes first; the sync must finish
    // before the screen starts, or the screen would find no rows.
    signIn(anna);
    test::runTask(app::CalendarSyncManager::instance().triggerSync(), &clock.clock, 10, 100000, 2);

    app::CalendarScreen screen(app::schoolCalendarServices(std::make_shared<app::EnrollmentNameService>()), snacks, &dialogs);
    screen.start();
    ASSERT_TRUE(test::waitUntil([&] { return !screen.loading(); }, 5000));
    // February to April: Mondays at 09:00 on both sides of the change, the café on the
    // 31st only, the counted series' three sessions, the trip stored at 12:00 UTC at 13:00
    // Berlin time; nothing of the other parent's child.
    EXPECT_EQ(shown(screen), (QStringList{"03-10 10:30", "03-15 09:00", "03-17 10:30", "03-22 09:00", "03-22 13:00",
                                          "03-24 10:30", "03-27 00:00", "03-29 09:00", "03-31 16:00", "04-05 09:00"}))
        << shown(screen).join(", ").toStdString();
    screen.setViewMode("day");
    EXPECT_EQ(screen.slotCountText(), "48 time slots");
    // Half-hour slots counted from midnight: 10:15 is minute 615, and 615 / 30 gives slot 20.
    EXPECT_EQ(screen.scrollSlot(), 20);
    screen.nextPage();

    // May to July: the counted series is over, whatever the range.
    screen.setViewMode("month");
    screen.selectDay(QDate(2027, 6, 7));
    ASSERT_TRUE(test::waitUntil([&] { return !screen.loading(); }, 5000));
    for (const auto& item : screen.events()) EXPECT_NE(item.title, "Settling-in");
    // Keeps the loop above from passing on an empty list. The café has no end date, so it still
    // falls on 31 May and 31 July.
    EXPECT_FALSE(screen.events().empty());

    // The task's attachment opens from storage into the downloads folder.
    screen.selectDay(QDate(2027, 3, 22));
    ASSERT_TRUE(test::waitUntil([&] { return !screen.loading(); }, 5000));
    screen.openItem(trip);
    // Checked with ASSERT, since the next line dereferences it.
    ASSERT_NE(screen.details(), nullptr);
    EXPECT_EQ(screen.details()->attachmentsHeading(), "Attachments (1)");
    // Built by hand with the name and address of the seeded metadata, so the download can be
    // repeated below as another parent.
    app::TaskAttachment attachment;
    attachment.name = "trip-letter.pdf";
    attachment.url = letter;
    const QString saved = test::runTask(app::CalendarAttachmentService().downloadAttachment(attachment));
    QFile file(saved);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "%PDF-1.4 the trip");

    // Boris is a parent of the same school, not of the Ladybirds: the object is refused.
    signIn(boris);
    // The attachment is the same as in the download that worked; only the account has changed, so
    // the refusal comes from who is asking.
    EXPECT_THROW(test::runTask(app::CalendarAttachmentService().downloadAttachment(attachment)), std::exception);
    signIn(anna);

    const QString out = qEnvironmentVariable("VELM_SCREENSHOT_DIR");
    // An ordinary run ends here; what follows draws the screens and writes pictures.
    if (out.isEmpty()) return;
    // Collects Qt's warnings from all the drawing below, so a faulty binding in the screen's QML
    // fails the test at the end.
    test::QtWarningCapture warnings;
    // The details opened above would otherwise cover the first month picture.
    screen.closeDetails();
    // The day view mid pull-to-refresh: its school sync is held until the shots are taken.
    auto held = std::make_shared<core::Completer<void>>();
    app::CalendarScreenServices heldServices = app::schoolCalendarServices(std::make_shared<app::EnrollmentNameService>());
    // Waits on the completer instead of syncing, so refreshing() stays true for as long as the
    // pictures need. The loading wait below still ends, as start() does not depend on this sync.
    heldServices.sync = [held]() -> QCoro::Task<> { co_await held->wait(); };
    app::CalendarScreen refreshing(heldServices, snacks, &dialogs);
    refreshing.start();
    ASSERT_TRUE(test::waitUntil([&] { return !refreshing.loading(); }, 5000));
    refreshing.setViewMode("day");
    refreshing.refresh();
    ASSERT_TRUE(refreshing.refreshing());
    // Each pass has its own colours, engine and windows. The colours are declared before the
    // engine and so outlive the items bound to them.
    for (const bool dark : {false, true}) {
        app::ThemeColors colors;
        colors.setDark(dark);
        QQmlEngine engine;
        QQuickWindow window;
        QQuickWindow pulled;
        auto show = [&](QQuickWindow& on, app::CalendarScreen& model) {
            return test::showThemedScreen(
                engine, on, test::themedScreenFrame("CalendarScreen", "model"),
                {{"model", QVariant::fromValue<QObject*>(&model)}, {"colors", QVariant::fromValue<QObject*>(&colors)}},
                QSize(460, 900));
        };
        auto shot = [&](QQuickWindow& on, const char* name) {
            // The condition is never true, so this simply lets events and animations run for the
            // whole time before the picture is taken.
            test::waitUntil([] { return false; }, 700);
            for (int frame = 0; frame < 3; ++frame) on.grabWindow();
            test::saveScreenshot(on, QString::fromLatin1(name), dark);
        };
        auto view = show(window, screen);
        ASSERT_TRUE(view);
        // Set anew in each pass, because the light pass leaves the screen in the day view.
        screen.setViewMode("month");
        shot(window, "calendar-month");
        screen.setViewMode("day");
        shot(window, "calendar-day");
        screen.openItem(trip);
        shot(window, "calendar-details");
        screen.closeDetails();

        auto pulledView = show(pulled, refreshing);
        ASSERT_TRUE(pulledView);
        // From 07:30, so that the morning's swimming shows under the ring.
        auto* slots = pulledView->findChild<QQuickItem*>("slotList");
        ASSERT_NE(slots, nullptr);
        // Slot 15 at a height of 80 is an offset of 1200. Swimming at 09:00 is slot 18, so it sits
        // three slots, or 240, below the top edge.
        slots->setProperty("contentY", 15 * 80);
        shot(pulled, "calendar-day-refreshing");
    }
    // Lets the held refresh run to its end while its screen still exists; the wait below confirms
    // it.
    held->complete();
    ASSERT_TRUE(test::waitUntil([&] { return !refreshing.refreshing(); }, 5000));
    EXPECT_TRUE(warnings.lines().isEmpty()) << warnings.lines().join("\n").toStdString();
    warnings.restore();
}

}  // namespace
