/*
 * Connects the student screens to the program: it registers a factory for each under its route
 * name and its class name, and chooses the sync that both use when refreshing. The factories
 * capture the host by value, so each screen gets its own copy of the callbacks, while the provider
 * scope behind its pointer is shared and must outlive them.
 */
#include "core/async.h"
#include "velm_rodavuz/school/calendar_sync_manager.h"
#include "velm_rodavuz/screens/home/screen_registry.h"
#include "velm_rodavuz/screens/students/student_list_screen.h"
#include "velm_rodavuz/screens/students/student_notes_screen.h"
#include "velm_rodavuz/screens/students/student_screens_host.h"

namespace velm::app {

namespace {
const QUrl kStudentListView(QStringLiteral("qrc:/velm/qml/students/StudentListScreen.qml"));
const QUrl kStudentNotesView(QStringLiteral("qrc:/velm/qml/students/StudentNotesScreen.qml"));
}  // namespace

// The function is taken by value, so it stays in this coroutine's frame until the sync it started
// has finished.
QCoro::Task<> runStudentSync(std::function<QCoro::Task<>()> triggerSync) {
    if (triggerSync) {
        co_await triggerSync();
        co_return;
    }
    co_await CalendarSyncManager::instance().triggerSync();
}

void defineStudentsSection(StudentScreensHost host) {
    const ScreenRegistry::Factory list = [host](const ScreenRequest&, QObject* parent) {
        return ScreenInstance{kStudentListView, new StudentListScreen(host, parent)};
    };
    ScreenRegistry::define(QString::fromLatin1(kStudentListRoute), list);
    ScreenRegistry::define(QStringLiteral("StudentListScreen"), list);
    // The argument keys must match those that StudentListScreen::openStudent() pushes with the
    // route.
    const ScreenRegistry::Factory notes = [host](const ScreenRequest& request, QObject* parent) {
        return ScreenInstance{kStudentNotesView,
                              new StudentNotesScreen(host, request.arguments.value("studentExternalId").toString(),
                                                     request.arguments.value("studentName").toString(), parent)};
    };
    ScreenRegistry::define(QString::fromLatin1(kStudentNotesRoute), notes);
    ScreenRegistry::define(QStringLiteral("StudentNotesScreen"), notes);
}

}  // namespace velm::app
