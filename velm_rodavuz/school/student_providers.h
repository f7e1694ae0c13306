#pragma once

#include "core/providers.h"
#include "velm_rodavuz/school/student_note.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <memory>
#include <vector>

namespace velm::app {

class CalendarService;
class EnrollmentNameService;
class StudentNoteAttachmentService;
class StudentNotesService;

using EnrollmentEntry = QJsonObject;
using StudentNameMap = QHash<QString, QString>;

// The state the student screens read. Each rebuilds with the session, so nothing of one
// account reaches the next; an invalidation reloads from the school database.
extern const core::Provider<std::shared_ptr<CalendarService>> calendarServiceProvider;
extern const core::Provider<std::shared_ptr<StudentNotesService>> studentNotesServiceProvider;
extern const core::FutureProvider<QList<EnrollmentEntry>> studentListProvider;
extern const core::FutureProvider<std::vector<StudentNote>> allStudentNotesProvider;
extern const core::FutureFamily<std::vector<StudentNote>, QString> studentNotesForStudentProvider;
extern const core::Provider<std::shared_ptr<EnrollmentNameService>> enrollmentNameServiceProvider;
extern const core::FutureProvider<StudentNameMap> studentNameMapProvider;
extern const core::FutureProvider<StudentNameMap> groupNameMapProvider;
extern const core::Provider<std::shared_ptr<StudentNoteAttachmentService>> studentNoteAttachmentServiceProvider;

}  // namespace velm::app
