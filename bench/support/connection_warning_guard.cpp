// Linked into every bench: a run whose Qt connections fail ("QObject::connect: signal not
// found in ...", as when a class is linked twice and its signals are looked up in the other
// copy) measures something the program does not do, so it fails.
#include <QString>
#include <QtGlobal>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<int> connectionWarnings{0};
QtMessageHandler previous = nullptr;

void countConnectionWarnings(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtWarningMsg && message.startsWith(QLatin1String("QObject::connect"))) ++connectionWarnings;
    if (previous) previous(type, context, message);
}

// Installed before main runs; judges the run when the program's statics end, after main.
struct ConnectionWarningGuard {
    ConnectionWarningGuard() { previous = qInstallMessageHandler(countConnectionWarnings); }
    ~ConnectionWarningGuard() {
        const int n = connectionWarnings.load();
        if (n == 0) return;
        std::fprintf(stderr, "\n%d Qt connection warnings (QObject::connect): the bench fails\n", n);
        std::fflush(stderr);
        std::_Exit(3);
    }
} guard;

}  // namespace
