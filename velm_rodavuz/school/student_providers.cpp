/*
 * Defines the providers from which the student screens get their services and lists. The calendar
 * and notes services watch the chat session, the name service watches the calendar one, and the
 * future providers watch the service they read from. A change of session therefore runs up this
 * chain and reloads the lists through new services. The small coroutines ahead of the providers do
 * the reading and hold a shared pointer to their service while they run.
 */
#include "velm_rodavuz/school/student_providers.h"

#include "velm_chat/providers/database_provider.h"
#include "velm_rodavuz/school/enrollment_name_service.h"
#include "velm_rodavuz/school/student_note_attachment_service.h"
#include "velm_rodavuz/school/student_notes_service.h"
#include "velm_rodavuz/services/calendar_service.h"

namespace velm::app {

namespace {

// The provider's coroutines take what they use by value: the build's lambda is gone by the
// time they resume.
QCoro::Task<QList<EnrollmentEntry>> enrolledStudents(std::shared_ptr<StudentNotesService> service) {
    QList<EnrollmentEntry> entries = co_await service->getEnrolledStudents();
    co_return entries;
}
// The database read contains no wait and runs in one go; the coroutine form turns a thrown
// database error into a failed task.
QCoro::Task<std::vector<StudentNote>> allNotes(std::shared_ptr<StudentNotesService> service) {
    co_return service->getAllNotes();
}
QCoro::Task<std::vector<StudentNote>> notesFor(std::shared_ptr<StudentNotesService> service, QString student) {
    co_return service->getNotesForStudent(student);
}
QCoro::Task<StudentNameMap> nameMap(std::shared_ptr<EnrollmentNameService> service, bool students) {
    StudentNameMap map;
    if (students) {
        map = co_await service->getStudentNameMap();
    } else {
        map = co_await service->getGroupNameMap();
    }
    co_return map;
}

}  // namespace

const core::Provider<std::shared_ptr<CalendarService>> calendarServiceProvider([](const core::ProviderRef& ref) {
    // The session's value is not used; watching it is what rebuilds this service when the session
    // changes.
    ref.watch(chat::chatSessionProvider);
    return std::make_shared<CalendarService>();
});

const core::Provider<std::shared_ptr<StudentNotesService>> studentNotesServiceProvider([](const core::ProviderRef& ref) {
    ref.watch(chat::chatSessionProvider);
    return std::make_shared<StudentNotesService>();
});

const core::FutureProvider<QList<EnrollmentEntry>> studentListProvider(
    [](const core::ProviderRef& ref) { return enrolledStudents(ref.watch(studentNotesServiceProvider)); });

const core::FutureProvider<std::vector<StudentNote>> allStudentNotesProvider(
    [](const core::ProviderRef& ref) { return allNotes(ref.watch(studentNotesServiceProvider)); });

// One entry per student id; with autoDispose an entry goes once nothing uses it, so notes of
// students no longer looked at are not kept.
const core::FutureFamily<std::vector<StudentNote>, QString> studentNotesForStudentProvider(
    [](const core::ProviderRef& ref, const QString& student) {
        return notesFor(ref.watch(studentNotesServiceProvider), student);
    },
    core::Lifetime::autoDispose);

const core::Provider<std::shared_ptr<EnrollmentNameService>> enrollmentNameServiceProvider(
    [](const core::ProviderRef& ref) {
        return std::make_shared<EnrollmentNameService>(*ref.watch(calendarServiceProvider));
    });

const core::FutureProvider<StudentNameMap> studentNameMapProvider(
    [](const core::ProviderRef& ref) { return nameMap(ref.watch(enrollmentNameServiceProvider), true); });

const core::FutureProvider<StudentNameMap> groupNameMapProvider(
    [](const core::ProviderRef& ref) { return nameMap(ref.watch(enrollmentNameServiceProvider), false); });

// Watches nothing, since the service has no data members that could carry state from one account
// to the next.
const core::Provider<std::shared_ptr<StudentNoteAttachmentService>> studentNoteAttachmentServiceProvider(
    [](const core::ProviderRef&) { return std::make_shared<StudentNoteAttachmentService>(); });

}  // namespace velm::app
