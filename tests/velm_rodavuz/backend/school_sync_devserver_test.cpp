// The school sync through the real stack with the parent check's seam set: the local
// backend's "nursery" tables, the backend client signed in as a parent, the school
// database file and the sync manager on the fake clock.
#include "platform/secure_store.h"
#include "supabase/supabase_client.h"
#include "tests/backend/http/backend_client.h"
#include "tests/backend/http/school_rows.h"
#include "tests/velm_rodavuz/backend/school_parent_road.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/qt_printers.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "velm_rodavuz/school/app_database.h"
#include "velm_rodavuz/school/calendar_sync_manager.h"
#include "velm_rodavuz/school/parent_enrollments_pull_sync_service.h"
#include "velm_rodavuz/school/pull_sync_services.h"
#include "velm_rodavuz/services/calendar_service.h"
#include "velm_rodavuz/shell/auth_wrapper.h"
#include "velm_rodavuz/shell/school_session.h"
#include "platform/preferences.h"
#include "tests/support/event_wait.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <functional>

using namespace velm;
using app::AppDatabase;
using test::BackendUser;
using test::SchoolRows;

namespace {

// The client's HTTP as it is, noting which rows each read of a school table brought; when
// armed for a table, that table's reads go out without the parent's token, and the real
// server refuses them. With a row cap it answers as a server that sends at most that many
// rows a read, whatever was asked.
class WatchingTransport final : public supabase::HttpTransport {
public:
    explicit WatchingTransport(QByteArray anonKey) : anonKey_(std::move(anonKey)) {}

    QCoro::Task<supabase::HttpResponse> send(supabase::HttpRequest request) override {
        const QString path = request.url.path();
        const QString table = path.section(QLatin1Char('/'), -1);
        const bool school = request.header("Accept-Profile") == "nursery";
        if (school && refused.contains(table)) request.setHeader("Authorization", "Bearer " + anonKey_);
        auto inner = inner_;
        supabase::HttpResponse response = co_await inner->send(request);
        if (school) ++reads[table];
        if (school && rowCap > 0 && response.status / 100 == 2) capRows(response);
        if (school && response.status / 100 == 2 && hostile.value(table) == QLatin1String("stuck")) {
            // Every read of the table answers the rows of its first one again.
            if (firstAnswer.contains(table)) response.body = firstAnswer.value(table);
            else firstAnswer.insert(table, response.body);
        } else if (school && response.status / 100 == 2 && hostile.contains(table)) {
            spoil(response, hostile.value(table));
        }
        if (school && afterRead) afterRead(table, reads[table]);
        if (school && response.status == 200) {
            const char* key = table == QLatin1String("student_notes") ? "id" : "external_event_id";
            for (const auto& row : QJsonDocument::fromJson(response.body).array()) {
                fetched[table] << row.toObject().value(QLatin1String(key)).toString();
            }
        }
        co_return response;
    }

    // A success answer the table's reads get instead of the rows: "empty" (no body),
    // "object" (not a list), "uncounted" (the rows without the count) or "stuck" (the
    // first read's rows whatever the page asked for).
    QHash<QString, QString> hostile;
    QHash<QString, QByteArray> firstAnswer;
    std::function<void(const QString& table, int read)> afterRead;
    QSet<QString> refused;
    QHash<QString, QStringList> fetched;
    QHash<QString, int> reads;
    int rowCap = 0;

private:
    // The first rowCap rows, and a Content-Range ("0-1/5") that says so.
    void capRows(supabase::HttpResponse& response) const {
        QJsonArray rows = QJsonDocument::fromJson(response.body).array();
        if (rows.size() <= rowCap) return;
        while (rows.size() > rowCap) rows.removeLast();
        response.body = QJsonDocument(rows).toJson(QJsonDocument::Compact);
        for (auto& [name, value] : response.headers) {
            if (name.compare("Content-Range", Qt::CaseInsensitive) != 0) continue;
            const qint64 first = value.left(value.indexOf('-')).toLongLong();
            value = QByteArray::number(first) + '-' + QByteArray::number(first + rowCap - 1) + value.mid(value.indexOf('/'));
        }
    }

