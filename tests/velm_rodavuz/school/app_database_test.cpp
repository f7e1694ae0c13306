// The school database: its file, schema and opening, the write checks, the upserts by the
// backend's key, the range reads, the enrolment reads, the watermark rows, the clearing and
// the log copied back off the writing thread.
#include "velm_chat/database/sqlite.h"
#include "velm_chat/database/table_schema.h"
#include "velm_chat/database/wal_checkpointer.h"
#include "velm_rodavuz/school/app_database.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <functional>


using namespace velm;
using app::AppDatabase;

namespace {

// The tests work on the one process-wide instance. The destructor's body runs before the members
// are destroyed, so the database is closed before the temporary folder goes, and the next test
// starts with a new instance.
class AppDatabaseTest : public ::testing::Test {
protected:
    ~AppDatabaseTest() override { AppDatabase::disposeInstance(); }

    QString filePath() const { return QDir(dir.folders()->applicationSupport()).filePath("velm_app.db"); }
    // The instance is looked up on each call and not kept as a reference, because some tests
    // dispose of it halfway and go on with the one that replaces it.
    AppDatabase& db() { return AppDatabase::instance(); }
    qint64 scalar(const QString& sql) { return db().connection().select(sql).front().at(0).toInteger(); }

    // Fills what an insert needs and leaves description and deletedAt unset, so a test can tell a
    // column that was not carried from one that was set to null.
    static app::CalendarEventsCompanion event(const QString& key, const QString& date, const QString& title = "Trip") {
        app::CalendarEventsCompanion c;
        c.externalEventId = key;
        c.title = title;
        c.eventDate = date;
        c.companyId = QStringLiteral("school");
        c.updatedAt = QStringLiteral("2025-01-01T00:00:00Z");
        c.createdAt = QStringLiteral("2025-01-01T00:00:00Z");
        return c;
    }
    // The event date, the recurrence dates and the two booleans stay unset; a test that depends on
    // them sets them itself or checks their defaults.
    static app::AttendanceEventsCompanion attendance(const QString& key, const QString& type) {
        app::AttendanceEventsCompanion c;
        c.externalEventId = key;
        c.name = QStringLiteral("Swimming");
        c.eventType = type;
        c.startTime = QStringLiteral("2024-01-15T08:00:00.000Z");
        c.companyId = QStringLiteral("school");
        c.updatedAt = QStringLiteral("2025-01-01T00:00:00Z");
        c.createdAt = QStringLiteral("2025-01-01T00:00:00Z");
        return c;
    }

