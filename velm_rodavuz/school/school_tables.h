/*
 * Describes the five tables of the school database as column lists, from which the row structs,
 * their companions and the schemas are generated. A list is expanded by the two struct bodies
 * below and again by the schema definition in the source file, so a column is added or changed in
 * one place and its uses follow. A row struct holds a row as read, its companion holds the values
 * to write, and the table aliases at the end pair the two. Times in the four tables of backend
 * rows are kept as text, so a bad one shows only when a record is built from the row.
 */
#pragma once

#include "velm_chat/database/table_info.h"
#include "velm_chat/database/typed_row.h"

// The tables of the school database: X(field, sqlName, type, nullability, default, minLength,
// maxLength, constraint). Each id is SQLite's rowid, assigned by AUTOINCREMENT; the UNIQUE
// column is the backend's key, by which every operation finds a row.
#define VELM_CALENDAR_EVENTS_COLUMNS(X) \
    X(id, "id", Integer, NotNull, nullptr, -1, -1, "PRIMARY KEY AUTOINCREMENT") \
    X(externalEventId, "external_event_id", Text, NotNull, nullptr, -1, 255, "UNIQUE") \
    X(title, "title", Text, NotNull, nullptr, -1, 500, nullptr) \
    X(description, "description", Text, Null, nullptr, -1, -1, nullptr) \
    X(eventDate, "event_date", Text, NotNull, nullptr, -1, -1, nullptr) \
    X(eventEndDate, "event_end_date", Text, Null, nullptr, -1, -1, nullptr) \
    X(eventType, "event_type", Text, Null, nullptr, -1, 50, nullptr) \
    X(groupId, "group_id", Text, Null, nullptr, -1, -1, nullptr) \
    X(companyId, "company_id", Text, NotNull, nullptr, -1, 255, nullptr) \
    X(metadata, "metadata", Text, Null, nullptr, -1, -1, nullptr) \
    X(syncedAt, "synced_at", Text, Null, nullptr, -1, -1, nullptr) \
    X(updatedAt, "updated_at", Text, NotNull, nullptr, -1, -1, nullptr) \
    X(createdAt, "created_at", Text, NotNull, nullptr, -1, -1, nullptr) \
    X(deletedAt, "deleted_at", Text, Null, nullptr, -1, -1, nullptr)

// start_time may not be null, so a backend row without one is given a start by
// school_rows::derivedStartTime. event_date is nullable here, unlike in the calendar table,
// because a series has recurrence dates instead. is_open_time and requires_checkout default to 0,
// so an insert that leaves them out stores false. The id lists, the recurrence pattern and the
// metadata are each one text column that AttendanceEvent::fromRow has to decode.
#define VELM_ATTENDANCE_EVENTS_COLUMNS(X) \
    X(id, "id", Integer, NotNull, nullptr, -1, -1, "PRIMARY KEY AUTOINCREMENT") \
    X(externalEventId, "external_event_id", Text, NotNull, nullptr, -1, 255, "UNIQUE") \
    X(name, "name", Text, NotNull, nullptr, -1, 500, nullptr) \
    X(description, "description", Text, Null, nullptr, -1, -1, nullptr) \
    X(eventType, "event_type", Text, NotNull, nullptr, -1, 50, nullptr) \
    X(locationType, "location_type", Text, Null, nullptr, -1, 50, nullptr) \
    X(locationName, "location_name", Text, Null, nullptr, -1, 500, nullptr) \
    X(locationAddress, "location_address", Text, Null, nullptr, -1, 1000, nullptr) \
    X(locationUrl, "location_url", Text, Null, nullptr, -1, 1000, nullptr) \
    X(startTime, "start_time", Text, NotNull, nullptr, -1, -1, nullptr) \
    X(endTime, "end_time", Text, Null, nullptr, -1, -1, nullptr) \
    X(isOpenTime, "is_open_time", Boolean, NotNull, "0", -1, -1, nullptr) \
    X(capacity, "capacity", Integer, Null, nullptr, -1, -1, nullptr) \
    X(requiresCheckout, "requires_checkout", Boolean, NotNull, "0", -1, -1, nullptr) \
    X(recurrencePattern, "recurrence_pattern", Text, Null, nullptr, -1, -1, nullptr) \
    X(eventDate, "event_date", Text, Null, nullptr, -1, -1, nullptr) \
    X(recurrenceStartDate, "recurrence_start_date", Text, Null, nullptr, -1, -1, nullptr) \
    X(recurrenceEndDate, "recurrence_end_date", Text, Null, nullptr, -1, -1, nullptr) \
    X(studentExternalIds, "student_external_ids", Text, Null, nullptr, -1, -1, nullptr) \
    X(groupIds, "group_ids", Text, Null, nullptr, -1, -1, nullptr) \
    X(metadata, "metadata", Text, Null, nullptr, -1, -1, nullptr) \
    X(companyId, "company_id", Text, NotNull, nullptr, -1, 255, nullptr) \
    X(createdBy, "created_by", Text, Null, nullptr, -1, 255, nullptr) \
    X(syncedAt, "synced_at", Text, Null, nullptr, -1, -1, nullptr) \
    X(updatedAt, "updated_at", Text, NotNull, nullptr, -1, -1, nullptr) \
    X(createdAt, "created_at", Text, NotNull, nullptr, -1, -1, nullptr) \
    X(deletedAt, "deleted_at", Text, Null, nullptr, -1, -1, nullptr)

