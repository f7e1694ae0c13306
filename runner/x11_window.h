#pragma once

#include <QByteArray>

#include <optional>

class QWindow;

namespace velm::runner::x11 {

// Whether the program's windows are on an X11 display; every call below does nothing
// (and answers false or none) elsewhere.
bool onX11();

// Sets a UTF-8 text property of the window's X11 window, creating the window first.
bool setTextProperty(QWindow& window, const char* name, const QByteArray& value);
// The text property as the X server holds it; none when it is not set.
std::optional<QByteArray> textProperty(QWindow& window, const char* name);

// Asks the window manager to activate the window for a user action at userTime (the X
// server's time of the click that asked, as a launcher's startup id carries it).
bool requestActivation(QWindow& window, quint32 userTime);

// Ends the launcher's startup notification of id ("remove"), so its busy cursor stops.
bool endStartupNotification(QWindow& window, const QByteArray& id);

}  // namespace velm::runner::x11
