/*
 * Reads the school data behind a parent's calendar and keeps the answer to whether the user is a
 * parent. Enrolments come from the local database and, when that yields none, from the backend;
 * events come from the local database alone, are turned from rows into models and can be merged
 * into one list sorted by start. The parent status is worked out in a coroutine and published
 * through a signal, and a generation number discards an answer that a later invalidation has
 * overtaken.
 */
#include "velm_rodavuz/services/calendar_service.h"

#include "core/async.h"
#include "core/date_time.h"
#include "platform/preferences.h"
#include "supabase/supabase_client.h"
#include "velm_rodavuz/school/app_database.h"
#include "velm_rodavuz/school/recurrence_expander.h"
#include "velm_rodavuz/school/unified_calendar_event.h"
#include "velm_rodavuz/school/school_records.h"
#include "velm_rodavuz/utils/logger.h"

#include <QJsonArray>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace velm::app {

namespace {
// Held per thread, so an answer set by a test on one thread does not reach a check on another. An
// empty optional makes isParent fall back to false.
std::optional<bool>& parentAnswerForTests() {
    thread_local std::optional<bool> answer;
    return answer;
}

// The check holds the service it asks for as long as the answer takes.
QCoro::Task<bool> askIsParent(std::shared_ptr<const CalendarService> service) {
    // The await keeps this frame, and with it the shared pointer, until the inner task has
    // finished. A plain function returning that task would let go of the service at once.
    const bool parent = co_await service->isParent();
    co_return parent;
}
}  // namespace

QCoro::Task<bool> CalendarService::isParent() const { co_return parentAnswerForTests().value_or(false); }

void CalendarService::setParentAnswerForTests(std::optional<bool> answer) { parentAnswerForTests() = answer; }

std::optional<QString> CalendarService::signedInUserId() {
    // The client is reached for only once it is known to be initialized; before that the user
    // counts as signed out.
    if (!supabase::SupabaseClient::isInitialized()) return std::nullopt;
    const auto user = supabase::SupabaseClient::instance().auth().currentUser();
    if (!user) return std::nullopt;
    return user->id;
}

QCoro::Task<QList<EnrollmentEntry>> CalendarService::getParentEnrollments() const {
    const std::optional<QString> userId = signedInUserId();
    if (!userId) {
        Logger::warning(QStringLiteral("⚠️ No authenticated user found"));
        co_return {};
    }
    QList<EnrollmentEntry> entries;
    try {
        entries = getParentEnrollmentsFromLocal(*userId);
    } catch (...) {
        Logger::warning(QStringLiteral("⚠️ Error reading enrollments from local database: ") + core::currentExceptionText());
    }
    // An empty local result, whether nothing is stored or the read failed, leads on to the
    // backend. One stored row is enough to skip it.
    if (!entries.isEmpty()) {
        Logger::info(QStringLiteral("✅ Using %1 enrollments from local database").arg(entries.size()));
        co_return entries;
    }
    Logger::info(QStringLiteral("🔍 Fetching parent enrollments from Supabase for user ") + *userId + QStringLiteral("..."));
    co_return co_await getParentEnrollmentsFromSupabase(*userId);
}

QList<EnrollmentEntry> CalendarService::getParentEnrollmentsFromLocal(const QString& userId) const {
    QList<EnrollmentEntry> out;
    try {
        for (const auto& row : AppDatabase::instance().getAllParentEnrollments(userId)) out << enrollmentEntry(row);
    } catch (...) {
        Logger::error(QStringLiteral("❌ Error getting enrollments from local database: ") + core::currentExceptionText());
        // Rows gathered before the failure are dropped, so the caller gets an empty list rather
        // than a partial one, and getParentEnrollments then turns to the backend.
        return {};
    }
    return out;
}

QCoro::Task<QList<EnrollmentEntry>> CalendarService::fetchParentEnrollments(QString userId) {
    supabase::PostgrestQuery query =
        supabase::SupabaseClient::instance().schema(QStringLiteral("nursery")).from(QStringLiteral("parent_enrollments"));
    supabase::OrderOptions newestFirst;
    newestFirst.ascending = false;
    query.select().eq(QStringLiteral("parent_user_id"), userId).order(QStringLiteral("updated_at"), newestFirst);
    const QJsonValue rows = co_await query.execute();
    // Only a list is an answer: an empty or garbled body read as no rows would cost the
    // parent every stored enrolment. A genuine [] is a list.
    if (!rows.isArray()) throw std::runtime_error("the backend's answer for parent_enrollments is not a list of rows");
    QList<EnrollmentEntry> out;
    // An element that is no object becomes an empty one through toObject, so the list keeps the
    // length of the answer.
    for (const auto& row : rows.toArray()) out << row.toObject();
    Logger::info(QStringLiteral("✅ Fetched %1 enrollments from Supabase").arg(out.size()));
    co_return out;
}

