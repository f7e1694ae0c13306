/*
 * Reads the parent's enrolments through CalendarService and the notes about students straight from
 * AppDatabase. Both note readers send their rows through readableNotesOf, which turns each row
 * into a StudentNote and drops those that fail. Enrolments come back empty on failure, whereas the
 * note readers log and throw.
 */
#include "velm_rodavuz/school/student_notes_service.h"

#include "core/async.h"
#include "velm_rodavuz/school/app_database.h"
#include "velm_rodavuz/school/school_tables.h"
#include "velm_rodavuz/services/calendar_service.h"
#include "velm_rodavuz/utils/logger.h"

namespace velm::app {

namespace {
// One stored note that does not read (a bad date) must not hide the others.
std::vector<StudentNote> readableNotesOf(const std::vector<StudentNoteData>& rows) {
    std::vector<StudentNote> out;
    out.reserve(rows.size());
    for (const StudentNoteData& row : rows) {
        // The try sits inside the loop, so of three rows with a bad second one, the first and
        // third come back, still in row order.
        try {
            out.push_back(StudentNote::fromRow(row));
        } catch (...) {
            Logger::warning(QStringLiteral("⚠️ Skipping stored note ") + row.noteId + QStringLiteral(": ") +
                            core::currentExceptionText());
        }
    }
    return out;
}
}  // namespace

QCoro::Task<QList<EnrollmentEntry>> StudentNotesService::getEnrolledStudents() const {
    try {
        const CalendarService calendar;
        QList<EnrollmentEntry> entries = co_await calendar.getParentEnrollments();
        co_return entries;
    } catch (...) {
        Logger::error(QStringLiteral("❌ Error fetching enrolled students: ") + core::currentExceptionText());
    }
    // Reached only after a failure; the caller cannot tell this empty list from a parent without
    // enrolments.
    co_return {};
}

std::vector<StudentNote> StudentNotesService::getAllNotes() const {
    Logger::info(QStringLiteral("📝 Fetching all student notes from local database"));
    try {
        // An error of the database call itself is not caught by readableNotesOf. It reaches the
        // handler below, which throws it on so that a failure is not taken for an absence of
        // notes.
        std::vector<StudentNote> notes = readableNotesOf(AppDatabase::instance().getAllStudentNotes());
        Logger::info(QStringLiteral("✅ Fetched %1 student notes from local database").arg(notes.size()));
        return notes;
    } catch (...) {
        Logger::error(QStringLiteral("❌ Error fetching all student notes: ") + core::currentExceptionText());
        throw;
    }
}

std::vector<StudentNote> StudentNotesService::getNotesForStudent(const QString& studentExternalId) const {
    Logger::info(QStringLiteral("📝 Fetching student notes for student: ") + studentExternalId);
    try {
        std::vector<StudentNote> notes = readableNotesOf(AppDatabase::instance().getStudentNotesByStudentId(studentExternalId));
        Logger::info(QStringLiteral("✅ Fetched %1 notes for student ").arg(notes.size()) + studentExternalId +
                     QStringLiteral(" from local database"));
        return notes;
    } catch (...) {
        Logger::error(QStringLiteral("❌ Error fetching student notes: ") + core::currentExceptionText());
        throw;
    }
}

}  // namespace velm::app