    test::FakeClockScope clock;
    test::TempDir dir;
};

TEST_F(AppDatabaseTest, TheFileIsMadeAtTheFirstStatementWithItsTablesIndexesAndVersion) {
    AppDatabase::instance();
    EXPECT_FALSE(QFile::exists(filePath()));
    // Clearing serves as the first statement because it adds no row, so the count of 0 further
    // down still holds.
    db().clearCalendarData();
    ASSERT_TRUE(QFile::exists(filePath()));
    EXPECT_EQ(scalar("PRAGMA user_version"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN ('calendar_events', "
                     "'attendance_events', 'student_notes', 'parent_enrollments', 'sync_states')"),
              5);
    // Indexes that SQLite makes by itself for a UNIQUE or PRIMARY KEY constraint are named
    // sqlite_autoindex_..., so they don't count towards the 19.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'"), 19);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM calendar_events"), 0);
    // SQLite keeps the CREATE statement's text, so the quotes and spacing in the expected fragment
    // have to match the schema's own wording.
    const auto ddl = db().connection().select("SELECT sql FROM sqlite_master WHERE name = 'attendance_events'");
    EXPECT_TRUE(ddl.front().at(0).toText().contains(
        R"("is_open_time" INTEGER NOT NULL DEFAULT 0 CHECK ("is_open_time" IN (0, 1)))"));
    EXPECT_EQ(db().connection().select("PRAGMA journal_mode").front().at(0).toText(), "wal");
}

TEST_F(AppDatabaseTest, AnOpenedFileOfAnyVersionKeepsItsTablesAndReadsVersionOne) {
    // 1 is the version a new file gets and 3 is a higher one. Each round stores a row, drops an
    // index, stamps the version and reopens the file, which shows whether opening rebuilt
    // anything.
    for (const int stored : {1, 3}) {
        SCOPED_TRACE(stored);
        // In the first round this creates the file; in the second it removes the row left by the
        // first. The index is already gone by then, hence the IF EXISTS below.
        db().clearCalendarData();
        db().upsertCalendarEvent(event("kept", "2025-03-01"));
        db().connection().exec("DROP INDEX IF EXISTS idx_calendar_events_event_date");
        db().connection().exec(QStringLiteral("PRAGMA user_version = %1").arg(stored));
        // The version is read when a file is opened, so the instance has to go before the next
        // db() call can meet the stamped number.
        AppDatabase::disposeInstance();
        EXPECT_TRUE(db().getCalendarEventByExternalId("kept").has_value());
        EXPECT_EQ(scalar("PRAGMA user_version"), 1);
        // Nothing was created again: the dropped index stays dropped.
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_calendar_events_event_date'"), 0);
    }
}

TEST_F(AppDatabaseTest, ClosingAFileNeverOpenedLeavesNoFileAndLaterStatementsFail) {
    // Closing must not open the file just to shut it. After that the instance doesn't open on
    // demand as a fresh one would: the read throws, and it leaves no file behind either.
    AppDatabase::instance().close();
    EXPECT_FALSE(QFile::exists(filePath()));
    EXPECT_ANY_THROW(db().getAllCalendarEvents());
    EXPECT_FALSE(QFile::exists(filePath()));
}

TEST_F(AppDatabaseTest, WritesAreCheckedBeforeSqliteAndARefusalNamesNoText) {
    // The key may have 255 characters: 255 are stored and 256 refused. SQLite doesn't enforce a
    // length declared in a column type, so the limit has to be checked before the statement runs.
    db().upsertCalendarEvent(event(QString(255, 'k'), "2025-03-01"));
    EXPECT_THROW(db().upsertCalendarEvent(event(QString(256, 'k'), "2025-03-01")), chat::InvalidDataException);

    app::StudentNotesCompanion note;
    note.noteId = QStringLiteral("n1");
    note.studentExternalId = QString(300, 's');
    note.companyId = QStringLiteral("school");
    note.note = QStringLiteral("private words about a child");
    note.createdAt = note.updatedAt = QStringLiteral("2025-01-01T00:00:00Z");
    // The message itself is examined, which EXPECT_THROW can't do. It has to name the column at
    // fault without carrying the text of the note.
    try {
        db().upsertStudentNote(note);
        FAIL() << "a 300-character student id was stored";
    } catch (const chat::InvalidDataException& e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).contains("studentExternalId"));
        EXPECT_FALSE(QString::fromUtf8(e.what()).contains("private words"));
    }
    EXPECT_FALSE(db().getStudentNoteByNoteId("n1").has_value());

    // A new row that lacks a column every insert needs is refused too; the booleans default to 0.
    auto missing = attendance("a1", "one_time");
    // An empty Value means the column is not carried at all, which differs from a carried null.
    // The same row with its start time is accepted two lines below, so the missing column is what
    // caused the refusal.
    missing.startTime = chat::Value<QString>();
    EXPECT_THROW(db().upsertAttendanceEvent(missing), chat::InvalidDataException);
    db().upsertAttendanceEvent(attendance("a1", "one_time"));
    EXPECT_FALSE(db().getAttendanceEventByExternalId("a1")->isOpenTime);
    EXPECT_FALSE(db().getAttendanceEventByExternalId("a1")->requiresCheckout);
}

TEST_F(AppDatabaseTest, AnUpsertByTheBackendsKeyUpdatesTheRowItFinds) {
    db().upsertCalendarEvent(event("e1", "2025-03-01", "First"));
    // The id is compared after the second upsert: an update in place keeps it, while deleting and
    // inserting again would hand out a new one.
    const qint64 id = db().getCalendarEventByExternalId("e1")->id;
    db().upsertCalendarEvent(event("e1", "2025-03-01", "Second"));
    const auto row = db().getCalendarEventByExternalId("e1");
    EXPECT_EQ(row->title, "Second");
    EXPECT_EQ(row->id, id);
    EXPECT_EQ(db().getAllCalendarEvents().size(), 1u);

    auto keyless = event("e2", "2025-03-01");
    keyless.externalEventId = chat::Value<QString>();
    // Without a key there is no row to look for, and that is reported as invalid_argument and not
    // as the InvalidDataException a bad column gives.
    EXPECT_THROW(db().upsertCalendarEvent(keyless), std::invalid_argument);
    EXPECT_EQ(db().getAllCalendarEvents().size(), 1u);
    // Deleting a key that isn't stored is no error and leaves the other rows alone.
    db().hardDeleteCalendarEvent("nothing-of-that-key");
    EXPECT_EQ(db().getAllCalendarEvents().size(), 1u);
}

