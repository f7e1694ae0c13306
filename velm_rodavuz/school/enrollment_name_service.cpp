/*
 * Builds lookup maps from student or group id to display name out of the parent's enrolments, and
 * keeps them in memory. Both getters go through nameMap, which returns a kept map or builds one
 * from entries; entries in turn returns the kept list or reads it from the calendar service. Every
 * lookup first drops what was kept for another account. Results are stored after a wait only if
 * the service still exists and its owner is unchanged.
 */
#include "velm_rodavuz/school/enrollment_name_service.h"

#include "core/async.h"
#include "velm_rodavuz/utils/logger.h"

namespace velm::app {

// The cache is the account's it was read for: another account signed in since reads anew.
void EnrollmentNameService::forgetAnotherAccounts() {
    const std::optional<QString> now = CalendarService::signedInUserId();
    // Two empty ids compare equal, so being signed out counts as one more owner with its own
    // cache.
    if (owner_ == now) return;
    clearCache();
    owner_ = now;
}

QCoro::Task<QList<EnrollmentEntry>> EnrollmentNameService::entries() {
    forgetAnotherAccounts();
    if (entries_) {
        Logger::debug(QStringLiteral("📦 Using cached enrollment data (%1 enrollments)").arg(entries_->size()));
        QList<EnrollmentEntry> cached = *entries_;
        co_return cached;
    }
    Logger::info(QStringLiteral("🔄 Cache miss - fetching enrollment data from Supabase..."));
    // What is needed around the wait is copied into the coroutine, so that no member is read
    // afterwards before the alive flag is checked.
    auto alive = alive_;
    const CalendarService calendar = calendar_;
    const std::optional<QString> owner = owner_;
    QList<EnrollmentEntry> read;
    try {
        read = co_await calendar.getParentEnrollments();
    } catch (...) {
        Logger::error(QStringLiteral("❌ Error fetching enrollments in EnrollmentNameService: ") + core::currentExceptionText());
        // The failure ends here as an empty list, which is why the name maps do not throw when the
        // read fails.
        co_return {};
    }
    // The alive flag comes first, since owner_ is a member and cannot be read after destruction.
    // The signed-in id is asked for again because owner_ changes only when a lookup runs, so it
    // can lag behind a new sign-in.
    if (*alive && owner_ == owner && CalendarService::signedInUserId() == owner) entries_ = read;
    Logger::info(QStringLiteral("✅ Cached %1 enrollments").arg(read.size()));
    co_return read;
}

QCoro::Task<QHash<QString, QString>> EnrollmentNameService::nameMap(bool students) {
    const QLatin1String what = students ? QLatin1String("student") : QLatin1String("group");
    forgetAnotherAccounts();
    std::optional<QHash<QString, QString>>& cache = students ? studentNames_ : groupNames_;
    if (cache) {
        Logger::debug(QStringLiteral("📦 Using cached %1 name map (%2 %1s)").arg(what).arg(cache->size()));
        QHash<QString, QString> cached = *cache;
        co_return cached;
    }
    Logger::debug(QStringLiteral("🔄 Cache miss - building %1 name map from enrollment data...").arg(what));
    auto alive = alive_;
    const std::optional<QString> owner = owner_;
    const QList<EnrollmentEntry> all = co_await entries();
    const QLatin1String idKey = students ? QLatin1String("student_external_id") : QLatin1String("group_id");
    const QLatin1String nameKey = students ? QLatin1String("student_name") : QLatin1String("group_name");
    QHash<QString, QString> map;
    for (const auto& entry : all) {
        // An id that is missing or not a string reads as empty, and the entry is skipped. When an
        // id occurs twice, the later entry wins.
        const QString id = entry.value(idKey).toString();
        if (id.isEmpty()) continue;
        const QJsonValue name = entry.value(nameKey);
        // An entry without a name still gets a label: id "g7" then maps to "g7".
        map.insert(id, name.isString() ? name.toString() : id);
    }
    Logger::info(QStringLiteral("✅ Built %1 name map with %2 entries").arg(what).arg(map.size()));
    // The member is chosen afresh here, after the alive check, because the reference taken before
    // the wait may point into a destroyed service.
    if (*alive && owner_ == owner) (students ? studentNames_ : groupNames_) = map;
    co_return map;
}

QCoro::Task<QHash<QString, QString>> EnrollmentNameService::getStudentNameMap() { return nameMap(true); }
QCoro::Task<QHash<QString, QString>> EnrollmentNameService::getGroupNameMap() { return nameMap(false); }

void EnrollmentNameService::clearCache() {
    const bool any = entries_ || studentNames_ || groupNames_;
    if (any) {
        const auto yes = [](bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); };
        Logger::debug(QStringLiteral("🧹 Cleared enrollment name service cache (enrollments: ") + yes(entries_.has_value()) +
                      QStringLiteral(", studentMap: ") + yes(studentNames_.has_value()) + QStringLiteral(", groupMap: ") +
                      yes(groupNames_.has_value()) + QStringLiteral(")"));
    }
    entries_.reset();
    studentNames_.reset();
    groupNames_.reset();
}

}  // namespace velm::app
