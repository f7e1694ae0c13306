#pragma once

#include <QString>

class QEvent;

namespace velm::app {

// The UI thread's activity while a window polishes, lays out and draws a frame (where a list
// makes its rows' delegates), and while it delivers input (a wheel turn scrolls a list there).
inline constexpr const char* kFrameActivity = "frame layout and drawing";
inline constexpr const char* kInputActivity = "window input";

// The stall monitor's name for what a window runs on this event; empty for other events.
QString windowEventActivity(const QEvent& event);

}  // namespace velm::app
