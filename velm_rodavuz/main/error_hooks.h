#pragma once

#include <QString>

namespace velm::app {

// The toolkit's own errors (Qt's critical and fatal messages, QML errors among them): the
// message still goes to the console as Qt writes it, and two ERROR lines go to the log,
// "QT ERROR: " + message and "STACK TRACE: " + stack, both printed to the console too.
// Installed once by the program, before anything else runs.
void installToolkitErrorHook();
// Puts back the handler that was there before (tests).
void removeToolkitErrorHook();

// An error that reached the event loop uncaught (the program's application object catches
// it): one ERROR line "PLATFORM ERROR: " + error with the stack. The error counts as handled.
void reportPlatformError(const QString& error);

}  // namespace velm::app