// A note's attachments lie in four parallel JSON lists, one per text column: entry 0 of names,
// urls, types and sizes describes the same file. Whoever writes one list must keep the order of
// the others, or a file gets its neighbour's address or size.
#define VELM_STUDENT_NOTES_COLUMNS(X) \
    X(id, "id", Integer, NotNull, nullptr, -1, -1, "PRIMARY KEY AUTOINCREMENT") \
    X(noteId, "note_id", Text, NotNull, nullptr, -1, 255, "UNIQUE") \
    X(studentExternalId, "student_external_id", Text, NotNull, nullptr, -1, 255, nullptr) \
    X(companyId, "company_id", Text, NotNull, nullptr, -1, 255, nullptr) \
    X(note, "note", Text, NotNull, nullptr, -1, -1, nullptr) \
    X(createdAt, "created_at", Text, NotNull, nullptr, -1, -1, nullptr) \
    X(updatedAt, "updated_at", Text, NotNull, nullptr, -1, -1, nullptr) \
    X(createdBy, "created_by", Text, Null, nullptr, -1, 255, nullptr) \
    X(attachmentNames, "attachment_names", Text, Null, nullptr, -1, -1, nullptr) \
    X(attachmentUrls, "attachment_urls", Text, Null, nullptr, -1, -1, nullptr) \
    X(attachmentTypes, "attachment_types", Text, Null, nullptr, -1, -1, nullptr) \
    X(attachmentSizes, "attachment_sizes", Text, Null, nullptr, -1, -1, nullptr) \
    X(deletedAt, "deleted_at", Text, Null, nullptr, -1, -1, nullptr) \
    X(syncedAt, "synced_at", Text, Null, nullptr, -1, -1, nullptr)

// Unlike the other tables of backend rows this one has no deleted_at, so an enrolment cannot be
// marked as deleted, only be present or gone. UNIQUE covers enrollment_id alone, so one enrolment
// is stored once, not once per parent.
#define VELM_PARENT_ENROLLMENTS_COLUMNS(X) \
    X(id, "id", Integer, NotNull, nullptr, -1, -1, "PRIMARY KEY AUTOINCREMENT") \
    X(enrollmentId, "enrollment_id", Text, NotNull, nullptr, -1, 255, "UNIQUE") \
    X(parentUserId, "parent_user_id", Text, NotNull, nullptr, -1, 255, nullptr) \
    X(studentExternalId, "student_external_id", Text, NotNull, nullptr, -1, 255, nullptr) \
    X(groupId, "group_id", Text, Null, nullptr, -1, 255, nullptr) \
    X(studentName, "student_name", Text, Null, nullptr, -1, -1, nullptr) \
    X(groupName, "group_name", Text, Null, nullptr, -1, -1, nullptr) \
    X(companyId, "company_id", Text, NotNull, nullptr, -1, 255, nullptr) \
    X(createdAt, "created_at", Text, NotNull, nullptr, -1, -1, nullptr) \
    X(updatedAt, "updated_at", Text, NotNull, nullptr, -1, -1, nullptr) \
    X(syncedAt, "synced_at", Text, Null, nullptr, -1, -1, nullptr)