QCoro::Task<QList<EnrollmentEntry>> CalendarService::getParentEnrollmentsFromSupabase(QString userId) const {
    try {
        // Awaiting inside the try is what brings a backend refusal or a non-list answer to the
        // catch below. Returned without the await, the task would throw in the caller instead.
        co_return co_await fetchParentEnrollments(userId);
    } catch (...) {
        Logger::error(QStringLiteral("❌ Error fetching enrollments from Supabase: ") + core::currentExceptionText());
    }
    co_return {};
}

namespace {
// The rows of a range as models; a row that cannot be one is left out and logged by its
// key, so one bad row does not cost the calendar the rest.
template <typename Model, typename Row>
std::vector<Model> modelsOf(const std::vector<Row>& rows, const char* kind) {
    std::vector<Model> out;
    out.reserve(rows.size());
    for (const Row& row : rows) {
        try {
            out.push_back(Model::fromRow(row));
        } catch (...) {
            Logger::warning(QStringLiteral("⚠️ Skipping stored ") + QLatin1String(kind) + QStringLiteral(" ") +
                            row.externalEventId + QStringLiteral(": ") + core::currentExceptionText());
        }
    }
    return out;
}
}  // namespace

std::vector<CalendarEvent> CalendarService::getCalendarEvents(const core::DateTime& start,
                                                              const core::DateTime& end) const {
    Logger::info(QStringLiteral("📅 Fetching calendar events from local database: ") + start.toIso8601String() +
                 QStringLiteral(" to ") + end.toIso8601String());
    try {
        auto events =
            modelsOf<CalendarEvent>(AppDatabase::instance().getCalendarEventsByDateRange(start, end), "calendar event");
        // Counts models, not rows: with 10 stored rows of which 2 cannot be read, this logs 8
        // after two warnings.
        Logger::info(QStringLiteral("✅ Fetched %1 calendar events from local database").arg(events.size()));
        return events;
    } catch (...) {
        Logger::error(QStringLiteral("❌ Error fetching calendar events: ") + core::currentExceptionText());
        throw;
    }
}

std::vector<AttendanceEvent> CalendarService::getAttendanceEvents(const core::DateTime& start,
                                                                  const core::DateTime& end) const {
    Logger::info(QStringLiteral("📅 Fetching attendance events from local database: ") + start.toIso8601String() +
                 QStringLiteral(" to ") + end.toIso8601String());
    try {
        auto events = modelsOf<AttendanceEvent>(AppDatabase::instance().getAttendanceEventsByDateRange(start, end),
                                                "attendance event");
        Logger::info(QStringLiteral("✅ Fetched %1 attendance events from local database").arg(events.size()));
        return events;
    } catch (...) {
        Logger::error(QStringLiteral("❌ Error fetching attendance events: ") + core::currentExceptionText());
        throw;
    }
}

std::vector<UnifiedCalendarEvent> CalendarService::getUnifiedEvents(const core::DateTime& start,
                                                                   const core::DateTime& end,
                                                                   EventFilter filter) const {
    try {
        std::vector<UnifiedCalendarEvent> items;
        // attendanceOnly skips this block and calendarOnly the next one. Any other value runs
        // both, so a filter value added later gets the full list until it is handled here.
        if (filter != EventFilter::attendanceOnly)
            for (const CalendarEvent& event : getCalendarEvents(start, end))
                items.push_back(UnifiedCalendarEvent::fromCalendarEvent(event));
        // Attendance events are not added as they are: the expander gets them together with the
        // range, and each occurrence it returns becomes one item.
        if (filter != EventFilter::calendarOnly)
            for (const auto& occurrence :
                 RecurrenceExpander::expandEventsForCalendar(getAttendanceEvents(start, end), start, end))
                items.push_back(UnifiedCalendarEvent::fromExpandedOccurrence(occurrence));
        // The sort is stable, so items with the same start keep their order of insertion: a
        // calendar event at 09:00 stays ahead of an attendance occurrence at 09:00.
        std::stable_sort(items.begin(), items.end(), [](const UnifiedCalendarEvent& a, const UnifiedCalendarEvent& b) {
            return a.startTime.isBefore(b.startTime);
        });
        Logger::info(QStringLiteral("✅ Fetched %1 unified events (filter: %2)").arg(items.size()).arg(eventFilterText(filter)));
        return items;
    } catch (...) {
        // A failed read has already been logged by the getter it came from, so one database
        // failure leaves two error lines.
        Logger::error(QStringLiteral("❌ Error fetching unified events: ") + core::currentExceptionText());
        throw;
    }
}

