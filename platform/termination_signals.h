#pragma once

#include <QObject>

#include <memory>

class QSocketNotifier;

namespace velm::platform {

// The requests to end the process that reach it as signals: SIGTERM (the desktop session
// ending, a service manager, `kill`), SIGHUP (the terminal or session going away) and SIGINT.
// The handler only writes the signal's number into a pipe; `requested` is emitted on the
// thread that made the object, from its event loop, where the shut-down can run.
class TerminationSignals : public QObject {
    Q_OBJECT
public:
    // Installs the handlers for the process; one object at a time.
    explicit TerminationSignals(QObject* parent = nullptr);
    // Puts the default handlers back.
    ~TerminationSignals() override;

Q_SIGNALS:
    void requested(int signalNumber);

private:
    void readPending();

    int fds_[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace velm::platform
