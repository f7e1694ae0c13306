#pragma once

#include <QString>

#include <functional>

#include <qcoro/qcorotask.h>

namespace velm::core {
class ProviderScope;
}

namespace velm::app {

class DialogService;
class Navigator;
class SnackBarHost;

// What the student list and notes screens use of the program; tests give their own.
struct StudentScreensHost {
    core::ProviderScope* scope = nullptr;
    std::function<Navigator&()> navigator;
    std::function<SnackBarHost&()> snackBars;
    std::function<DialogService&()> dialogs;
    // One school sync pass (the program's sync manager when empty).
    std::function<QCoro::Task<>()> triggerSync = {};
    // Opens a saved attachment; false with why (the desktop's handler when empty).
    std::function<bool(const QString& path, QString* message)> openFile = {};
};

// The route names of the two screens; "studentList" is the home rail's "Students".
inline constexpr const char* kStudentListRoute = "studentList";
inline constexpr const char* kStudentNotesRoute = "studentNotes";

// Registers the student list (also as "StudentListScreen") and the student notes screen.
void defineStudentsSection(StudentScreensHost host);

// One school sync pass through the host, else the program's sync manager.
QCoro::Task<> runStudentSync(std::function<QCoro::Task<>()> triggerSync);

}  // namespace velm::app
