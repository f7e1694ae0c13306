/*
 * Copies the signed-in parent's rows of a school table from the backend into the local database,
 * one pass at a time. A PullSyncPlan holds what differs between the tables, and runSchoolPull is
 * the one algorithm that works through it. The pass compares the enrollment signature with the
 * stored one to choose between a full copy and a read from the last watermark, reads the rows page
 * by page, and stores them in chunks. A full copy then removes local rows the backend did not
 * send. The watermark is written after the rows and the signature last; both live in the entity's
 * sync state and steer the next pass.
 */
#include "velm_rodavuz/school/pull_sync_services.h"

#include "core/async.h"
#include "core/clock.h"
#include "supabase/errors.h"
#include "supabase/supabase_client.h"
#include "velm_rodavuz/school/app_database.h"
#include "velm_rodavuz/services/calendar_service.h"
#include "velm_rodavuz/utils/logger.h"

#include <QJsonArray>
#include <QSet>

#include <algorithm>
#include <stdexcept>

namespace velm::app {

// Two empty ids compare equal, so a pass begun with nobody signed in gets through here; the check
// at the top of readRows is what refuses it.
void requireSchoolAccount(const std::optional<QString>& userId) {
    if (CalendarService::signedInUserId() != userId) {
        throw std::runtime_error("the signed-in account changed during the school sync");
    }
}

namespace {

// A failure is logged and goes no further, because the rows are already in the database by now. If
// the old signature stays in place, the next comparison still differs and leads to another full
// copy.
void storeSignature(const PullSyncPlan& plan, const QString& signature) {
    try {
        AppDatabase::instance().updateSyncStateMetadata(plan.entity, signature);
        Logger::info(QStringLiteral("💾 Stored enrollment signature in sync state"));
    } catch (...) {
        Logger::error(QStringLiteral("❌ Error storing enrollment signature: ") + core::currentExceptionText());
    }
}

// Decides whether the pass must be a full copy. Any failure answers true, since a full copy is the
// choice that misses no rows. That also covers the account check made here, whose exception ends
// in the catch below, so runSchoolPull has to repeat the check after this returns.
QCoro::Task<bool> enrollmentsChanged(PullSyncPlan plan, std::optional<QString> userId) {
    try {
        const CalendarService calendar;
        const QList<EnrollmentEntry> entries = co_await calendar.getParentEnrollments();
        requireSchoolAccount(userId);
        const QString signature = enrollmentSignature(entries, plan.notesSignature);
        const std::optional<SyncState> state = AppDatabase::instance().getSyncState(plan.entity);
        // No sync state and a state without metadata both count as having no signature, and both
        // lead to a full copy.
        const std::optional<QString> stored = state ? state->metadata : std::nullopt;
        // The new signature is stored only once a pass has copied under it (the end of
        // the pass): a full copy that fails is then tried again, instead of the next pass
        // going on from the old watermark and never reading the new child's older rows.
        if (plan.notesSignature) co_return !stored || *stored != signature;
        if (!stored) {
            Logger::info(QStringLiteral("📝 First sync detected - no stored enrollment signature"));
            co_return true;
        }
        if (*stored == signature) {
            Logger::info(QStringLiteral("✅ No enrollment changes detected"));
            co_return false;
        }
        Logger::info(QStringLiteral("🔄 Enrollment changes detected:"));
        Logger::info(QStringLiteral("   Old signature: ") + stored->left(50) + QStringLiteral("..."));
        Logger::info(QStringLiteral("   New signature: ") + signature.left(50) + QStringLiteral("..."));
        co_return true;
    } catch (...) {
        Logger::error(QStringLiteral("❌ Error checking enrollment changes: ") + core::currentExceptionText());
    }
    co_return true;
}

// Every backend refusal fails the read: an empty answer here would read as "the parent has
// no rows" and a full copy would then remove them all.
void logRefusal(const PullSyncPlan& plan, const supabase::PostgrestException& e) {
    // Chooses the log line only; readRows rethrows the exception whichever branch is taken. The
    // first match wins, so "permission denied for schema auth" is logged as a refusal by row-level
    // security although it also contains "auth".
    const QString& message = e.message();
    if (e.code() == QLatin1String("PGRST301") || message.contains(QLatin1String("permission denied")) ||
        message.contains(QLatin1String("row-level security"))) {
        Logger::warning(QStringLiteral("⚠️ RLS permission denied - parent may not have enrollments"));
        Logger::warning(QStringLiteral("   Error: ") + message);
    } else if (message.contains(QLatin1String("JWT")) || message.contains(QLatin1String("auth"))) {
        Logger::error(QStringLiteral("❌ Authentication error - user may not be authenticated"));
        Logger::error(QStringLiteral("   Error: ") + message);
    } else {
        Logger::error(QStringLiteral("❌ Supabase query failed for ") + plan.entity + QStringLiteral(": ") + message);
    }
}

// Where the next page starts: after the last row read, in the read's (updated_at, key)
// order, so a row edited between two reads moves behind the cursor instead of letting the
// row at the page boundary slip past, and rows sharing one updated_at are paged through.
struct PageCursor {
    // Kept as the text the backend sent, so the next page's filter compares with exactly the value
    // that was read and no parsing or formatting can shift it.
    QString updatedAt;
    QString key;
};

// Looks at the last row alone, which works because the query sorts by updated_at and then by key.
// An empty result tells readRows that there is nothing to continue from.
std::optional<PageCursor> cursorAfter(const QJsonArray& rows, const QString& keyColumn) {
    if (rows.isEmpty()) return std::nullopt;
    const QJsonObject last = rows.last().toObject();
    const QJsonValue updatedAt = last.value(QLatin1String("updated_at"));
    const QJsonValue key = last.value(keyColumn);
    // Rows without an updated_at come last and cannot be paged by it: no further page.
    if (!updatedAt.isString() || !key.isString()) return std::nullopt;
    return PageCursor{updatedAt.toString(), key.toString()};
}

// Collects every page into one array. A complete read goes on until it holds as many distinct keys
// as the backend counted and throws if it cannot reach them; any other read ends at the first page
// shorter than pageRows. With pages of 10000, a complete read of 25000 rows takes three requests,
// or 25 when the server sends at most 1000 rows at a time.
QCoro::Task<QJsonArray> readRows(PullSyncPlan plan, std::optional<core::DateTime> watermark, bool complete) {
    // Tested before the first request: without a user, row-level security could answer with an
    // empty list, and a complete copy would take that for "no rows".
    if (!CalendarService::signedInUserId()) {
        Logger::warning(plan.noUserWarning);
        throw std::runtime_error(plan.noUserError.toStdString());
    }
    supabase::SupabaseClient& client = supabase::SupabaseClient::instance();
    QJsonArray all;
    // Distinct keys read so far. This set, not the length of the array, is compared with the
    // backend's count.
    QSet<QString> keys;
    std::optional<qint64> total;
    std::optional<PageCursor> cursor;
    for (int page = 0;; ++page) {
        supabase::PostgrestQuery query = client.schema(QStringLiteral("nursery")).from(plan.entity);
        query.select();
        // At or after, not after: a row written with the same updated_at as the watermark would
        // otherwise be missed. The rows at that very time are read again on the next pass, which
        // does no harm because storing is an upsert.
        if (watermark) query.gte(QStringLiteral("updated_at"), watermark->toUtc().toIso8601String());
        if (cursor) {
            // (updated_at, key) after the cursor's: at or after its time, and past it in one of the two.
            query.gte(QStringLiteral("updated_at"), cursor->updatedAt);
            // With the cursor at (10:00, "k5"), the row (10:00, "k6") passes by its key and
            // (10:01, "k1") by its time, while (10:00, "k4") passes neither test. The lower bound
            // on updated_at above is still needed, as the key test alone would let (09:59, "k9")
            // in.
            query.or_({supabase::FilterCondition::gt(QStringLiteral("updated_at"), cursor->updatedAt),
                       supabase::FilterCondition::gt(plan.keyColumn, cursor->key)});
        }
        // The sort must match the cursor: time first, key to separate equal times. Oldest first
        // also matters to a read from the watermark: if it ends on a short page, the newest time
        // stored is that of the last rows read, and the next pass goes on from there.
        supabase::OrderOptions oldestFirst;
        oldestFirst.nullsFirst = false;
        query.order(QStringLiteral("updated_at"), oldestFirst);
        query.order(plan.keyColumn);
        query.limit(plan.pageRows);
        // The count of the whole answer says when a complete read is done, also on a server
        // that sends fewer rows than asked.
        if (complete && page == 0) query.count();
        supabase::PostgrestResponse answer;
        try {
            answer = co_await query.executeResponse();
        } catch (const supabase::PostgrestException& e) {
            // Logged here for its kind and then rethrown, so the pass ends before any row,
            // watermark or signature is written.
            logRefusal(plan, e);
            throw;
        } catch (...) {
            Logger::error(plan.fetchFailure + core::currentExceptionText());
            throw;
        }
        // An empty or malformed success is no answer: read as "no rows", a complete copy
        // would delete them all.
        if (!answer.data.isArray()) {
            Logger::error(plan.fetchFailure + QStringLiteral("the backend's answer is not a list of rows"));
            throw std::runtime_error("the backend's answer for " + plan.entity.toStdString() + " is not a list of rows");
        }
        if (complete && page == 0) {
            // Without the backend's count a short page could be a capped one: the rows
            // past it would be taken for gone.
            if (!answer.count) {
                Logger::error(plan.fetchFailure + QStringLiteral("the backend did not count its rows"));
                throw std::runtime_error("the backend did not count the rows of " + plan.entity.toStdString());
            }
            // Taken from the first page only. Later queries carry the cursor's filter, so a count
            // of theirs would leave out the rows already read.
            total = answer.count;
        }
        const QJsonArray rows = answer.data.toArray();
        bool newRow = false;
        // A row edited while the read is under way can come twice, the second time with its newer
        // contents. Both copies stay in the array in reading order, so the later upsert wins,
        // while the key set counts the row once.
        for (const auto& row : rows) {
            all.append(row);
            const QJsonValue key = row.toObject().value(plan.keyColumn);
            if (key.isString() && !keys.contains(key.toString())) {
                keys.insert(key.toString());
                newRow = true;
            }
        }
        // Tested before the cursor, so a last page whose final row cannot be paged from still ends
        // the read normally. A count of 0 ends it on the first page, and rows added during the
        // read may take the set past the count.
        if (total && keys.size() >= *total) break;
        const std::optional<PageCursor> next = cursorAfter(rows, plan.keyColumn);
        const bool shortPage = rows.size() < plan.pageRows;
        // A short page ends the read only when there is no count to go by. With a count, 1000 rows
        // for a limit of 10000 may just be the server's own cap, and the next page is asked for.
        if (rows.isEmpty() || !next || (!total && shortPage)) break;
        // A page that ends where the last one did, or brings only rows already read, moves
        // the read nowhere: asking again would repeat it for ever.
        if (!newRow || (cursor && next->updatedAt == cursor->updatedAt && next->key == cursor->key)) {
            Logger::error(plan.fetchFailure + QStringLiteral("the backend's page did not move past the last one"));
            throw std::runtime_error("the backend's pages of " + plan.entity.toStdString() + " do not advance");
        }
        cursor = next;
    }
    // Reached when paging ended early, for instance at a row without an updated_at, or when rows
    // were deleted on the backend during the read. If the backend counted 10000 rows and 9998
    // distinct keys came, the pass fails here; returning them would let removeStale delete the
    // local copies of the other two.
    if (complete && total && keys.size() < *total) {
        const QString why = QStringLiteral("the backend answered %1 of the %2 rows it counts").arg(keys.size()).arg(*total);
        Logger::error(plan.fetchFailure + why);
        throw std::runtime_error(why.toStdString());
    }
    co_return all;
}

// Hard-deletes the local rows whose key is not among those seen: with a, b and c stored and a and
// c seen, b goes. An empty set deletes every local row, so this may be called only after a
// complete read. An error is logged and ends the cleanup, not the pass.
void removeStale(const PullSyncPlan& plan, const QSet<QString>& seen) {
    AppDatabase& db = AppDatabase::instance();
    try {
        // Keys come from localKeys, which lists only rows not marked deleted; a row stored as
        // soft-deleted is therefore not removed here.
        const QStringList local = plan.localKeys(db);
        if (seen.isEmpty()) {
            for (const QString& key : local) plan.hardDelete(db, key);
            Logger::info(plan.deletedAll);
            return;
        }
        QStringList stale;
        for (const QString& key : local) {
            if (!seen.contains(key)) stale << key;
        }
        if (stale.isEmpty()) {
            Logger::info(plan.noStale);
            return;
        }
        int deleted = 0;
        for (const QString& key : stale) {
            plan.hardDelete(db, key);
            ++deleted;
        }
        Logger::info(plan.cleanedUp.arg(deleted).arg(seen.size()));
    } catch (...) {
        Logger::error(plan.cleanupError + core::currentExceptionText());
    }
}

// Shortens the label for the progress callback only; the row is stored with its full text. A label
// of exactly 50 stays whole, and one of 51 becomes its first 50 characters and three dots.
QString progressLabel(const PullSyncPlan& plan, const QString& label) {
    if (plan.cutLabel && label.size() > 50) return label.left(50) + QStringLiteral("...");
    return label;
}

}  // namespace

// For the entries (s2, g1), (s1, g1), (s2, g1) the event form gives "s1:g1|s2:g1" and the notes
// form "s1:g1|s2:g1|s2:g1". Sorting makes the order of the backend's answer irrelevant. The text
// is compared with one stored by an earlier pass, so any change to its format makes the next pass
// of each table a full copy.
QString enrollmentSignature(const QList<EnrollmentEntry>& entries, bool notesForm) {
    QStringList parts;
    for (const auto& entry : entries) {
        const QJsonValue student = entry.value(QLatin1String("student_external_id"));
        // An entry with a group but no student is dropped by the notes form and kept by the event
        // form as ":g1".
        if (notesForm && (student.isNull() || student.isUndefined())) continue;
        const QString text = student.toString() + QLatin1Char(':') + entry.value(QLatin1String("group_id")).toString();
        if (!notesForm && (text.isEmpty() || text == QLatin1String(":"))) continue;
        parts << text;
    }
    if (!notesForm) parts.removeDuplicates();
    parts.sort();
    return parts.join(QLatin1Char('|'));
}

// The plan and the callback are taken by value because the coroutine outlives the caller's
// statement: its frame must own them across every wait. An exception leaves the watermark and the
// signature as they were unless the pass had already reached those steps, so the next pass covers
// the same rows again.
QCoro::Task<> runSchoolPull(PullSyncPlan plan, SyncProgress progress) {
    Logger::info(plan.startBanner);
    // Taken before the first request, so when it has to serve as the watermark it is not later
    // than any change made while the pass was running.
    const core::DateTime passStart = core::DateTime::nowUtc();
    const CalendarService calendar;
    // The pass belongs to the account signed in when it began.
    const std::optional<QString> userId = CalendarService::signedInUserId();
    // Awaited outside the try below, so a failure of the parent check reaches the caller without
    // the plan's passFailure line.
    const bool parent = co_await calendar.isParent();
    if (!parent) {
        Logger::info(plan.notParent);
        co_return;
    }
    Logger::info(plan.isParent);
    int processed = 0;
    try {
        requireSchoolAccount(userId);
        const bool full = co_await enrollmentsChanged(plan, userId);
        // Not a duplicate of the check inside enrollmentsChanged: that one is swallowed there and
        // turned into "full copy".
        requireSchoolAccount(userId);
        std::optional<core::DateTime> watermark;
        if (full) {
            Logger::info(QStringLiteral("🔄 New enrollments detected - performing full sync (no watermark)"));
        } else {
            const std::optional<SyncState> state = AppDatabase::instance().getSyncState(plan.entity);
            // A missing or unreadable time leaves the watermark empty. The read then has no time
            // filter, but it is still not a full pass, so no local row is removed after it.
            if (state && state->lastPulledAt) watermark = core::DateTime::tryParse(*state->lastPulledAt);
            Logger::info(QStringLiteral("Current pull sync state:"));
            Logger::info(QStringLiteral("  - lastPulledAt: ") +
                         (watermark ? watermark->toUtc().toIso8601String() : QStringLiteral("null (first sync)")));
        }
        const QJsonArray rows = co_await readRows(plan, watermark, full);
        requireSchoolAccount(userId);
        if (rows.isEmpty()) {
            Logger::info(plan.nothingFetched);
            // A complete read that found nothing: the parent has no rows any more.
            if (full) removeStale(plan, {});
            // The event plans record the signature even when there was nothing to copy, so the
            // next pass need not be full. The notes plan leaves the stored signature as it was.
            // The watermark is not touched in either case.
            if (full && !plan.notesSignature) {
                const QList<EnrollmentEntry> entries = co_await calendar.getParentEnrollments();
                requireSchoolAccount(userId);
                storeSignature(plan, enrollmentSignature(entries, false));
            }
            co_return;
        }
        Logger::info(QStringLiteral("Found %1").arg(rows.size()) + plan.rowsFetched);

        QSet<QString> seen;
        if (full) seen.reserve(int(rows.size()));
        // Held in named variables because constData() below points into them for the whole loop.
        const QByteArray keyColumn = plan.keyColumn.toLatin1();
        const QByteArray labelKey = plan.labelKey.toLatin1();
        std::optional<core::DateTime> latest;
        const int total = int(rows.size());
        // Division rounded up: 120 rows give (120 + 49) / 50 = 3 chunks, covering rows 0-49, 50-99
        // and 100-119.
        const int chunks = (total + kSchoolPullChunkRows - 1) / kSchoolPullChunkRows;
        AppDatabase& db = AppDatabase::instance();
        for (int chunk = 0; chunk < chunks; ++chunk) {
            const int first = chunk * kSchoolPullChunkRows;
            const int last = std::min(total, first + kSchoolPullChunkRows);
            if (total > kSchoolPullChunkRows) {
                Logger::info(QStringLiteral("Processing chunk %1/%2 (%3 ").arg(chunk + 1).arg(chunks).arg(last - first) +
                             plan.unit + QStringLiteral(")"));
            }
            // The rows of a chunk share one commit; a row that fails is still skipped alone.
            db.inTransaction([&] {
                for (int i = first; i < last; ++i) {
                    const QJsonObject row = rows[i].toObject();
                    try {
                        // The key counts as seen before anything else of the row can fail;
                        // what is read here is handed to the row's conversion.
                        school_rows::RowHead head;
                        head.key = school_rows::requiredText(row, keyColumn.constData());
                        // This keeps the local copy of a row that fails further down: its key is
                        // known to exist on the backend, so removeStale will not take it for gone.
                        if (full) seen.insert(head.key);
                        head.label = school_rows::requiredText(row, labelKey.constData());
                        const QString label = progressLabel(plan, head.label);
                        head.updatedAt = row.value(QLatin1String("updated_at"));
                        std::optional<core::DateTime> rowTime;
                        // When the plan does not require updated_at, a row without one goes on to
                        // the store and has no say in the watermark. A text value must parse under
                        // either setting, or the row is skipped.
                        if (plan.updatedAtRequired || head.updatedAt.isString()) {
                            rowTime = core::DateTime::tryParse(school_rows::requiredText(head.updatedAt, "updated_at"));
                            if (!rowTime) throw SchoolRowError("FormatException: updated_at is not a date-time");
                        }
                        head.deletedAt = row.value(QLatin1String("deleted_at"));
                        // Runs before the watermark candidate and the counter are touched, so a
                        // row the store refuses neither moves the watermark nor counts as
                        // processed.
                        plan.store(db, row, head);
                        // A deleted row is stored like any other, with its deletion time. The
                        // notes plan sets no softDeleted text and so logs no line here.
                        if (head.deletedAt.isString() && !plan.softDeleted.isEmpty()) {
                            Logger::info(plan.softDeleted + head.key + QStringLiteral(" (deleted at: ") +
                                         head.deletedAt.toString() + QStringLiteral(")"));
                        }
                        // The watermark follows the updated_at the read filters on: a deletion
                        // time past it would step over rows changed in between.
                        if (rowTime && (!latest || latest->isBefore(*rowTime))) latest = rowTime;
                        // Counts stored rows only, so with 2 of 50 rows failing the last progress
                        // report says 48 of 50.
                        ++processed;
                        // The callback may be empty. It runs inside the chunk's transaction, and
                        // an exception from it is caught below like a failure of the row.
                        if (progress) {
                            progress(SyncOperation::pull, processed, total, label,
                                     plan.fixedProgress ? plan.progressPrefix : plan.progressPrefix + label);
                        }
                    } catch (...) {
                        Logger::error(plan.rowFailure + core::currentExceptionText());
                    }
                }
            });
            // The pause comes after the chunk's commit and is left out after the last chunk. The
            // account can change while it lasts; the check then stops the pass with the finished
            // chunks kept and the watermark unmoved.
            if (chunk + 1 < chunks) {
                co_await core::sleep(100);
                requireSchoolAccount(userId);
            }
        }
        // Must wait until the last chunk has been walked, as the seen keys are gathered there and
        // not in readRows.
        if (full) removeStale(plan, seen);
        // When no row could be stored the watermark stays, and the next pass reads the same rows
        // again. When rows were stored but none had an updated_at, the start of the pass is used
        // instead.
        if (latest || processed > 0) {
            const core::DateTime mark = latest.value_or(passStart).toUtc();
            try {
                db.updateLastPulledAt(plan.entity, mark.toIso8601String());
            } catch (...) {
                // The flag decides only whether this extra line is logged. The rethrow fails the
                // pass before the signature is written, so a full copy that fails here is tried
                // again as a full copy.
                if (plan.watermarkFailureLine) Logger::error(QStringLiteral("Error updating watermark: ") + core::currentExceptionText());
                throw;
            }
            Logger::info(QStringLiteral("Pull sync state updated successfully"));
        }
        // A failure here is only a warning: the rows and the watermark are stored and remain
        // valid. If the enrollments had changed, the old signature still differs and the next pass
        // is full.
        try {
            const QList<EnrollmentEntry> entries = co_await calendar.getParentEnrollments();
            requireSchoolAccount(userId);
            storeSignature(plan, enrollmentSignature(entries, plan.notesSignature));
        } catch (...) {
            Logger::warning(QStringLiteral("⚠️ Failed to store enrollment signature after sync: ") + core::currentExceptionText());
        }
        Logger::info(plan.endBanner);
        Logger::info(QStringLiteral("Processed %1 ").arg(processed) + plan.unit);
    } catch (...) {
        Logger::error(plan.passFailure + core::currentExceptionText());
        throw;
    }
}

namespace {

// Fills what the two event tables share. The three function pointers stay null and the remaining
// texts empty until the caller sets them, so the result is not usable for a pass as it is. The
// label argument names a JSON field of the row, while the last two arguments only go into
// messages.
PullSyncPlan eventPlan(const char* entity, const char* label, const char* word, const char* upper) {
    PullSyncPlan s;
    s.entity = QString::fromLatin1(entity);
    s.keyColumn = QStringLiteral("external_event_id");
    s.labelKey = QString::fromLatin1(label);
    s.unit = QStringLiteral("events");
    s.progressPrefix = QStringLiteral("Synced: ");
    s.startBanner = QStringLiteral("=== %1 PULL SYNC START ===").arg(QLatin1String(upper));
    s.endBanner = QStringLiteral("=== %1 PULL SYNC END ===").arg(QLatin1String(upper));
    s.noUserWarning = QStringLiteral("⚠️ No authenticated user - RLS cannot filter events");
    s.noUserError = QStringLiteral("User must be authenticated to sync ") + QLatin1String(word) + QStringLiteral(" events");
    return s;
}

}  // namespace

const PullSyncPlan& CalendarPullSyncService::plan() {
    // Built once, on the first call, and shared from then on; passes work on copies. The lambdas
    // must not capture anything, since they are stored as plain function pointers.
    static const PullSyncPlan s = [] {
        PullSyncPlan s = eventPlan("calendar_events", "title", "calendar", "CALENDAR EVENTS");
        s.notParent = QStringLiteral("👤 User is not a parent - skipping calendar sync");
        s.isParent = QStringLiteral("✅ User is a parent - proceeding with calendar sync");
        s.nothingFetched = QStringLiteral("No new events to sync");
        s.rowsFetched = QStringLiteral(" events to sync (filtered by RLS)");
        s.rowFailure = QStringLiteral("Error processing event: ");
        s.passFailure = QStringLiteral("Error in pull sync: ");
        s.fetchFailure = QStringLiteral("❌ Error fetching events from Supabase: ");
        s.softDeleted = QStringLiteral("🗑️ Synced soft-deleted event: ");
        s.deletedAll = QStringLiteral("🗑️ Deleted all calendar events (no current enrollments)");
        s.noStale = QStringLiteral("✅ No stale events to cleanup");
        s.cleanedUp = QStringLiteral("🗑️ Cleaned up %1 stale calendar events (%2 events preserved)");
        s.cleanupError = QStringLiteral("❌ Error cleaning up stale events: ");
        s.store = [](AppDatabase& db, const QJsonObject& row, const school_rows::RowHead& head) {
            db.upsertCalendarEvent(school_rows::calendarEvent(row, head));
        };
        // Has to return the same kind of key as keyColumn names, because removeStale compares
        // these keys with the ones read from the backend.
        s.localKeys = [](AppDatabase& db) {
            return db.getLiveKeys(QStringLiteral("calendar_events"), QStringLiteral("external_event_id"));
        };
        s.hardDelete = [](AppDatabase& db, const QString& key) { db.hardDeleteCalendarEvent(key); };
        return s;
    }();
    return s;
}

const PullSyncPlan& AttendancePullSyncService::plan() {
    static const PullSyncPlan s = [] {
        PullSyncPlan s = eventPlan("attendance_events", "name", "attendance", "ATTENDANCE EVENTS");
        // An attendance row without updated_at is stored rather than skipped.
        s.updatedAtRequired = false;
        s.notParent = QStringLiteral("👤 User is not a parent - skipping attendance events sync");
        s.isParent = QStringLiteral("✅ User is a parent - proceeding with attendance events sync");
        s.nothingFetched = QStringLiteral("No new attendance events to sync");
        s.rowsFetched = QStringLiteral(" attendance events to sync (filtered by RLS)");
        s.rowFailure = QStringLiteral("Error processing attendance event: ");
        s.passFailure = QStringLiteral("Error in attendance events pull sync: ");
        s.fetchFailure = QStringLiteral("❌ Error fetching attendance events from Supabase: ");
        s.softDeleted = QStringLiteral("🗑️ Synced soft-deleted attendance event: ");
        s.deletedAll = QStringLiteral("🗑️ Deleted all attendance events (no current enrollments)");
        s.noStale = QStringLiteral("✅ No stale attendance events to cleanup");
        s.cleanedUp = QStringLiteral("🗑️ Cleaned up %1 stale attendance events (%2 events preserved)");
        s.cleanupError = QStringLiteral("❌ Error cleaning up stale attendance events: ");
        s.store = [](AppDatabase& db, const QJsonObject& row, const school_rows::RowHead& head) {
            db.upsertAttendanceEvent(school_rows::attendanceEvent(row, head));
        };
        s.localKeys = [](AppDatabase& db) {
            return db.getLiveKeys(QStringLiteral("attendance_events"), QStringLiteral("external_event_id"));
        };
        s.hardDelete = [](AppDatabase& db, const QString& key) { db.hardDeleteAttendanceEvent(key); };
        return s;
    }();
    return s;
}

const PullSyncPlan& StudentNotesPullSyncService::plan() {
    static const PullSyncPlan s = [] {
        PullSyncPlan s;
        s.entity = QStringLiteral("student_notes");
        s.keyColumn = QStringLiteral("id");
        s.labelKey = QStringLiteral("note");
        // The label is the text of the note itself and can be long.
        s.cutLabel = true;
        // A note without updated_at is read, then refused by the store.
        s.updatedAtRequired = false;
        // Besides choosing the notes form of the signature, this makes enrollmentsChanged return
        // straight after the comparison, without its log lines.
        s.notesSignature = true;
        s.watermarkFailureLine = false;
        s.unit = QStringLiteral("notes");
        s.progressPrefix = QStringLiteral("Synced note");
        // Every message is the same "Synced note", so the note's text reaches the callback through
        // the label only.
        s.fixedProgress = true;
        s.startBanner = QStringLiteral("=== STUDENT NOTES PULL SYNC START ===");
        s.endBanner = QStringLiteral("=== STUDENT NOTES PULL SYNC END ===");
        s.notParent = QStringLiteral("👤 User is not a parent - skipping student notes sync");
        s.isParent = QStringLiteral("✅ User is a parent - proceeding with student notes sync");
        s.nothingFetched = QStringLiteral("No new student notes to sync");
        s.rowsFetched = QStringLiteral(" student notes to sync (filtered by RLS)");
        s.rowFailure = QStringLiteral("Error processing student note: ");
        s.passFailure = QStringLiteral("Error in student notes pull sync: ");
        s.fetchFailure = QStringLiteral("❌ Error fetching student notes from Supabase: ");
        s.noUserWarning = QStringLiteral("⚠️ No authenticated user - RLS cannot filter notes");
        s.noUserError = QStringLiteral("User must be authenticated to sync student notes");
        s.deletedAll = QStringLiteral("🗑️ Deleted all student notes (no current enrollments)");
        s.noStale = QStringLiteral("✅ No stale student notes to cleanup");
        s.cleanedUp = QStringLiteral("🗑️ Cleaned up %1 stale student notes (%2 notes preserved)");
        s.cleanupError = QStringLiteral("❌ Error cleaning up stale student notes: ");
        s.store = [](AppDatabase& db, const QJsonObject& row, const school_rows::RowHead& head) {
            db.upsertStudentNote(school_rows::studentNote(row, head));
        };
        // The local column is called note_id and the backend's is id. Both must hold the same
        // value, or a full copy would find every local note stale.
        s.localKeys = [](AppDatabase& db) {
            return db.getLiveKeys(QStringLiteral("student_notes"), QStringLiteral("note_id"));
        };
        s.hardDelete = [](AppDatabase& db, const QString& key) { db.hardDeleteStudentNote(key); };
        return s;
    }();
    return s;
}

QCoro::Task<> CalendarPullSyncService::pullCalendarEvents(SyncProgress progress) {
    // A copy of the shared plan, which the pass then owns; the one behind plan() must stay as it
    // is for later passes.
    PullSyncPlan pass = plan();
    co_await runSchoolPull(std::move(pass), std::move(progress));
}
QCoro::Task<> AttendancePullSyncService::pullAttendanceEvents(SyncProgress progress) {
    PullSyncPlan pass = plan();
    co_await runSchoolPull(std::move(pass), std::move(progress));
}
QCoro::Task<> StudentNotesPullSyncService::pullStudentNotes(SyncProgress progress) {
    PullSyncPlan pass = plan();
    co_await runSchoolPull(std::move(pass), std::move(progress));
}

}  // namespace velm::app
