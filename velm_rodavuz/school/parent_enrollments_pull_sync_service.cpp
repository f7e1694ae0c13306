/*
 * Copies the signed-in parent's enrolments from the backend into the local database and removes
 * local rows the backend no longer returns. A pass reads the account, checks that it is a parent,
 * fetches the rows, writes them one by one while collecting their ids, then deletes what was not
 * seen and stores the time of the pull. A row that fails is logged and skipped, while a failed
 * fetch or account check ends the pass and is thrown to the caller.
 */
#include "velm_rodavuz/school/parent_enrollments_pull_sync_service.h"

#include "core/async.h"
#include "velm_rodavuz/school/app_database.h"
#include "velm_rodavuz/services/calendar_service.h"
#include "velm_rodavuz/utils/logger.h"

namespace velm::app {

// Deletes the parent's stored rows whose ids are not in seen: with 1, 2 and 3 stored and 1 and 3
// seen, only 2 goes. An error is logged and not thrown, so the pull goes on with whatever was
// deleted up to then.
void ParentEnrollmentsPullSyncService::removeStaleEnrollments(const QString& userId, const QSet<QString>& seen) {
    Logger::info(QStringLiteral("🧹 Cleaning up stale enrollments..."));
    try {
        AppDatabase& db = AppDatabase::instance();
        QStringList stale;
        for (const QString& id : db.getParentEnrollmentsForCleanup(userId)) {
            if (!seen.contains(id)) stale << id;
        }
        if (stale.isEmpty()) {
            Logger::info(QStringLiteral("✅ No stale enrollments to cleanup"));
            return;
        }
        Logger::info(QStringLiteral("🗑️ Removing %1 stale enrollments...").arg(stale.size()));
        for (const QString& id : stale) db.deleteParentEnrollment(id);
        Logger::info(QStringLiteral("✅ Cleaned up %1 stale enrollments").arg(stale.size()));
    } catch (...) {
        Logger::error(QStringLiteral("❌ Error cleaning up stale enrollments: ") + core::currentExceptionText());
    }
}

QCoro::Task<> ParentEnrollmentsPullSyncService::pullParentEnrollments(SyncProgress progress) {
    Logger::info(QStringLiteral("=== PARENT ENROLLMENTS PULL SYNC START ==="));
    // Taken before the first wait, so the time stored at the end does not claim changes made on
    // the backend while the pass ran.
    const core::DateTime passStart = core::DateTime::nowUtc();
    const CalendarService calendar;
    // The pass belongs to the account signed in when it began.
    const std::optional<QString> userId = CalendarService::signedInUserId();
    const bool parent = co_await calendar.isParent();
    if (!parent) {
        Logger::info(QStringLiteral("👤 User is not a parent - skipping parent enrollments sync"));
        co_return;
    }
    Logger::info(QStringLiteral("✅ User is a parent - proceeding with parent enrollments sync"));
    if (!userId) {
        Logger::warning(QStringLiteral("⚠️ No authenticated user found"));
        co_return;
    }
    try {
        // The parent check above was a wait, during which the account could have changed.
        requireSchoolAccount(userId);
        Logger::info(QStringLiteral("🔍 Fetching parent enrollments from Supabase for user ") + *userId + QStringLiteral("..."));
        QList<EnrollmentEntry> rows;
        try {
            rows = co_await CalendarService::fetchParentEnrollments(*userId);
        } catch (...) {
            Logger::error(QStringLiteral("❌ Error fetching enrollments from Supabase: ") + core::currentExceptionText());
            throw;
        }
        // The rows are this account's: another one signed in meanwhile gets none of them.
        requireSchoolAccount(userId);
        // No wait follows from here to the end, so the account just checked cannot change on this
        // thread while its rows are written.
        if (rows.isEmpty()) {
            Logger::info(QStringLiteral("No enrollments to sync"));
            // An empty answer is a valid one: nothing was seen, so all of the parent's stored rows
            // count as stale.
            removeStaleEnrollments(*userId, {});
            co_return;
        }
        Logger::info(QStringLiteral("Found %1 enrollments to sync").arg(rows.size()));
        AppDatabase& db = AppDatabase::instance();
        QSet<QString> seen;
        int count = 0;
        for (const EnrollmentEntry& row : rows) {
            try {
                // The id is noted before the write, so a row the database refuses still counts as
                // seen and its older stored copy is not deleted as stale.
                seen.insert(school_rows::requiredText(row, "id"));
                try {
                    db.upsertParentEnrollment(school_rows::parentEnrollment(row, *userId));
                } catch (...) {
                    Logger::error(QStringLiteral("❌ Error upserting enrollment: ") + core::currentExceptionText());
                    // Thrown on to the handler of the row, which skips the count and the progress
                    // call and lets the loop continue.
                    throw;
                }
                // Counts written rows only: if one of three fails, the last progress reads 2 of 3.
                ++count;
                const QJsonValue name = row.value(QLatin1String("student_name"));
                const QJsonValue student = row.value(QLatin1String("student_external_id"));
                const QString label = name.isString()      ? name.toString()
                                      : student.isString() ? student.toString()
                                                           : QStringLiteral("Unknown");
                if (progress) progress(SyncOperation::pull, count, int(rows.size()), label, QStringLiteral("Synced enrollment"));
            } catch (...) {
                Logger::error(QStringLiteral("Error processing parent enrollment: ") + core::currentExceptionText());
            }
        }
        // Must come after the loop, because a half-filled set would make rows still to be handled
        // look stale.
        removeStaleEnrollments(*userId, seen);
        // Has its own handler because the rows are already stored; a failed timestamp should not
        // turn the pull into a failed one.
        try {
            db.updateLastPulledAt(QStringLiteral("parent_enrollments"), passStart.toUtc().toIso8601String());
            Logger::info(QStringLiteral("💾 Updated sync timestamp for parent_enrollments"));
        } catch (...) {
            Logger::error(QStringLiteral("❌ Error updating sync timestamp: ") + core::currentExceptionText());
        }
        Logger::info(QStringLiteral("✅ PARENT ENROLLMENTS PULL SYNC COMPLETE: %1 enrollments synced").arg(count));
    } catch (...) {
        Logger::error(QStringLiteral("❌ PARENT ENROLLMENTS PULL SYNC FAILED: ") + core::currentExceptionText());
        throw;
    }
}

}  // namespace velm::app
