/*
 * Turns two provider subscriptions, the enrolments and all the notes, into the state, error text
 * and rows that the view reads. A change in either runs update(), which emits changed(), and the
 * getters then work out their answers afresh from the current subscription values, so no row or
 * state is stored. A refresh runs a school sync first, waits a moment and only then invalidates
 * the providers. Opening a row looks it up in freshly built rows and passes its id and name to the
 * navigator.
 */
#include "velm_rodavuz/screens/students/student_list_screen.h"

#include "core/async.h"
#include "core/clock.h"
#include "velm_rodavuz/school/enrollment_name_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/logger.h"

#include <QHash>
#include <QPointer>
#include <QVariantMap>

namespace velm::app {

namespace {
// A missing key, a null and a number all come back as an empty string, so callers test isEmpty()
// alone.
QString entryText(const EnrollmentEntry& entry, const char* key) {
    const QJsonValue v = entry.value(QLatin1String(key));
    return v.isString() ? v.toString() : QString();
}
}  // namespace

// A "student_name" that is a string wins even when it is empty; only a missing or non-string one
// falls through to the id. With neither, index 2 gives "Student 3".
QString studentCardName(const EnrollmentEntry& entry, int index) {
    const QJsonValue name = entry.value(QLatin1String("student_name"));
    if (name.isString()) return name.toString();
    const QString id = entryText(entry, "student_external_id");
    return id.isEmpty() ? QStringLiteral("Student ") + QString::number(index + 1) : id;
}

StudentListScreen::StudentListScreen(StudentScreensHost host, QObject* parent) : QObject(parent), host_(std::move(host)) {
    students_ = host_.scope->listen(studentListProvider);
    notes_ = host_.scope->listen(allStudentNotesProvider);
    students_.onChange([this]() { update(); });
    notes_.onChange([this]() { update(); });
    // Covers what the providers already hold at construction, such as an error that has still to
    // be logged.
    update();
}

// Closes the scope whose guards a suspended runRefresh() tests when it resumes.
StudentListScreen::~StudentListScreen() { screen_.close(); }

void StudentListScreen::update() {
    // Each failure is logged once, when it is first shown.
    const QString error = errorText();
    if (!error.isEmpty() && error != loggedError_) Logger::error(error);
    // The empty text is stored too, so a failure that clears and returns with the same wording is
    // logged again.
    loggedError_ = error;
    Q_EMIT changed();
}

// The order decides what is shown: the enrolments come first, and an empty list wins over notes
// that are loading or failed. Each value() is read only after loading and error are ruled out.
QString StudentListScreen::state() const {
    const auto students = students_.value();
    if (students.isLoading()) return QStringLiteral("loading");
    if (students.hasError()) return QStringLiteral("error");
    if (students.value().isEmpty()) return QStringLiteral("empty");
    const auto notes = notes_.value();
    if (notes.isLoading()) return QStringLiteral("loading");
    if (notes.hasError()) return QStringLiteral("error");
    return QStringLiteral("list");
}

QString StudentListScreen::errorText() const {
    const auto students = students_.value();
    if (students.hasError()) return QStringLiteral("Error loading students: ") + students.error();
    if (!students.hasValue() || students.value().isEmpty()) return {};
    const auto notes = notes_.value();
    if (notes.hasError()) return QStringLiteral("Error loading notes: ") + notes.error();
    return {};
}

QVariantList StudentListScreen::rows() const {
    // Past this check both subscriptions hold a value, which the value() calls below need.
    if (state() != QLatin1String("list")) return {};
    QHash<QString, int> counts;
    const auto notes = notes_.value();
    // One pass tallies the notes by student, so each row needs a single lookup; a student without
    // notes gets 0.
    for (const StudentNote& note : notes.value()) ++counts[note.studentExternalId];
    QVariantList out;
    const QList<EnrollmentEntry> entries = students_.value().value();
    for (int i = 0; i < entries.size(); ++i) {
        const EnrollmentEntry& entry = entries[i];
        const QString id = entryText(entry, "student_external_id");
        const QString group = entryText(entry, "group_name");
        const QString subtitle = group.isEmpty() ? QStringLiteral("Student ID: ") + id
                                                 : group + QStringLiteral(" • Student ID: ") + id;
        out << QVariantMap{{"studentId", id},
                           {"name", studentCardName(entry, i)},
                           {"subtitle", subtitle},
                           {"noteCount", counts.value(id)}};
    }
    return out;
}

void StudentListScreen::retry() {
    if (students_.value().hasError()) {
        host_.scope->invalidate(studentListProvider);
    } else {
        host_.scope->invalidate(allStudentNotesProvider);
    }
}

void StudentListScreen::refresh() { core::start(runRefresh(), QStringLiteral("student list refresh")); }

QCoro::Task<> StudentListScreen::runRefresh() {
    // A second call during a running refresh ends here. No await lies between this test and
    // setting the flag, so two calls on one thread cannot both pass.
    if (refreshing_) co_return;
    refreshing_ = true;
    Q_EMIT changed();
    // The guard, the weak pointer and the host copy live in the coroutine frame, so they can still
    // be used after an await if the screen has been destroyed.
    const ScreenScope::Guard guard = screen_.guard();
    QPointer<StudentListScreen> self(this);
    const StudentScreensHost host = host_;
    try {
        // The sync has to finish before the providers are invalidated, or they could reload what
        // was there before it.
        co_await runStudentSync(host.triggerSync);
        co_await core::sleep(kSettleMs);
        if (!guard.alive() || !self) co_return;
        core::ProviderScope& scope = *host.scope;
        scope.invalidate(studentListProvider);
        scope.invalidate(allStudentNotesProvider);
        scope.read(enrollmentNameServiceProvider)->clearCache();
        scope.invalidate(studentNameMapProvider);
        scope.invalidate(groupNameMapProvider);
    } catch (...) {
        const QString error = core::currentExceptionText();
        Logger::error(QStringLiteral("❌ Error refreshing students: ") + error);
        if (guard.alive() && self && host.snackBars)
            host.snackBars().show(QStringLiteral("Error refreshing: ") + error, kSnackMs, SnackTone::Error);
    }
    // Success and failure both arrive here; the flag is a member, so it is touched only while the
    // screen still exists.
    if (!guard.alive() || !self) co_return;
    refreshing_ = false;
    Q_EMIT changed();
}

// rows() is empty unless the state is "list", so a tap that arrives while the data is loading
// again fails the range check and does nothing.
void StudentListScreen::openStudent(int index) {
    const QVariantList all = rows();
    if (index < 0 || index >= all.size() || !host_.navigator) return;
    const QVariantMap row = all[index].toMap();
    host_.navigator().push(QString::fromLatin1(kStudentNotesRoute),
                           QVariantMap{{"studentExternalId", row.value("studentId")}, {"studentName", row.value("name")}});
}

}  // namespace velm::app
