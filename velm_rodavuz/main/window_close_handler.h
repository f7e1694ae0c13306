#pragma once

#include <functional>

#include <qcoro/qcorotask.h>

namespace velm::app {

// Takes over the window's close button: the first close runs the shut-down, raced against
// 3 seconds, and then ends the process with 0; later closes do nothing. A hanging or
// failing shut-down step never keeps the process alive past the 3 seconds.
class WindowCloseHandler {
public:
    static constexpr qint64 kShutdownLimitMs = 3000;

    using Shutdown = std::function<QCoro::Task<>()>;
    using Exit = std::function<void(int code)>;

    WindowCloseHandler(Shutdown shutdown, Exit exit);

    // The window manager's close event.
    QCoro::Task<> onWindowClose();
    // The platform asks the process to end (a termination signal, the desktop session
    // ending): the same shut-down under the same 3 s, then "EXIT: databases closed
    // cleanly" (or why not) is written out before the exit with 0. Shares the close's
    // single entry: whichever comes first runs.
    QCoro::Task<> onExitRequest();
    bool isClosing() const { return isClosing_; }

private:
    Shutdown shutdown_;
    Exit exit_;
    bool isClosing_ = false;
};

// The four shut-down steps, each awaited and each failure ignored: the messaging service,
// the main thread's chat session, the school database, the queued log lines.
QCoro::Task<> gracefulShutdown();

}  // namespace velm::app