// A second upsert of a stored key changes the columns it carries and no others, whether it
// carries every column an insert needs or only some.
TEST_F(AppDatabaseTest, AnUpsertOfAStoredKeyChangesOnlyTheColumnsItCarries) {
    // change edits the second upsert's columns before it is sent, and expect checks the row that
    // results from it.
    struct Case {
        const char* name;
        std::function<void(app::CalendarEventsCompanion&)> change;
        std::function<void(const app::CalendarEventData&)> expect;
    };
    const Case cases[] = {
        {"every column an insert needs",
         [](auto& c) {
             c.title = QStringLiteral("Second");
             // A carried null is written and so clears the deletion mark, while the description,
             // which is not carried, keeps the first upsert's text.
             c.deletedAt = chat::Value<QString>::null();
         },
         [](const auto& row) {
             EXPECT_EQ(row.title, "Second");
             EXPECT_EQ(row.description, "Bring boots");
             EXPECT_FALSE(row.deletedAt.has_value());
         }},
        {"only the key and a title",
         [](auto& c) {
             // Starting from an empty companion drops the date and the other columns that event()
             // filled in, so only the key and the title are sent.
             c = app::CalendarEventsCompanion();
             c.externalEventId = QStringLiteral("e1");
             c.title = QStringLiteral("Second");
         },
         [](const auto& row) {
             EXPECT_EQ(row.title, "Second");
             EXPECT_EQ(row.eventDate, "2025-03-01");
             EXPECT_EQ(row.deletedAt, "2025-02-01T00:00:00Z");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        db().clearCalendarData();
        // The first row has a description and a deletion mark, two columns event() leaves out, so
        // each case can show whether they were kept or overwritten.
        auto first = event("e1", "2025-03-01", "First");
        first.description = QStringLiteral("Bring boots");
        first.deletedAt = QStringLiteral("2025-02-01T00:00:00Z");
        db().upsertCalendarEvent(first);
        const qint64 id = db().getCalendarEventByExternalId("e1")->id;
        auto second = event("e1", "2025-03-01");
        c.change(second);
        db().upsertCalendarEvent(second);
        const auto row = db().getCalendarEventByExternalId("e1");
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->id, id);
        c.expect(*row);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM calendar_events"), 1);
    }
    // A new key with only some of them is still refused, and nothing is stored.
    app::CalendarEventsCompanion partial;
    // These are the same two columns that were enough for the stored key e1. For e2 there is no
    // row to update, so the insert's full set is required.
    partial.externalEventId = QStringLiteral("e2");
    partial.title = QStringLiteral("Lonely");
    EXPECT_THROW(db().upsertCalendarEvent(partial), chat::InvalidDataException);
    EXPECT_FALSE(db().getCalendarEventByExternalId("e2").has_value());
}

TEST_F(AppDatabaseTest, RangeReadsHoldTheirEndsAndLeaveDeletedRowsOut) {
    const auto end = core::DateTime::utc(2025, 3, 31, 23, 59, 59);
    // This row's date equals the end of the range and must be returned; the next one is 1 ms later
    // and must not be.
    db().upsertCalendarEvent(event("at-end", end.toIso8601String()));
    db().upsertCalendarEvent(event("after-end", "2025-03-31T23:59:59.001Z"));
    // The date lies well inside the range, so the deletion mark alone keeps this row out. The read
    // by key further down still finds it.
    auto gone = event("deleted", "2025-03-10T10:00:00.000Z");
    gone.deletedAt = QStringLiteral("2025-03-11T00:00:00Z");
    db().upsertCalendarEvent(gone);
    QStringList keys;
    for (const auto& row : db().getCalendarEventsByDateRange(core::DateTime::utc(2025, 3, 1), end)) keys << row.externalEventId;
    EXPECT_EQ(keys, QStringList{"at-end"});
    EXPECT_TRUE(db().getCalendarEventByExternalId("deleted").has_value());

    // A nullptr stands for a date the row doesn't have. The last field says whether the read from
    // 1 to 31 March 2024 should return the row.
    struct Case {
        const char* key;
        const char* type;
        const char* eventDate;
        const char* start;
        const char* end;
        bool returned;
    };
    // Recurring and interval rows count when their recurrence dates overlap the range, ends
    // included: one that ended on 2024-03-01 is still in. A one-time row is judged by its event
    // date alone, so recurrence dates spanning all of 2024 don't bring it in. The weekly row has
    // dates that would fit either rule, but its type matches neither.
    const Case cases[] = {
        {"open-ended", "recurring", nullptr, "2024-01-15", nullptr, true},
        {"ended-on-first-day", "scheduled_interval", nullptr, "2024-01-15", "2024-03-01", true},
        {"one-time-last-day", "one_time", "2024-03-31", nullptr, nullptr, true},
        {"starts-after", "recurring", nullptr, "2024-04-01", nullptr, false},
        {"one-time-undated", "one_time", nullptr, nullptr, nullptr, false},
        {"one-time-with-recurrence-dates", "one_time", nullptr, "2024-01-01", "2024-12-31", false},
        {"other-kind", "weekly", "2024-03-05", "2024-01-01", nullptr, false},
    };
    for (const Case& c : cases) {
        auto row = attendance(c.key, c.type);
        row.eventDate = chat::Value<QString>::of(c.eventDate ? std::optional<QString>(c.eventDate) : std::nullopt);
        row.recurrenceStartDate = chat::Value<QString>::of(c.start ? std::optional<QString>(c.start) : std::nullopt);
        row.recurrenceEndDate = chat::Value<QString>::of(c.end ? std::optional<QString>(c.end) : std::nullopt);
        db().upsertAttendanceEvent(row);
    }
    QStringList found;
    for (const auto& row :
         db().getAttendanceEventsByDateRange(core::DateTime::utc(2024, 3, 1), core::DateTime::utc(2024, 3, 31, 23))) {
        found << row.externalEventId;
    }
    // Each row is checked by its own key, so a failure names the case and doesn't hide the others.
    for (const Case& c : cases) EXPECT_EQ(found.contains(c.key), c.returned) << c.key;
    // Rows without a recurrence start come first.
    EXPECT_EQ(found.value(0), "one-time-last-day");
}

TEST_F(AppDatabaseTest, EnrolmentReadsAndCleanupTellEmptyStudentsApart) {
    // The enrolment e2 has an empty student id, and mia is stored before ben so that the order of
    // the read can be told from the order of the inserts.
    for (const auto& [id, student] : {std::pair{"e1", "mia"}, {"e2", ""}, {"e3", "ben"}}) {
        app::ParentEnrollmentsCompanion row;
        row.enrollmentId = QString::fromLatin1(id);
        row.parentUserId = QStringLiteral("parent");
        row.studentExternalId = QString::fromLatin1(student);
        row.companyId = QStringLiteral("school");
        row.createdAt = row.updatedAt = QStringLiteral("2025-01-01T00:00:00Z");
        db().upsertParentEnrollment(row);
    }
    // This read leaves out the enrolment without a student and returns the rest by student id, ben
    // before mia.
    QStringList students;
    for (const auto& row : db().getAllParentEnrollments("parent")) students << row.studentExternalId;
    EXPECT_EQ(students, (QStringList{"ben", "mia"}));
    // The cleanup read returns enrolment ids, and here e2 is included, so a row the other read
    // leaves out can still be found. The ids are sorted because no order is expected of them.
    QStringList ids = db().getParentEnrollmentsForCleanup("parent");
    ids.sort();
    EXPECT_EQ(ids, (QStringList{"e1", "e2", "e3"}));
    EXPECT_TRUE(db().getAllParentEnrollments("another parent").empty());
}

TEST_F(AppDatabaseTest, WatermarkRowsKeepTheOtherColumnAndTheirLocalTime) {
    // In January Berlin is one hour ahead of UTC, so the clock set to 09:30 UTC below has to read
    // back as 10:30 local time.
    test::ScopedTimeZone berlin("Europe/Berlin");
    clock.clock.setNowMicros(core::DateTime::utc(2025, 1, 10, 9, 30).microsecondsSinceEpoch());
    // The first update creates the row with no metadata. The metadata update that follows must
    // then leave the pull time as it was.
    db().updateLastPulledAt("calendar_events", "2025-01-10T09:00:00.000Z");
    auto state = db().getSyncState("calendar_events");
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->metadata, std::nullopt);
    db().updateSyncStateMetadata("calendar_events", "mia:ladybirds");
    state = db().getSyncState("calendar_events");
    EXPECT_EQ(state->lastPulledAt, "2025-01-10T09:00:00.000Z");
    EXPECT_EQ(state->metadata, "mia:ladybirds");
    EXPECT_EQ(state->updatedAt.hour(), 10);
    EXPECT_EQ(state->updatedAt.minute(), 30);
    // The raw column is read as well, since the parsed value wouldn't show that the offset is
    // stored with the time, after a space.
    const auto stored = db().connection().select("SELECT updated_at FROM sync_states").front().at(0).toText();
    EXPECT_TRUE(stored.endsWith(" +01:00")) << stored.toStdString();
}