// Holds one row per entity, with separate times for pull and push that stay null until one is
// recorded. created_at and updated_at are DateTime columns here, not text, and SQLite fills their
// defaults on insert only: an update must set updated_at itself.
#define VELM_SYNC_STATES_COLUMNS(X) \
    X(id, "id", Integer, NotNull, nullptr, -1, -1, "PRIMARY KEY AUTOINCREMENT") \
    X(entity, "entity", Text, NotNull, nullptr, -1, 100, "UNIQUE") \
    X(lastPulledAt, "last_pulled_at", Text, Null, nullptr, -1, -1, nullptr) \
    X(lastPushedAt, "last_pushed_at", Text, Null, nullptr, -1, -1, nullptr) \
    X(metadata, "metadata", Text, Null, nullptr, -1, -1, nullptr) \
    X(createdAt, "created_at", DateTime, NotNull, "(CURRENT_TIMESTAMP)", -1, -1, nullptr) \
    X(updatedAt, "updated_at", DateTime, NotNull, "(CURRENT_TIMESTAMP)", -1, -1, nullptr)

namespace velm::app {

// A column marked Null becomes an optional member and a NotNull one a plain value, so changing a
// column's nullability also changes the type its readers see.
struct CalendarEventData {
    VELM_DB_ROW_BODY(CalendarEventData, VELM_CALENDAR_EVENTS_COLUMNS)
};
// Built from the same list as the row struct, so the two cannot drift apart. The rowid is left out
// because SQLite assigns it.
struct CalendarEventsCompanion {
    VELM_DB_COMPANION_BODY_WITHOUT_ROWID(CalendarEventsCompanion, CalendarEventData, VELM_CALENDAR_EVENTS_COLUMNS)
};

// AttendanceEvent::fromRow makes the record from this; until then the times, lists and pattern are
// undecoded text.
struct AttendanceEventData {
    VELM_DB_ROW_BODY(AttendanceEventData, VELM_ATTENDANCE_EVENTS_COLUMNS)
};
struct AttendanceEventsCompanion {
    VELM_DB_COMPANION_BODY_WITHOUT_ROWID(AttendanceEventsCompanion, AttendanceEventData, VELM_ATTENDANCE_EVENTS_COLUMNS)
};

// StudentNote::fromRow reads this row but does not carry syncedAt into the note.
struct StudentNoteData {
    VELM_DB_ROW_BODY(StudentNoteData, VELM_STUDENT_NOTES_COLUMNS)
};
struct StudentNotesCompanion {
    VELM_DB_COMPANION_BODY_WITHOUT_ROWID(StudentNotesCompanion, StudentNoteData, VELM_STUDENT_NOTES_COLUMNS)
};

// Has no record struct of its own: enrollmentEntry turns it straight into a JSON object.
struct ParentEnrollmentData {
    VELM_DB_ROW_BODY(ParentEnrollmentData, VELM_PARENT_ENROLLMENTS_COLUMNS)
};
// parentUserId is filled from the parent the pull runs for, so it must be handed in beside the
// backend row.
struct ParentEnrollmentsCompanion {
    VELM_DB_COMPANION_BODY_WITHOUT_ROWID(ParentEnrollmentsCompanion, ParentEnrollmentData,
                                         VELM_PARENT_ENROLLMENTS_COLUMNS)
};

struct SyncState {
    VELM_DB_ROW_BODY(SyncState, VELM_SYNC_STATES_COLUMNS)
};
struct SyncStatesCompanion {
    VELM_DB_COMPANION_BODY_WITHOUT_ROWID(SyncStatesCompanion, SyncState, VELM_SYNC_STATES_COLUMNS)
};

using CalendarEventsTable = chat::TableInfo<CalendarEventData, CalendarEventsCompanion>;
using AttendanceEventsTable = chat::TableInfo<AttendanceEventData, AttendanceEventsCompanion>;
using StudentNotesTable = chat::TableInfo<StudentNoteData, StudentNotesCompanion>;
using ParentEnrollmentsTable = chat::TableInfo<ParentEnrollmentData, ParentEnrollmentsCompanion>;
using SyncStatesTable = chat::TableInfo<SyncState, SyncStatesCompanion>;

}  // namespace velm::app