namespace ParentStatusHelper {

QString prefsKey(const QString& userId) { return QStringLiteral("is_parent_") + userId; }

QCoro::Task<bool> isParent(QString userId) {
    try {
        // A flag that was never stored reads as false, the same answer as a failed read.
        co_return platform::Preferences::instance().getBool(prefsKey(userId)).value_or(false);
    } catch (...) {
        Logger::warning(QStringLiteral("Error reading parent status: ") + core::currentExceptionText());
    }
    co_return false;
}

QCoro::Task<> clearParentStatus(QString userId) {
    try {
        // Removes the stored flag only. A ParentStatus that already holds an answer keeps it until
        // it is invalidated.
        platform::Preferences::instance().remove(prefsKey(userId));
        Logger::info(QStringLiteral("🗑️ Parent status cleared for user ") + userId);
    } catch (...) {
        Logger::warning(QStringLiteral("Error clearing parent status: ") + core::currentExceptionText());
    }
    co_return;
}

}  // namespace ParentStatusHelper

ParentStatus::ParentStatus(SignedInUser user, Check check, QObject* parent)
    : QObject(parent), user_(std::move(user)), check_(std::move(check)) {
    // An empty check is replaced before the first invalidate(), because compute calls its copy of
    // check_ and calling an empty std::function throws.
    if (!check_) check_ = []() { return askIsParent(std::make_shared<const CalendarService>()); };
    invalidate();
}

// A compute still waiting shares this flag, so it can learn that the object is gone without
// touching a member.
ParentStatus::~ParentStatus() { *alive_ = false; }

void ParentStatus::invalidate() {
    // Counting up first makes a compute that is still waiting stale: if run 1 awaits its check
    // when this starts run 2, run 1 later finds 1 != 2 and ends without publishing. The number is
    // kept in a local, so when a listener invalidates again from the signal below, the outer run
    // carries the old number and is discarded.
    const int generation = ++generation_;
    const bool had = value_.has_value();
    value_.reset();
    if (had) Q_EMIT changed();
    core::start(compute(generation), QStringLiteral("parent status"));
}

QCoro::Task<> ParentStatus::compute(int generation) {
    // Copied into the coroutine frame, because the object and its alive_ member can be destroyed
    // during an await. The copy of check_ below keeps the callable and its captures for the same
    // reason.
    auto alive = alive_;
    const std::optional<QString> userId = user_();
    bool answer = false;
    if (!userId) {
        Logger::warning(QStringLiteral("⚠️ No authenticated user - cannot check parent status"));
    } else {
        Logger::info(QStringLiteral("🔍 Checking parent status for user ") + *userId + QStringLiteral("..."));
        auto check = check_;
        bool failed = false;
        QString error;
        try {
            answer = co_await check();
            Logger::info(QStringLiteral("✅ Parent status check complete: ") +
                         (answer ? QStringLiteral("true") : QStringLiteral("false")));
        } catch (...) {
            // C++ does not allow co_await inside a catch handler, so the handler only records the
            // failure and the cached flag is awaited after it.
            failed = true;
            error = core::currentExceptionText();
        }
        if (failed) {
            Logger::error(QStringLiteral("❌ Error checking parent status: ") + error);
            // ParentStatusHelper answers false on its own failures.
            answer = co_await ParentStatusHelper::isParent(*userId);
            Logger::info(QStringLiteral("📱 Using cached parent status: ") +
                         (answer ? QStringLiteral("true") : QStringLiteral("false")));
        }
    }
    // The local alive flag is tested first, so generation_ is not read from a destroyed object. No
    // await follows, so what was tested here still holds when the value is stored.
    if (!*alive || generation != generation_) co_return;
    value_ = answer;
    Q_EMIT changed();
}

}  // namespace velm::app