TEST_F(AppDatabaseTest, ClearingEmptiesTheSchoolTablesAndTheirWatermarksButKeepsCounting) {
    db().upsertCalendarEvent(event("e1", "2025-03-01"));
    db().upsertAttendanceEvent(attendance("a1", "one_time"));
    for (const char* entity : {"calendar_events", "attendance_events", "student_notes", "parent_enrollments"}) {
        db().updateLastPulledAt(entity, "2025-01-01T00:00:00.000Z");
    }
    // Kept for the last check. A plain SQLite rowid starts again at 1 once its table is empty, so
    // e2 would get the id e1 had; the ids here must go on rising.
    const qint64 before = db().getCalendarEventByExternalId("e1")->id;
    db().clearCalendarData();
    EXPECT_TRUE(db().getAllCalendarEvents().empty());
    EXPECT_TRUE(db().getAllAttendanceEvents().empty());
    // With its watermark row gone, a table has no stored pull time left from before the clearing.
    for (const char* entity : {"calendar_events", "attendance_events", "student_notes", "parent_enrollments"}) {
        EXPECT_FALSE(db().getSyncState(entity).has_value()) << entity;
    }
    db().upsertCalendarEvent(event("e2", "2025-03-01"));
    EXPECT_GT(db().getCalendarEventByExternalId("e2")->id, before);
}

}  // namespace