    static void spoil(supabase::HttpResponse& response, const QString& how) {
        if (how == QLatin1String("empty")) response.body.clear();
        if (how == QLatin1String("object")) response.body = R"({"rows":[]})";
        if (how == QLatin1String("none")) response.body = "[]";
        if (how == QLatin1String("uncounted") || how == QLatin1String("empty") || how == QLatin1String("object")) {
            response.headers.removeIf([](const auto& h) { return h.first.compare("Content-Range", Qt::CaseInsensitive) == 0; });
        }
    }

    QByteArray anonKey_;
    std::shared_ptr<supabase::QtHttpTransport> inner_ = std::make_shared<supabase::QtHttpTransport>();
};

class SchoolSyncRoad : public test::SchoolParentRoad {
protected:
    void signIn(const BackendUser& parent) { SchoolParentRoad::signIn(parent, transport); }
    void syncPass() {
        transport->fetched.clear();
        transport->reads.clear();
        runSyncPass();
    }
    static QStringList keys(const auto& rows, auto key) {
        QStringList out;
        for (const auto& row : rows) out << row.*key;
        out.sort();
        return out;
    }
    QStringList localEvents() { return keys(db().getAllCalendarEvents(), &app::CalendarEventData::externalEventId); }
    QStringList localNotes() { return keys(db().getAllStudentNotes(), &app::StudentNoteData::noteId); }
    QStringList localAttendance() {
        return keys(db().getAllAttendanceEvents(), &app::AttendanceEventData::externalEventId);
    }
    // The parent's child in the ladybirds with that many trips, signed in and synced once:
    // the trips' keys.
    QStringList tripsSyncedFor(const BackendUser& parent, int trips) {
        school.enrol(parent, SchoolRows::newKey("mia-"), ladybirds, company, "Mia");
        QStringList events;
        for (int i = 0; i < trips; ++i) events << key(school.calendarEvent(SchoolRows::newKey("ev-"), company, ladybirds, "Trip"));
        signIn(parent);
        syncPass();
        EXPECT_EQ(localEvents(), sorted(events));
        return events;
    }
    static AppDatabase& db() { return AppDatabase::instance(); }
    static QString key(const QJsonObject& row, const char* name = "external_event_id") {
        return row.value(QLatin1String(name)).toString();
    }
    static QStringList sorted(QStringList list) {
        list.sort();
        return list;
    }

