#pragma once

#include "velm_rodavuz/school/school_records.h"

#include <QJsonObject>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace velm::app {

class AppDatabase;

// What a pull tells its caller as rows are stored; the result is ignored.
using SyncProgress =
    std::function<void(SyncOperation operation, int processed, int total, QString label, QString message)>;

// Rows per backend read; a full copy reads page after page until the backend's count.
inline constexpr int kSchoolPullPageRows = 10000;
// Rows stored between two pauses of a pass.
inline constexpr int kSchoolPullChunkRows = 50;

// Where the three pulls of school tables differ; the pass itself is one algorithm
// (runSchoolPull). Texts are the log lines of each.
struct PullSyncPlan {
    QString entity;           // the backend table and the sync_states entity
    QString keyColumn;        // the row's key: seen keys and hard deletes
    QString labelKey;         // the item label of the progress callback
    bool cutLabel = false;    // labels longer than 50 are cut, "..." after
    bool updatedAtRequired = true;
    bool notesSignature = false;  // entries with a student, duplicates kept, stored at the end only
    bool watermarkFailureLine = true;
    QString unit;             // "events" or "notes"
    QString progressPrefix;   // "Synced: " + label, or the whole message when fixedProgress
    bool fixedProgress = false;
    QString startBanner, endBanner, notParent, isParent, nothingFetched, rowsFetched, rowFailure, passFailure,
        fetchFailure, noUserWarning, noUserError, softDeleted, deletedAll, noStale, cleanedUp, cleanupError;
    void (*store)(AppDatabase&, const QJsonObject&, const school_rows::RowHead&) = nullptr;
    QStringList (*localKeys)(AppDatabase&) = nullptr;  // keys of the rows not deleted
    void (*hardDelete)(AppDatabase&, const QString&) = nullptr;
    int pageRows = kSchoolPullPageRows;  // rows per backend read (fewer in tests)
};

// Throws unless the signed-in account is still the one a pass began under: a pass writes
// after a wait only while that account is signed in.
void requireSchoolAccount(const std::optional<QString>& userId);

// One pull pass of a school table into the school database. Ends quietly for an account
// the parent check refuses; any backend error fails the pass, and local rows are removed
// only after a complete, successful read.
QCoro::Task<> runSchoolPull(PullSyncPlan plan, SyncProgress progress);

// The enrolment signature: "student:group" texts, sorted and joined with "|"; the event
// form drops empty ones and duplicates, the notes form keeps only entries with a student.
QString enrollmentSignature(const QList<EnrollmentEntry>& entries, bool notesForm);

class CalendarPullSyncService {
public:
    QCoro::Task<> pullCalendarEvents(SyncProgress progress);
    static const PullSyncPlan& plan();
};

class AttendancePullSyncService {
public:
    QCoro::Task<> pullAttendanceEvents(SyncProgress progress);
    static const PullSyncPlan& plan();
};

class StudentNotesPullSyncService {
public:
    QCoro::Task<> pullStudentNotes(SyncProgress progress);
    static const PullSyncPlan& plan();
};

}  // namespace velm::app