namespace {

// Commits under a hold stay in the log (the file itself does not change) however many pages
// they write; the last hold released restores the automatic copy and copies the log back.
// A pull's chunk commits leave copying the log back to the checkpoint thread; closing with
// a copy under way loses no commit.
TEST_F(AppDatabaseTest, ChunkCommitsLeaveTheLogsCopyBackToTheCheckpointThread) {
    // This first write opens the file, so the connection and its checkpointer exist before they
    // are asked for and the size taken below is that of a real file.
    db().upsertCalendarEvent(event("first", "2025-03-01"));
    chat::sqlite::WalCheckpointer* checkpointer = db().connection().checkpointer();
    ASSERT_NE(checkpointer, nullptr);
    const qint64 fileBefore = QFileInfo(filePath()).size();
    const QString bulky(6000, QLatin1Char('x'));  // overflow pages: a commit writes several
    for (int commit = 0; commit < 150; ++commit) {
        // Each commit writes 4 rows of 6000 characters, so the loop stores 600 rows and about 3.6
        // million characters.
        db().inTransaction([&] {
            for (int i = 0; i < 4; ++i) {
                auto row = event(QStringLiteral("e%1-%2").arg(commit).arg(i), "2025-03-02");
                row.description = bulky;
                db().upsertCalendarEvent(row);
            }
        });
        // The commits' own copy is the backstop for a thread that fell far behind (a loaded
        // machine can starve it): each commit here gives the thread its turn.
        checkpointer->waitIdle();
    }
    EXPECT_GE(checkpointer->checkpointsDone(), 1);
    EXPECT_EQ(checkpointer->inlineCheckpoints(), 0) << "a commit copied the log back itself";
    EXPECT_EQ(checkpointer->checkpointsFailed(), 0);
    // In WAL mode commits go to a separate log, so the main file grows only when the log is copied
    // back. The bound of 600,000 bytes is far below what was written and leaves room for a last
    // part still in the log.
    EXPECT_GT(QFileInfo(filePath()).size(), fileBefore + 100 * 6000);

    // There is no waitIdle after this larger commit, so the instance may be disposed of while the
    // checkpoint thread is still copying.
    db().inTransaction([&] {
        for (int i = 0; i < 200; ++i) {
            auto row = event(QStringLiteral("last-%1").arg(i), "2025-03-03");
            row.description = bulky;
            db().upsertCalendarEvent(row);
        }
    });
    AppDatabase::disposeInstance();
    // One first row, 150 times 4 from the loop and 200 from the last transaction make 801. The
    // count is read through a new instance, so it comes from what was on disk.
    EXPECT_EQ(db().getAllCalendarEvents().size(), 801u);
    EXPECT_EQ(db().connection().select("PRAGMA integrity_check").front().at(0).toText(), "ok");
}

}  // namespace
