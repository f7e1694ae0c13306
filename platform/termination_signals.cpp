/*
 * Carries termination signals from the handler, where almost nothing may be called, into the Qt
 * event loop. The handler writes the signal number as one byte into a socket pair; a notifier on
 * the other end wakes readPending(), which emits requested() for each byte. The handler finds the
 * descriptor through the file-wide writeEnd, so one object serves the process.
 */
#include "platform/termination_signals.h"

#include <QSocketNotifier>

#include <array>
#include <atomic>
#include <csignal>
#include <stdexcept>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velm::platform {

namespace {

constexpr std::array<int, 3> kSignals{SIGTERM, SIGHUP, SIGINT};
std::atomic<int> writeEnd{-1};

extern "C" void onTerminationSignal(int signalNumber) {
    // Only async-signal-safe calls here: one byte into the pipe.
    const int fd = writeEnd.load();
    if (fd < 0) return;
    const char byte = static_cast<char>(signalNumber);
    // The socket does not block: with a full buffer the byte is lost instead of the handler
    // hanging.
    [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
}

}  // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds_) != 0) {
        throw std::runtime_error("termination signals: no socket pair");
    }
    // Stored before the handlers are installed, so the first signal already has somewhere to go.
    writeEnd.store(fds_[0]);
    notifier_ = std::make_unique<QSocketNotifier>(fds_[1], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { readPending(); });
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : kSignals) ::sigaction(number, &action, nullptr);
}

TerminationSignals::~TerminationSignals() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    // Handlers go first, then writeEnd, then the notifier, and the descriptors last, so nothing
    // uses a closed one.
    for (const int number : kSignals) ::sigaction(number, &action, nullptr);
    writeEnd.store(-1);
    notifier_.reset();
    ::close(fds_[0]);
    ::close(fds_[1]);
}

void TerminationSignals::readPending() {
    char bytes[16];
    // Several signals may share one wake-up, so it reads until the non-blocking socket is empty. A
    // byte of 15 is emitted as SIGTERM.
    for (;;) {
        const ssize_t n = ::read(fds_[1], bytes, sizeof bytes);
        if (n <= 0) return;
        for (ssize_t i = 0; i < n; ++i) Q_EMIT requested(static_cast<unsigned char>(bytes[i]));
    }
}

}  // namespace velm::platform
