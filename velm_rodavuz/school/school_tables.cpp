/*
 * Expands the shared column lists into the schema definitions of the five row structs and the
 * definitions of their companions. A schema ties a row struct to its column list, its SQL table
 * name and its companion's name.
 */
#include "velm_rodavuz/school/school_tables.h"

namespace velm::app {

// The last argument names the id column, which the column list itself declares as the primary key.
VELM_DB_DEFINE_SCHEMA(CalendarEventData, VELM_CALENDAR_EVENTS_COLUMNS, "calendar_events", "CalendarEventsCompanion",
                      QStringLiteral("id"))
VELM_DB_DEFINE_SCHEMA(AttendanceEventData, VELM_ATTENDANCE_EVENTS_COLUMNS, "attendance_events",
                      "AttendanceEventsCompanion", QStringLiteral("id"))
VELM_DB_DEFINE_SCHEMA(StudentNoteData, VELM_STUDENT_NOTES_COLUMNS, "student_notes", "StudentNotesCompanion",
                      QStringLiteral("id"))
VELM_DB_DEFINE_SCHEMA(ParentEnrollmentData, VELM_PARENT_ENROLLMENTS_COLUMNS, "parent_enrollments",
                      "ParentEnrollmentsCompanion", QStringLiteral("id"))
VELM_DB_DEFINE_SCHEMA(SyncState, VELM_SYNC_STATES_COLUMNS, "sync_states", "SyncStatesCompanion", QStringLiteral("id"))

VELM_DB_DEFINE_COMPANION(CalendarEventsCompanion)
VELM_DB_DEFINE_COMPANION(AttendanceEventsCompanion)
VELM_DB_DEFINE_COMPANION(StudentNotesCompanion)
VELM_DB_DEFINE_COMPANION(ParentEnrollmentsCompanion)
VELM_DB_DEFINE_COMPANION(SyncStatesCompanion)

}  // namespace velm::app
