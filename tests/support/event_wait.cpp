#include "tests/support/event_wait.h"

#include <QAbstractEventDispatcher>
#include <QTimer>

namespace velm::test {

bool waitUntil(const std::function<bool()>& pred, int maxMs) {
    QElapsedTimer guard;
    guard.start();
    while (!pred()) {
        if (guard.elapsed() > maxMs) return false;
        // Short, for a condition that changes without an event of this thread.
        waitForEvents(5);
    }
    return true;
}

void waitForEvents(int maxMs) {
    // A thread without an event loop has neither events nor timers to wait on.
    if (!QAbstractEventDispatcher::instance()) return;
    QTimer wake;
    wake.setSingleShot(true);
    wake.start(maxMs);
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

}  // namespace velm::test
