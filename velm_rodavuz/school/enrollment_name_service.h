#pragma once

#include "velm_rodavuz/services/calendar_service.h"

#include <QHash>
#include <QList>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::app {

// Student and group names of the parent's enrolments, read once and kept until clearCache.
class EnrollmentNameService {
public:
    explicit EnrollmentNameService(CalendarService calendar = {}) : calendar_(calendar) {}

    // Never fail: an empty map when the enrolments cannot be read.
    QCoro::Task<QHash<QString, QString>> getStudentNameMap();
    QCoro::Task<QHash<QString, QString>> getGroupNameMap();
    void clearCache();

private:
    QCoro::Task<QList<EnrollmentEntry>> entries();
    QCoro::Task<QHash<QString, QString>> nameMap(bool students);
    void forgetAnotherAccounts();

    CalendarService calendar_;
    std::optional<QString> owner_;  // the account the cache was read for
    std::optional<QList<EnrollmentEntry>> entries_;
    std::optional<QHash<QString, QString>> studentNames_;
    std::optional<QHash<QString, QString>> groupNames_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

public:
    ~EnrollmentNameService() { *alive_ = false; }
};

}  // namespace velm::app
