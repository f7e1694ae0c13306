#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace velm::core {
class DateTime;
}

namespace velm::app {

struct CalendarEvent;
struct AttendanceEvent;
struct UnifiedCalendarEvent;
enum class EventFilter;
// An enrolment of the signed-in parent (school_records.h).
using EnrollmentEntry = QJsonObject;

// The read side of the school module: the parent check, the one way into the module, the
// parent's enrolments (local first, backend second) and the events of a date range from
// the school database. Stateless; instances are interchangeable.
class CalendarService {
public:
    // Whether the signed-in user is a parent. Answers false for every account: no query,
    // no preference, no failure; only a test's answer (below) says otherwise.
    QCoro::Task<bool> isParent() const;
    // The one seam of the check, for tests on this thread: the answer isParent gives
    // instead of false; none restores false.
    static void setParentAnswerForTests(std::optional<bool> answer);

    // The signed-in user of this thread's backend client, if any.
    static std::optional<QString> signedInUserId();

    // Never fail: an empty list on any failure (logged).
    QCoro::Task<QList<EnrollmentEntry>> getParentEnrollments() const;
    QList<EnrollmentEntry> getParentEnrollmentsFromLocal(const QString& userId) const;
    QCoro::Task<QList<EnrollmentEntry>> getParentEnrollmentsFromSupabase(QString userId) const;
    // The parent's rows of "nursery"."parent_enrollments", newest change first; throws what
    // the backend refuses (the enrolment pull fails on it).
    static QCoro::Task<QList<EnrollmentEntry>> fetchParentEnrollments(QString userId);

    // The stored events of the range. A stored row that cannot become an event (a bad
    // date, a colour that is no integer) is skipped and logged; a database failure is
    // logged and thrown.
    std::vector<CalendarEvent> getCalendarEvents(const core::DateTime& start, const core::DateTime& end) const;
    std::vector<AttendanceEvent> getAttendanceEvents(const core::DateTime& start, const core::DateTime& end) const;
    // The calendar's items of the range: calendar events and attendance occurrences, by
    // start. A database failure is logged and thrown.
    std::vector<UnifiedCalendarEvent> getUnifiedEvents(const core::DateTime& start, const core::DateTime& end,
                                                       EventFilter filter) const;
};

// The cached parent flag "is_parent_" + user id, read only when the check itself fails.
namespace ParentStatusHelper {
QString prefsKey(const QString& userId);
QCoro::Task<bool> isParent(QString userId);
QCoro::Task<> clearParentStatus(QString userId);
}  // namespace ParentStatusHelper

// The parent status the home navigation watches: none while it loads, then the answer,
// kept until invalidated. The check and the signed-in user are injectable; by default the
// check is CalendarService::isParent.
class ParentStatus : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isParent READ isParent NOTIFY changed)

public:
    using Check = std::function<QCoro::Task<bool>()>;
    using SignedInUser = std::function<std::optional<QString>()>;

    ParentStatus(SignedInUser user, Check check = {}, QObject* parent = nullptr);
    ~ParentStatus() override;

    // None while loading; false also after a failure that the cache could not answer.
    std::optional<bool> value() const { return value_; }
    // Loading and failure count as no.
    bool isParent() const { return value_.value_or(false); }
    // Drops the answer and asks again.
    void invalidate();

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<> compute(int generation);

    SignedInUser user_;
    Check check_;
    std::optional<bool> value_;
    int generation_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velm::app
