#include "tests/support/event_wait.h"

namespace velm::test {

bool waitUntil(const std::function<bool()>& pred, int maxMs) {
    QElapsedTimer guard;
    guard.start();
    while (!pred()) {
        if (guard.elapsed() > maxMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

}  // namespace velm::test
