// Backend rows of the school tables into stored rows, stored rows into the calendar's
// events (a bad stored row costs only itself), and the attachment helpers.
#include "velm_rodavuz/school/app_database.h"
#include "velm_rodavuz/school/school_records.h"
#include "velm_rodavuz/school/unified_calendar_event.h"
#include "velm_rodavuz/services/calendar_service.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::app;

namespace {

// Converts backend rows into stored rows, reads stored rows back as calendar events and checks
// what becomes of missing, malformed or oddly typed values on each way. school_rows throws
// SchoolRowError for a row without a required value and fills other gaps; on reading, a bad date
// drops its row, while a bad colour or pattern only reads as absent. Tests that store rows share
// the AppDatabase singleton and dispose of it at their end. attendanceRow gives a small usable
// row, in which keys from extra are added or replace its own.
QJsonObject attendanceRow(QJsonObject extra) {
    QJsonObject row{{"external_event_id", "a1"}, {"name", "Swimming"}, {"company_id", "school"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) row.insert(it.key(), it.value());
    return row;
}

// The start falls back on event_date, created_at or recurrence_start_date, and at last on the
// current time, so none of these rows is lost for want of one. With no end_time either, the end
// equals the start.
TEST(SchoolRowsTest, AttendanceRowsGetAStartAndANormalisedType) {
    // The conversion and the expected text each read the clock; if it moved in between, the
    // milliseconds could differ.
    test::FakeClockScope clock;
    struct Case {
        QJsonObject extra;
        QString start;
    };
    // Bare dates become midnight UTC, and a time with an offset is converted: 09:30+02:00 is
    // 07:30Z. An empty start_time counts as missing. An unreadable date leads to the current time,
    // not to an exception.
    const Case cases[] = {
        {{{"event_date", "2025-03-07"}}, "2025-03-07T00:00:00.000Z"},
        {{{"created_at", "2025-03-07T09:30:00+02:00"}}, "2025-03-07T07:30:00.000Z"},
        {{{"recurrence_start_date", "2025-04-01"}, {"start_time", ""}}, "2025-04-01T00:00:00.000Z"},
        {{}, core::DateTime::nowUtc().toIso8601String()},
        {{{"event_date", "not-a-date"}}, core::DateTime::nowUtc().toIso8601String()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QJsonDocument(c.extra).toJson().toStdString());
        const auto stored = school_rows::attendanceEvent(attendanceRow(c.extra));
        EXPECT_EQ(stored.startTime.value(), c.start);
        EXPECT_EQ(stored.endTime.value(), c.start);
        EXPECT_EQ(stored.studentExternalIds.value(), "[]");
    }
    // A capital inside a word starts a new part, yet RECURRING is not split letter by letter. An
    // unknown type is lower-cased and kept; the expander then yields nothing for an event of type
    // weekly.
    for (const auto& [given, stored] : {std::pair{"OneTime", "one_time"}, {"", "one_time"}, {"Weekly", "weekly"},
                                        {"ScheduledInterval", "scheduled_interval"}, {"RECURRING", "recurring"}}) {
        EXPECT_EQ(school_rows::normalizedEventType(given), stored) << given;
    }
}

TEST(SchoolRowsTest, RequiredKeysSkipTheRowAndLongTextsAreFittedNotKeys) {
    EXPECT_THROW(school_rows::calendarEvent({{"title", "No key"}}), SchoolRowError);
    EXPECT_THROW(school_rows::studentNote({{"id", 7}}), SchoolRowError);
    const QJsonObject calendar{{"external_event_id", "e1"}, {"title", QString(600, 'x')}, {"event_date", "2025-03-01"},
                               {"company_id", "school"}, {"updated_at", "2025-01-01T00:00:00Z"},
                               {"created_at", "2025-01-01T00:00:00Z"}};
    const auto stored = school_rows::calendarEvent(calendar);
    // A title of 600 characters is cut to 500 and the row is kept.
    EXPECT_EQ(stored.title.value()->size(), 500);
    EXPECT_EQ(stored.metadata.value(), "{}");

    const QJsonObject note{{"id", "n1"}, {"student_external_id", "mia"}, {"company_id", "school"}, {"note", "Slept"},
                           {"created_at", "2025-01-01T00:00:00Z"}, {"updated_at", "2025-01-01T00:00:00Z"},
                           {"attachment_urls", QJsonArray{}}, {"attachment_names", QJsonArray{"a.pdf"}}};
    const auto storedNote = school_rows::studentNote(note);
    // An empty list is stored as null, a filled one as JSON text, so a reader has to expect both.
    EXPECT_TRUE(storedNote.attachmentUrls.isNull());
    EXPECT_EQ(storedNote.attachmentNames.value(), R"(["a.pdf"])");

    const auto enrolment = school_rows::parentEnrollment({{"id", "en1"}, {"parent_user_id", "someone else"}}, "me");
    // The parent id passed in wins over the one in the row.
    EXPECT_EQ(enrolment.parentUserId.value(), "me");
    // A missing student id does not refuse the enrolment; it becomes empty text.
    EXPECT_EQ(enrolment.studentExternalId.value(), "");
}

// The pull reads a row's key, label, updated_at and deleted_at once and hands them on: each
// lands in its own column, and a missing time of an attendance row is still now.
TEST(SchoolRowsTest, TheHeadOfARowLandsInItsOwnColumns) {
    test::FakeClockScope clock;
    // Three different days, so that a time written to the wrong column shows up.
    const QJsonObject times{{"updated_at", "2025-01-02T00:00:00Z"}, {"deleted_at", "2025-01-03T00:00:00Z"},
                            {"created_at", "2025-01-01T00:00:00Z"}};
    const auto with = [&](QJsonObject row) {
        for (auto it = times.begin(); it != times.end(); ++it) row.insert(it.key(), it.value());
        return row;
    };
    struct Stored {
        std::optional<QString> key, label, updatedAt, deletedAt, createdAt;
    };
    // The label sits under another name in each kind of row: title, name or note.
    const auto head = [](const QJsonObject& row, const char* key, const char* label) {
        return school_rows::rowHead(row, key, label);
    };
    const QJsonObject calendar = with({{"external_event_id", "e1"}, {"title", "Trip"}, {"event_date", "2025-03-01"},
                                       {"company_id", "school"}});
    const QJsonObject attendance = with(attendanceRow({}));
    const QJsonObject note = with({{"id", "n1"}, {"student_external_id", "mia"}, {"company_id", "school"}, {"note", "Slept"}});
    const auto c = school_rows::calendarEvent(calendar, head(calendar, "external_event_id", "title"));
    const auto a = school_rows::attendanceEvent(attendance, head(attendance, "external_event_id", "name"));
    const auto n = school_rows::studentNote(note, head(note, "id", "note"));
    const std::pair<Stored, Stored> cases[] = {
        {{"e1", "Trip", times["updated_at"].toString(), times["deleted_at"].toString(), times["created_at"].toString()},
         {c.externalEventId.value(), c.title.value(), c.updatedAt.value(), c.deletedAt.value(), c.createdAt.value()}},
        {{"a1", "Swimming", times["updated_at"].toString(), times["deleted_at"].toString(), times["created_at"].toString()},
         {a.externalEventId.value(), a.name.value(), a.updatedAt.value(), a.deletedAt.value(), a.createdAt.value()}},
        {{"n1", "Slept", times["updated_at"].toString(), times["deleted_at"].toString(), times["created_at"].toString()},
         {n.noteId.value(), n.note.value(), n.updatedAt.value(), n.deletedAt.value(), n.createdAt.value()}},
    };
    for (const auto& [want, got] : cases) {
        SCOPED_TRACE(want.key->toStdString());
        EXPECT_EQ(got.key, want.key);
        EXPECT_EQ(got.label, want.label);
        EXPECT_EQ(got.updatedAt, want.updatedAt);
        EXPECT_EQ(got.deletedAt, want.deletedAt);
        EXPECT_EQ(got.createdAt, want.createdAt);
    }

    const QJsonObject timeless = attendanceRow({});
    const auto bare = school_rows::attendanceEvent(timeless, head(timeless, "external_event_id", "name"));
    // Missing times are filled from now(), whereas the start in the first test falls back on
    // nowUtc().
    EXPECT_EQ(bare.updatedAt.value(), core::DateTime::now().toIso8601String());
    EXPECT_EQ(bare.createdAt.value(), core::DateTime::now().toIso8601String());
    // A missing deleted_at has to stay null: filled with the present time like the others, it
    // would mark a live row as deleted.
    EXPECT_TRUE(bare.deletedAt.isNull());
    // The head's label is required as the key is: a row without one is skipped.
    EXPECT_THROW(school_rows::rowHead({{"external_event_id", "e2"}}, "external_event_id", "title"), SchoolRowError);
}

// QJsonDocument takes only an object or an array at its top, so text, numbers, booleans and null
// need a way of their own. 4280391411 is above the signed 32-bit limit of 2147483647 and must
// still come out as a whole number, without an exponent.
TEST(SchoolRowsTest, JsonTextOfEveryKindOfValue) {
    const std::pair<QJsonValue, const char*> cases[] = {
        {QJsonObject{{"color", 4280391411LL}, {"tags", QJsonArray{true, QJsonValue()}}}, R"({"color":4280391411,"tags":[true,null]})"},
        {QJsonObject{}, "{}"},
        {QJsonArray{"a", 2, QJsonObject{{"k", "é"}}}, R"(["a",2,{"k":"é"}])"},
        {QJsonArray{}, "[]"},
        {QJsonValue("Bring a \"coat\""), R"("Bring a \"coat\"")"},
        {QJsonValue(2.5), "2.5"},
        {QJsonValue(false), "false"},
        {QJsonValue(), "null"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(school_rows::jsonText(value), QString::fromUtf8(text)) << text;
}

TEST(SchoolRowsTest, AttachmentsAndTheirSizes) {
    // A size may come as text or as a number: "2048" is parsed, 12.9 loses its fraction, and
    // unreadable text or null gives 0.
    for (const auto& [size, bytes] : {std::pair{QJsonValue("2048"), 2048}, {QJsonValue(12.9), 12}, {QJsonValue("big"), 0},
                                      {QJsonValue(), 0}}) {
        EXPECT_EQ(TaskAttachment::fromJson({{"name", "Report.PDF"}, {"size", size}}).size, bytes);
    }
    // With only a name given, the type becomes the general binary one. isPdf still holds, so the
    // extension, compared in lower case, decides.
    const TaskAttachment pdf = TaskAttachment::fromJson({{"name", "Report.PDF"}});
    EXPECT_EQ(pdf.fileExtension(), "pdf");
    EXPECT_TRUE(pdf.isPdf());
    EXPECT_EQ(pdf.type, "application/octet-stream");
    // The unit changes at exactly 1024 and at 1048576, which is 1024 times 1024; bytes are shown
    // without a decimal.
    for (const auto& [size, text] : {std::pair{1023, "1023 B"}, {1024, "1.0 KB"}, {1048576, "1.0 MB"}}) {
        TaskAttachment a;
        a.size = size;
        EXPECT_EQ(a.formattedFileSize(), text);
    }
    CalendarEvent event;
    // An empty list counts as no attachments, not as a list with nothing in it.
    event.metadata = QJsonObject{{"attachments", QJsonArray{}}};
    EXPECT_FALSE(event.attachments().has_value());
    EXPECT_FALSE(event.hasAttachments());
    EXPECT_EQ(event.attachmentCount(), 0);
    // With no list present, the count comes from attachment_count.
    event.metadata = QJsonObject{{"attachment_count", 3}};
    EXPECT_EQ(event.attachmentCount(), 3);
}

TEST(SchoolRowsTest, AttendanceDatesReadAsDaysAndWriteBack) {
    AttendanceEventData row;
    row.externalEventId = "a1";
    row.eventType = "one_time";
    row.startTime = row.updatedAt = row.createdAt = "2025-03-07T08:00:00.000Z";
    // The three-digit year must be written back as it stood, without padding.
    row.eventDate = "999-03-07";
    // A full timestamp is not a plain date: the field reads as absent below and is not cut to its
    // day.
    row.recurrenceStartDate = "2025-03-07T08:00:00Z";
    // The number 7 is kept as the text 7, so an id of another kind is not lost.
    row.studentExternalIds = R"(["mia", 7])";
    row.recurrencePattern = QStringLiteral("[1]");
    test::LogCapture logs;
    const AttendanceEvent event = AttendanceEvent::fromRow(row);
    // An unreadable pattern is named as such and gives none; the rest of the row stands.
    EXPECT_TRUE(logs.contains("⚠️ Error parsing recurrence_pattern for event a1: not an object"))
        << logs.texts().join('\n').toStdString();
    EXPECT_FALSE(event.recurrencePattern.has_value());
    EXPECT_EQ(event.toJson().value("event_date").toString(), "999-03-07");
    EXPECT_FALSE(event.recurrenceStartDate.has_value());
    EXPECT_EQ(event.studentExternalIds, (QStringList{"mia", "7"}));
    EXPECT_EQ(event.displayLocation(), "No location specified");
}

TEST(SchoolRowsTest, TheCalendarSkipsAStoredRowItCannotReadAndKeepsTheRest) {
    test::FakeClockScope clock;
    test::TempDir dir;
    struct Stored {
        const char* key;
        const char* date;
        const char* metadata;
    };
    for (const Stored& s : {Stored{"good", "2025-03-05T09:00:00Z", R"({"color":4280391411})"},
                            Stored{"bad-date", "2025-03-06T9 o'clock", "{}"},
                            Stored{"bad-colour", "2025-03-07T09:00:00Z", R"({"color":"red"})"},
                            Stored{"no-colour", "2025-03-08T09:00:00Z", nullptr}}) {
        // Stored directly, without school_rows, so that the malformed texts reach the table as
        // they stand.
        CalendarEventsCompanion c;
        c.externalEventId = QString::fromLatin1(s.key);
        c.title = QStringLiteral("Event");
        c.eventDate = QString::fromLatin1(s.date);
        c.companyId = QStringLiteral("school");
        // No metadata gives a null column here, unlike the {} that school_rows writes for it.
        c.metadata = chat::Value<QString>::of(s.metadata ? std::optional<QString>(s.metadata) : std::nullopt);
        c.updatedAt = c.createdAt = QStringLiteral("2025-01-01T00:00:00Z");
        AppDatabase::instance().upsertCalendarEvent(c);
    }
    QStringList keys;
    for (const auto& e : CalendarService().getCalendarEvents(core::DateTime::utc(2025, 3, 1), core::DateTime::utc(2025, 3, 31))) {
        keys << e.externalEventId;
        if (e.externalEventId == "bad-colour") {
            EXPECT_FALSE(e.color());
        }
    }
    // A date that cannot be read costs its row; a colour of another kind only the colour.
    EXPECT_EQ(keys, (QStringList{"good", "bad-colour", "no-colour"}));
    // The instance is shared by the whole process; left in place, it could carry these rows into a
    // later test.
    AppDatabase::disposeInstance();
}

// The screens read these while drawing: a value of another kind reads as absent, never
// as a throw out of the getter.
TEST(SchoolRowsTest, EveryMetadataValueOfAnotherKindReadsAsAbsent) {
    test::FakeClockScope clock;
    CalendarEvent event;
    event.id = event.externalEventId = QStringLiteral("e1");
    event.title = QStringLiteral("Task");
    // 1e300 lies far outside the 64-bit range, where a plain conversion to an integer is
    // undefined, and 2.5 would lose its fraction. The text and true fit some keys and not others,
    // which is why a few checks below depend on the value.
    const std::vector<QJsonValue> hostile{QJsonValue("yes"), QJsonValue(1e300), QJsonValue(-1e300), QJsonValue(2.5),
                                          QJsonValue(QJsonArray{1}), QJsonValue(QJsonObject{{"a", 1}}), QJsonValue(true)};
    for (const QJsonValue& value : hostile) {
        SCOPED_TRACE(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).toStdString());
        for (const char* key : {"color", "is_completed", "is_cancelled", "is_recurring", "priority", "duration_minutes",
                                "category", "has_attachments", "attachment_count"})
            event.metadata.insert(QLatin1String(key), value);
        EXPECT_NO_THROW({
            (void)event.color();
            (void)event.priority();
            (void)event.durationMinutes();
            (void)event.category();
            (void)event.hasAttachments();
            (void)event.attachmentCount();
        });
        // Only a real true sets a flag; the text yes, a number or a filled list does not.
        EXPECT_EQ(event.isCompleted(), value.isBool() && value.toBool());
        EXPECT_EQ(event.isCancelled(), value.isBool() && value.toBool());
        EXPECT_EQ(event.isRecurring(), value.isBool() && value.toBool());
        EXPECT_FALSE(event.color());
        EXPECT_FALSE(event.durationMinutes());
        // Priority is text, so yes is the one value of the seven that it accepts; it is not
        // matched against known priorities.
        EXPECT_EQ(event.priority().has_value(), value.isString());
        EXPECT_EQ(event.attachmentCount(), 0);
    }
    // Started after the loop, so that it holds only the warnings of the two cases below.
    test::LogCapture logs;
    event.metadata = QJsonObject{{"attachments", "x"}};
    EXPECT_FALSE(event.attachments());
    // The single entry is refused with its index, 0, and with none left the whole list reads as
    // absent.
    event.metadata = QJsonObject{{"attachments", QJsonArray{7}}};
    EXPECT_FALSE(event.attachments());
    EXPECT_TRUE(logs.contains("⚠️ Attachments is not a List or Map (type: String) for event: Task"));
    EXPECT_TRUE(logs.contains("⚠️ Attachment 0 is not a Map (type: int)"));
    // Values of the right kind under the same keys still come through.
    event.metadata = QJsonObject{{"duration_minutes", 45}, {"priority", "high"}, {"attachment_count", 3}};
    EXPECT_EQ(event.durationMinutes(), std::optional<qint64>(45));
    EXPECT_EQ(event.priority(), std::optional<QString>("high"));
    EXPECT_EQ(event.attachmentCount(), 3);
}

// The filter decides which tables a load reads at all: with one kind's table out of reach,
// only the loads that must read it fail.
TEST(CalendarServiceTest, EachFilterReadsOnlyItsOwnKindsAndAllInterleavesThem) {
    test::FakeClockScope clock;
    test::TempDir dir;
    // The stored times carry no zone and the range is local, so the zone is pinned to keep the
    // result the same on any machine.
    test::ScopedTimeZone berlin("Europe/Berlin");
    AppDatabase& db = AppDatabase::instance();
    for (const auto& [key, date] : {std::pair{"early-task", "2025-03-05T08:00:00"}, {"late-task", "2025-03-05T10:00:00"}})
        db.upsertCalendarEvent(school_rows::calendarEvent({{"external_event_id", key}, {"title", key}, {"event_date", date},
                                                           {"company_id", "school"}, {"updated_at", "2025-01-01T00:00:00Z"},
                                                           {"created_at", "2025-01-01T00:00:00Z"}}));
    // 09:00 lies between the tasks at 08:00 and 10:00, so the list for all is right only if both
    // kinds are merged by time; one kind after the other would put Swimming first or last.
    db.upsertAttendanceEvent(school_rows::attendanceEvent(attendanceRow({{"event_type", "one_time"},
                                                                         {"event_date", "2025-03-05"},
                                                                         {"start_time", "2025-03-05T09:00:00"},
                                                                         {"end_time", "2025-03-05T09:30:00"},
                                                                         {"updated_at", "2025-01-01T00:00:00Z"},
                                                                         {"created_at", "2025-01-01T00:00:00Z"}})));
    const core::DateTime from = core::DateTime::local(2025, 3, 1);
    const core::DateTime to = core::DateTime::local(2025, 3, 31);
    // Each call makes a new CalendarService, so nothing an earlier load kept in the object can
    // hide a table that is gone.
    auto titles = [&](EventFilter filter) {
        QStringList out;
        for (const auto& item : CalendarService().getUnifiedEvents(from, to, filter)) out << item.title;
        return out;
    };
    EXPECT_EQ(titles(EventFilter::all), (QStringList{"early-task", "Swimming", "late-task"}));

    struct Case {
        const char* aside;  // the table out of reach
        EventFilter filter;
        std::optional<QStringList> titles;  // none: the load fails
    };
    // Each table is taken away under each of the three filters. Only the filter for the other kind
    // still loads; all needs both tables and fails as a whole, without handing out the half it
    // could read.
    const Case cases[] = {
        {"attendance_events", EventFilter::calendarOnly, QStringList{"early-task", "late-task"}},
        {"attendance_events", EventFilter::attendanceOnly, std::nullopt},
        {"attendance_events", EventFilter::all, std::nullopt},
        {"calendar_events", EventFilter::attendanceOnly, QStringList{"Swimming"}},
        {"calendar_events", EventFilter::calendarOnly, std::nullopt},
        {"calendar_events", EventFilter::all, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(eventFilterText(c.filter).toStdString() + " without " + c.aside);
        // Renaming keeps the rows but makes a query on the old name fail.
        db.connection().exec(QStringLiteral("ALTER TABLE %1 RENAME TO aside").arg(QLatin1String(c.aside)));
        if (c.titles) {
            EXPECT_EQ(titles(c.filter), *c.titles);
        } else {
            EXPECT_ANY_THROW(titles(c.filter));
        }
        // Has to run before the next round, which needs the table back and the name aside free.
        // EXPECT checks, unlike ASSERT, let the loop get here after a mismatch.
        db.connection().exec(QStringLiteral("ALTER TABLE aside RENAME TO %1").arg(QLatin1String(c.aside)));
    }
    AppDatabase::disposeInstance();
}

}  // namespace