    std::shared_ptr<WatchingTransport> transport = std::make_shared<WatchingTransport>(backend.anonKey());
    const QString company = SchoolRows::newKey("school-");
    const QString ladybirds = SchoolRows::newKey("ladybirds-");
    const QString owls = SchoolRows::newKey("owls-");
};

TEST_F(SchoolSyncRoad, AParentGetsTheirRowsFirstAndThenOnlyWhatChanged) {
    const BackendUser anna = backend.signUp("SchA");
    const BackendUser boris = backend.signUp("SchB");
    const QString mia = SchoolRows::newKey("mia-");
    const QString tom = SchoolRows::newKey("tom-");
    school.enrol(anna, mia, ladybirds, company, "Mia");
    school.enrol(boris, tom, owls, company, "Tom");
    const QString trip = key(school.calendarEvent(SchoolRows::newKey("ev-"), company, ladybirds, "Ladybirds trip"));
    const QString fair = key(school.calendarEvent(SchoolRows::newKey("ev-"), company, QJsonValue(), "Summer fair"));
    const QString owlsTrip = key(school.calendarEvent(SchoolRows::newKey("ev-"), company, owls, "Owls trip"));
    const QString photos = key(school.calendarEvent(SchoolRows::newKey("ev-"), company, ladybirds, "Photo day"));
    const QString slept = key(school.note(mia, company, "Mia slept well"), "id");
    const QString painted = key(school.note(mia, company, "Mia painted a cat"), "id");
    const QString tooth = key(school.note(tom, company, "Tom lost a tooth"), "id");
    const QString swim = key(school.attendanceEvent(SchoolRows::newKey("at-"), company, {mia}, "Swimming"));
    const QString judo = key(school.attendanceEvent(SchoolRows::newKey("at-"), company, {tom}, "Judo"));

    signIn(anna);
    syncPass();
    EXPECT_EQ(localEvents(), sorted({trip, fair, photos}));
    EXPECT_EQ(localNotes(), sorted({slept, painted}));
    EXPECT_EQ(localAttendance(), QStringList{swim});
    ASSERT_EQ(db().getAllParentEnrollments(anna.id).size(), 1u);
    EXPECT_EQ(db().getAllParentEnrollments(anna.id).front().studentName, "Mia");
    // Boris's child, notes, group and enrolment never reach Anna's device.
    EXPECT_TRUE(db().getAllParentEnrollments(boris.id).empty());
    for (const QString& other : {owlsTrip, judo}) EXPECT_FALSE(localEvents().contains(other) || localAttendance().contains(other));
    EXPECT_FALSE(db().getStudentNoteByNoteId(tooth).has_value());
    const auto watermark = db().getSyncState("calendar_events")->lastPulledAt;
    ASSERT_TRUE(watermark.has_value());

    // The school renames the trip and withdraws a note.
    school.update("calendar_events", "external_event_id=eq." + trip, {{"title", "Ladybirds trip to the zoo"}});
    school.update("student_notes", "id=eq." + painted, {{"deleted_at", "2027-01-01T00:00:00Z"}});
    syncPass();
    EXPECT_EQ(db().getCalendarEventByExternalId(trip)->title, "Ladybirds trip to the zoo");
    EXPECT_EQ(localNotes(), QStringList{slept});
    ASSERT_TRUE(db().getStudentNoteByNoteId(painted).has_value());
    EXPECT_TRUE(db().getStudentNoteByNoteId(painted)->deletedAt.has_value());
    // Unchanged rows are not read again: only the changed one and the one carrying the
    // watermark's own instant, which the read includes.
    EXPECT_EQ(sorted(transport->fetched.value("calendar_events")), sorted({trip, photos}));
    EXPECT_EQ(transport->fetched.value("student_notes"), QStringList{painted});
    EXPECT_NE(db().getSyncState("calendar_events")->lastPulledAt, watermark);

    // The withdrawn note's deletion time lies ahead of every change; a note written now
    // still arrives, since the watermark follows updated_at alone.
    const QString drew = key(school.note(mia, company, "Mia drew a house"), "id");
    syncPass();
    EXPECT_EQ(localNotes(), sorted({slept, drew}));
}

TEST_F(SchoolSyncRoad, ABackendErrorInAFullCopyLeavesEveryLocalRowAndTheCopyIsDoneAgain) {
    const BackendUser anna = backend.signUp("SchC");
    const QString mia = SchoolRows::newKey("mia-");
    const QString ben = SchoolRows::newKey("ben-");
    school.enrol(anna, mia, ladybirds, company, "Mia");
    // Ben's rows are older than anything Anna's first pass stores; she is enrolled to him
    // only later, so that pass is a full copy and an incremental one would never see them.
    school.insert("students", {{"external_id", ben}, {"company_id", company}, {"name", "Ben"}});
    const QString owlsTrip = key(school.calendarEvent(SchoolRows::newKey("ev-"), company, owls, "Owls trip"));
    const QString benNote = key(school.note(ben, company, "Ben built a tower"), "id");
    const QString trip = key(school.calendarEvent(SchoolRows::newKey("ev-"), company, ladybirds, "Ladybirds trip"));
    const QString slept = key(school.note(mia, company, "Mia slept well"), "id");
    const QString swim = key(school.attendanceEvent(SchoolRows::newKey("at-"), company, {mia}, "Swimming"));
    signIn(anna);
    syncPass();
    ASSERT_EQ(localEvents(), QStringList{trip});
    ASSERT_EQ(localNotes(), QStringList{slept});

    school.insert("parent_enrollments", {{"parent_user_id", anna.id}, {"student_external_id", ben}, {"group_id", owls},
                                         {"student_name", "Ben"}, {"company_id", company}});
    transport->refused = {"calendar_events", "attendance_events", "student_notes"};
    syncPass();
    EXPECT_EQ(localEvents(), QStringList{trip});
    EXPECT_EQ(localNotes(), QStringList{slept});
    EXPECT_EQ(localAttendance(), QStringList{swim});
    EXPECT_TRUE(logs.texts().filter("Error in pull sync: ").size() == 1);
    EXPECT_TRUE(logs.texts().filter("Error in student notes pull sync: ").size() == 1);

    // The refused copy is not taken for done: the next pass copies everything again.
    transport->refused.clear();
    syncPass();
    EXPECT_EQ(localEvents(), sorted({trip, owlsTrip}));
    EXPECT_EQ(localNotes(), sorted({slept, benNote}));
    EXPECT_EQ(db().getAllParentEnrollments(anna.id).size(), 2u);
}

// A full copy reads on until it holds as many rows as the backend counts: a full last page
// asks for no empty one after it, and a backend that sends fewer rows than asked for is read
// on to the end instead of its first answer being taken for all.
TEST_F(SchoolSyncRoad, AFullCopyReadsUntilTheBackendsCountAndNoFurther) {
    struct Case {
        int events, pageRows, rowCap, reads;
    };
    for (const Case& c : {Case{4, 2, 0, 2}, Case{3, 2, 0, 2}, Case{2, 5, 0, 1}, Case{5, 4, 2, 3}}) {
        SCOPED_TRACE(testing::Message() << c.events << " events, pages of " << c.pageRows << ", cap " << c.rowCap);
        const BackendUser parent = backend.signUp("SchP");
        const QString kindergarten = SchoolRows::newKey("school-");
        const QString group = SchoolRows::newKey("group-");
        school.enrol(parent, SchoolRows::newKey("kid-"), group, kindergarten, "Kid");
        QStringList events;
        for (int i = 0; i < c.events; ++i) {
            events << key(school.calendarEvent(SchoolRows::newKey("ev-"), kindergarten, group, "Trip"));
        }
        signIn(parent);
        transport->reads.clear();
        transport->rowCap = c.rowCap;
        app::PullSyncPlan plan = app::CalendarPullSyncService::plan();
        plan.pageRows = c.pageRows;
        test::runTask(app::runSchoolPull(plan, {}), &clock.clock, 10, 100000, 2);
        EXPECT_EQ(transport->reads.value("calendar_events"), c.reads);
        EXPECT_EQ(localEvents(), sorted(events));

        // The next parent's case starts from an empty school database.
        db().clearCalendarData();
        supabase::SupabaseClient::dispose();
    }
}

// A full copy deletes local rows only after the backend's whole, counted answer: an empty
// body, a body that is no list or an answer without its count fail the pass, delete nothing
// and leave the copy to be done again.
TEST_F(SchoolSyncRoad, AFullCopyServedABrokenAnswerDeletesNothing) {
    const BackendUser anna = backend.signUp("SchH");
    const QStringList events = tripsSyncedFor(anna, 3);
    // A second child: the next pass is a full copy.
    school.enrol(anna, SchoolRows::newKey("ben-"), owls, company, "Ben");
    const QString owlsTrip = key(school.calendarEvent(SchoolRows::newKey("ev-"), company, owls, "Owls trip"));
    for (const char* how : {"empty", "object", "uncounted"}) {
        SCOPED_TRACE(how);
        transport->hostile = {{"calendar_events", QString::fromLatin1(how)}};
        syncPass();
        EXPECT_EQ(localEvents(), sorted(events));
    }
    transport->hostile.clear();
    syncPass();
    EXPECT_EQ(localEvents(), sorted(events + QStringList{owlsTrip}));
}

// A backend whose next page is the last one again: the read fails at the second page
// instead of asking for ever and piling up rows, in a full copy and in an incremental
// pass alike, and nothing is deleted.
TEST_F(SchoolSyncRoad, PagesThatDoNotAdvanceFailTheReadAndDeleteNothing) {
    const BackendUser anna = backend.signUp("SchS");
    const QStringList events = tripsSyncedFor(anna, 5);
    app::PullSyncPlan plan = app::CalendarPullSyncService::plan();
    plan.pageRows = 2;
    transport->hostile = {{"calendar_events", "stuck"}};
    for (const bool full : {true, false}) {
        SCOPED_TRACE(full ? "full copy" : "incremental");
        if (full) db().updateSyncStateMetadata("calendar_events", "an older enrolment");
        // Every row changed: an incremental read has more than a page to read.
        else school.update("calendar_events", "company_id=eq." + company, {{"description", "Bring a hat"}});
        transport->reads.clear();
        transport->firstAnswer.clear();
        QString error;
        try {
            test::runTask(app::runSchoolPull(plan, {}), &clock.clock, 10, 20000, 2);
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
        }
        EXPECT_TRUE(error.contains("do not advance")) << error.toStdString();
        EXPECT_EQ(transport->reads.value("calendar_events"), 2);
        EXPECT_EQ(localEvents(), sorted(events));
    }
}

// The enrolments are all the parent's rows in one answer: a missing or garbled body fails
// the pass and keeps every stored enrolment; the backend's real empty list still means
// the parent has none left.
TEST_F(SchoolSyncRoad, OnlyARealEmptyListOfEnrolmentsRemovesThem) {
    const BackendUser anna = backend.signUp("SchE");
    school.enrol(anna, SchoolRows::newKey("mia-"), ladybirds, company, "Mia");
    school.enrol(anna, SchoolRows::newKey("ben-"), owls, company, "Ben");
    signIn(anna);
    syncPass();
    ASSERT_EQ(db().getAllParentEnrollments(anna.id).size(), 2u);
    app::ParentEnrollmentsPullSyncService enrolments;
    for (const char* how : {"empty", "object"}) {
        SCOPED_TRACE(how);
        transport->hostile = {{"parent_enrollments", QString::fromLatin1(how)}};
        EXPECT_ANY_THROW(test::runTask(enrolments.pullParentEnrollments({}), &clock.clock, 10, 100000, 2));
        EXPECT_EQ(db().getAllParentEnrollments(anna.id).size(), 2u);
    }
    // The backend's answer is a real, empty list.
    transport->hostile = {{"parent_enrollments", "none"}};
    test::runTask(enrolments.pullParentEnrollments({}), &clock.clock, 10, 100000, 2);
    EXPECT_TRUE(db().getAllParentEnrollments(anna.id).empty());
}

// Pages follow (updated_at, key): a row edited between two page reads moves behind the
// cursor and is read again, never letting the row at the boundary slip past (offset pages
// skipped it and the full copy deleted it); rows that share one updated_at, more than a
// page of them, are paged through in one pass.
TEST_F(SchoolSyncRoad, PagesFollowTimeAndKeySoNoRowIsSkipped) {
    const BackendUser anna = backend.signUp("SchK");
    school.enrol(anna, SchoolRows::newKey("mia-"), ladybirds, company, "Mia");
    QStringList events;
    for (int i = 0; i < 5; ++i) events << key(school.calendarEvent(SchoolRows::newKey("ev-"), company, ladybirds, "Trip"));
    signIn(anna);
    syncPass();
    ASSERT_EQ(localEvents(), sorted(events));

    // A full copy (the enrolments' signature no longer matches) in pages of two; the school
    // edits the oldest row after the first page.
    db().updateSyncStateMetadata("calendar_events", "an older enrolment");
    transport->reads.clear();
    app::PullSyncPlan plan = app::CalendarPullSyncService::plan();
    plan.pageRows = 2;
    transport->afterRead = [&](const QString& table, int read) {
        if (table == QLatin1String("calendar_events") && read == 1)
            school.update("calendar_events", "external_event_id=eq." + events.first(), {{"title", "Trip, moved"}});
    };
    test::runTask(app::runSchoolPull(plan, {}), &clock.clock, 10, 100000, 2);
    transport->afterRead = nullptr;
    EXPECT_EQ(localEvents(), sorted(events));
    EXPECT_EQ(transport->reads.value("calendar_events"), 3);
    EXPECT_EQ(db().getCalendarEventByExternalId(events.first())->title, "Trip, moved");

    // One bulk change gives every row one updated_at; an incremental pass in pages of two
    // brings all five.
    school.update("calendar_events", "company_id=eq." + company, {{"description", "Bring a hat"}});
    test::runTask(app::runSchoolPull(plan, {}), &clock.clock, 10, 100000, 2);
    for (const QString& event : events) {
        SCOPED_TRACE(event.toStdString());
        EXPECT_EQ(db().getCalendarEventByExternalId(event)->description, std::optional<QString>("Bring a hat"));
    }
}

// More rows than a page with one updated_at (one bulk change of 10,001): the incremental
// pass with the program's own page size brings every one (it re-read the first 10,000 for ever).
TEST_F(SchoolSyncRoad, TenThousandAndOneRowsOfOneBulkChangeAllArrive) {
    const BackendUser anna = backend.signUp("SchT");
    school.enrol(anna, SchoolRows::newKey("mia-"), ladybirds, company, "Mia");
    QJsonArray rows;
    for (int i = 0; i < app::kSchoolPullPageRows + 1; ++i) {
        rows.append(QJsonObject{{"external_event_id", QStringLiteral("bulk-%1-%2").arg(company).arg(i, 5, 10, QLatin1Char('0'))},
                                {"title", "Trip"},
                                {"event_date", "2027-03-01T09:00:00Z"},
                                {"company_id", company},
                                {"group_id", ladybirds},
                                {"event_type", "task"}});
    }
    const auto written = backend.send("POST", "/rest/v1/calendar_events", QJsonDocument(rows).toJson(QJsonDocument::Compact),
                                      {{"Content-Profile", "nursery"}}, backend.serviceToken());
    ASSERT_EQ(written.status, 201) << written.body.left(300).toStdString();
    signIn(anna);
    syncPass();
    ASSERT_EQ(db().getAllCalendarEvents().size(), size_t(rows.size()));

    school.update("calendar_events", "company_id=eq." + company, {{"description", "Bring a hat"}});
    syncPass();
    qsizetype changed = 0;
    for (const auto& event : db().getAllCalendarEvents()) changed += event.description == std::optional<QString>("Bring a hat");
    EXPECT_EQ(changed, rows.size());
}

TEST_F(SchoolSyncRoad, SignOutEmptiesTheSchoolDatabase) {
    const BackendUser anna = backend.signUp("SchD");
    const QString mia = SchoolRows::newKey("mia-");
    school.enrol(anna, mia, ladybirds, company, "Mia");
    school.calendarEvent(SchoolRows::newKey("ev-"), company, ladybirds, "Ladybirds trip");
    school.note(mia, company, "Mia slept well");
    signIn(anna);
    syncPass();
    ASSERT_FALSE(localEvents().isEmpty());

    // What the shell's sign-out runs: the timer stops and the school data goes.
    const auto services = app::chatAuthWrapperServices();
    services->stopSchoolSync();
    test::runTask(services->clearSchoolData());
    EXPECT_TRUE(localEvents().isEmpty());
    EXPECT_TRUE(localNotes().isEmpty());
    EXPECT_TRUE(db().getAllParentEnrollments(anna.id).empty());
    EXPECT_FALSE(db().getSyncState("calendar_events").has_value());
}

// The shell's own steps over the program's services: the sync starts only for a parent, and
// the sign-out stops its timer before the data and the cached flag go, so that no later pass
// brings the account's rows back.
TEST_F(SchoolSyncRoad, TheShellSyncsOnlyForAParentAndEndsTheSyncBeforeItsDataAtSignOut) {
    const BackendUser anna = backend.signUp("SchE");
    school.enrol(anna, SchoolRows::newKey("mia-"), ladybirds, company, "Mia");
    school.calendarEvent(SchoolRows::newKey("ev-"), company, ladybirds, "Ladybirds trip");
    signIn(anna);
    const auto services = app::chatAuthWrapperServices();
    app::CalendarSyncManager& sync = app::CalendarSyncManager::instance();

    app::CalendarService::setParentAnswerForTests(false);
    const std::function<bool()> stillSignedIn = [] { return true; };
    test::runTask(app::school_session::startForParent(services, stillSignedIn), &clock.clock);
    clock.clock.advance(app::CalendarSyncManager::kPeriodMs * 2);
    EXPECT_FALSE(sync.isPeriodic());
    EXPECT_TRUE(transport->reads.isEmpty());

    app::CalendarService::setParentAnswerForTests(true);
    test::runTask(app::school_session::startForParent(services, stillSignedIn), &clock.clock);
    EXPECT_TRUE(sync.isPeriodic());
    ASSERT_TRUE(test::waitUntil([&] {
        clock.clock.flush();
        return !localEvents().isEmpty() && !sync.isSyncing();
    }, 20000));
    // What the check keeps for a parent when the backend cannot be asked.
    const QString flag = app::ParentStatusHelper::prefsKey(anna.id);
    platform::Preferences::instance().setBool(flag, true);

    const QStringList accounts{anna.id, anna.id};
    test::runTask(app::school_session::end(services, accounts), &clock.clock);
    EXPECT_FALSE(sync.isPeriodic());
    EXPECT_TRUE(localEvents().isEmpty());
    EXPECT_FALSE(platform::Preferences::instance().getBool(flag).has_value());
    transport->reads.clear();
    clock.clock.advance(app::CalendarSyncManager::kPeriodMs * 2);
    EXPECT_TRUE(transport->reads.isEmpty());
    EXPECT_TRUE(localEvents().isEmpty());
}

}  // namespace
