#pragma once

#include <QString>

class QEvent;
class QObject;

namespace velm::app {

// The UI thread's activity while a window polishes, lays out and draws a frame (where a list
// makes its rows' delegates), and while it delivers input (a wheel turn scrolls a list there).
inline constexpr const char* kFrameActivity = "frame layout and drawing";
inline constexpr const char* kInputActivity = "window input";
// While Qt's animation timer starts and steps the running animations, on a later turn than
// their start: a list scrolled by an animation (a jump's) makes the rows it reaches there.
inline constexpr const char* kAnimationActivity = "animation steps";
// While the QML engine runs the calls a script left for later (Qt.callLater: a jumped-to row
// placed again once the rows around it settled).
inline constexpr const char* kLaterCallActivity = "QML later calls";

// The stall monitor's name for what a window runs on this event; empty for other events.
QString windowEventActivity(const QEvent& event);
// Its name for what an event to one of Qt's own objects runs (the animation timers' starts
// and ticks, the QML engine's later calls), for the application's event delivery; empty for
// other events.
QString qtObjectEventActivity(const QObject& receiver, const QEvent& event);

}  // namespace velm::app
