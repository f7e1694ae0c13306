#pragma once

#include "velm_rodavuz/school/student_note.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <vector>

#include <qcoro/qcorotask.h>

namespace velm::app {

using EnrollmentEntry = QJsonObject;

// Reads the signed-in parent's children and the notes about them from the school database.
class StudentNotesService {
public:
    // The parent's enrolments (local first, backend second); never fails.
    QCoro::Task<QList<EnrollmentEntry>> getEnrolledStudents() const;
    // Notes not deleted, newest first. A stored note that cannot be read (a bad date) is
    // skipped and logged; a database failure is logged and thrown.
    std::vector<StudentNote> getAllNotes() const;
    std::vector<StudentNote> getNotesForStudent(const QString& studentExternalId) const;
};

}  // namespace velm::app
