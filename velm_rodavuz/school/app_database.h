#pragma once

#include "velm_rodavuz/school/school_tables.h"

#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velm::core {
class DateTime;
}
namespace velm::chat::sqlite {
class Connection;
}

namespace velm::app {

// The school module's own SQLite file, "velm_app.db" in the application-support folder: one
// per installation, emptied at sign-out so that the next account starts empty. The
// connection opens at the first statement, on the calling thread (the main one), which
// then owns it; statements are synchronous, as in the chat database. Every operation
// throws what SQLite or the write checks refuse; the callers catch and log.
class AppDatabase {
public:
    static constexpr int kSchemaVersion = 1;
    static const char* fileName() { return "velm_app.db"; }

    // The one instance; building it does not touch the file.
    static AppDatabase& instance();
    // Closes and forgets the instance, so the next instance() starts anew (another folder).
    static void disposeInstance();

    AppDatabase(const AppDatabase&) = delete;
    AppDatabase& operator=(const AppDatabase&) = delete;
    ~AppDatabase();

    const CalendarEventsTable& calendarEvents() const { return calendarEvents_; }
    const AttendanceEventsTable& attendanceEvents() const { return attendanceEvents_; }
    const StudentNotesTable& studentNotes() const { return studentNotes_; }
    const ParentEnrollmentsTable& parentEnrollments() const { return parentEnrollments_; }
    const SyncStatesTable& syncStates() const { return syncStates_; }

    bool isOpened() const { return connection_ != nullptr; }
    // Closes the connection for good: later statements fail. A file never opened stays
    // uncreated.
    void close();

    // Upserts by the backend's key: the key field must be present; an existing row gets
    // the present columns, a new one is inserted with the insert checks.
    void upsertCalendarEvent(const CalendarEventsCompanion& row);
    std::optional<CalendarEventData> getCalendarEventByExternalId(const QString& externalEventId);
    void hardDeleteCalendarEvent(const QString& externalEventId);
    // Not deleted, newest change first.
    std::vector<CalendarEventData> getAllCalendarEvents();
    // Not deleted, event_date text within [start, end], by event_date.
    std::vector<CalendarEventData> getCalendarEventsByDateRange(const core::DateTime& start, const core::DateTime& end);

    void upsertAttendanceEvent(const AttendanceEventsCompanion& row);
    std::optional<AttendanceEventData> getAttendanceEventByExternalId(const QString& externalEventId);
    void hardDeleteAttendanceEvent(const QString& externalEventId);
    std::vector<AttendanceEventData> getAllAttendanceEvents();
    // One-time events dated in the days of the range, and recurring or interval events
    // whose span meets them; unexpanded.
    std::vector<AttendanceEventData> getAttendanceEventsByDateRange(const core::DateTime& start,
                                                                    const core::DateTime& end);

    void upsertStudentNote(const StudentNotesCompanion& row);
    std::optional<StudentNoteData> getStudentNoteByNoteId(const QString& noteId);
    void hardDeleteStudentNote(const QString& noteId);
    // Not deleted, newest first.
    std::vector<StudentNoteData> getAllStudentNotes();
    std::vector<StudentNoteData> getStudentNotesByStudentId(const QString& studentExternalId);

    void upsertParentEnrollment(const ParentEnrollmentsCompanion& row);
    std::optional<ParentEnrollmentData> getParentEnrollmentByEnrollmentId(const QString& enrollmentId);
    void deleteParentEnrollment(const QString& enrollmentId);
    // The enrolment ids of every row of the parent, those without a student included.
    QStringList getParentEnrollmentsForCleanup(const QString& parentUserId);
    // The parent's rows with a student, by student id.
    std::vector<ParentEnrollmentData> getAllParentEnrollments(const QString& parentUserId);

    std::optional<SyncState> getSyncState(const QString& entity);
    void updateLastPulledAt(const QString& entity, const QString& watermark);
    void updateSyncStateMetadata(const QString& entity, const QString& metadata);

    // The keys of a school table's rows not deleted ("calendar_events" and "external_event_id",
    // ...): what a full copy compares with the backend's rows, without reading them whole.
    QStringList getLiveKeys(const QString& table, const QString& keyColumn);

    // Runs body in one transaction (the rows of one chunk of a pull: one commit, not one a
    // row); a failure that escapes body rolls it back.
    void inTransaction(const std::function<void()>& body);

    // Empties the four school tables and their watermark rows in one transaction.
    void clearCalendarData();

    // The connection, opened on first use (tests read the file's schema through it).
    chat::sqlite::Connection& connection();

private:
    AppDatabase() = default;
    void open();
    template <typename Companion>
    void upsertByKey(const Companion& row, const char* keyColumn, const QString& key);
    template <typename Row>
    std::vector<Row> rows(const QString& sql, const std::vector<QString>& params = {});
    void deleteByKey(const QString& table, const char* keyColumn, const QString& key);
    void writeSyncState(const QString& entity, const char* column, const QString& text);

    CalendarEventsTable calendarEvents_;
    AttendanceEventsTable attendanceEvents_;
    StudentNotesTable studentNotes_;
    ParentEnrollmentsTable parentEnrollments_;
    SyncStatesTable syncStates_;

    std::unique_ptr<chat::sqlite::Connection> connection_;
    // A failure that every later statement repeats (no folder, a table not created).
    std::exception_ptr lastingError_;
    bool closed_ = false;
};

// The 19 index statements, in the order they are made.
const QStringList& schoolIndexStatements();

}  // namespace velm::app
