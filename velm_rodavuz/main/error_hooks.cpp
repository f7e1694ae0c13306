#include "velm_rodavuz/main/error_hooks.h"

#include "core/stack_trace.h"
#include "velm_rodavuz/utils/logger.h"

#include <QtGlobal>

#include <cstdio>

namespace velm::app {

namespace {

QtMessageHandler previousToolkitHandler = nullptr;
// The log itself may print through Qt: its own messages are not logged again.
thread_local bool reportingToolkitError = false;

void printToolkitLine(const QString& line) { std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData()); }

void onToolkitMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    // A fatal message ends the process in Qt's own handler: it is logged before that.
    if (previousToolkitHandler && type != QtFatalMsg) previousToolkitHandler(type, context, message);
    if ((type != QtCriticalMsg && type != QtFatalMsg) || reportingToolkitError) {
        if (previousToolkitHandler && type == QtFatalMsg) previousToolkitHandler(type, context, message);
        return;
    }
    reportingToolkitError = true;
    const QString error = QStringLiteral("QT ERROR: ") + message;
    const QString stack = QStringLiteral("STACK TRACE: ") + core::currentStackTrace();
    Logger::error(error);
    Logger::error(stack);
    printToolkitLine(error);
    printToolkitLine(stack);
    reportingToolkitError = false;
    if (previousToolkitHandler && type == QtFatalMsg) previousToolkitHandler(type, context, message);
}

bool toolkitHookInstalled = false;

}  // namespace

void installToolkitErrorHook() {
    if (toolkitHookInstalled) return;
    toolkitHookInstalled = true;
    previousToolkitHandler = qInstallMessageHandler(onToolkitMessage);
}

void removeToolkitErrorHook() {
    if (!toolkitHookInstalled) return;
    toolkitHookInstalled = false;
    qInstallMessageHandler(previousToolkitHandler);
    previousToolkitHandler = nullptr;
}

void reportPlatformError(const QString& error) {
    Logger::error(QStringLiteral("PLATFORM ERROR: ") + error, std::nullopt, std::nullopt, core::currentStackTrace());
}

}  // namespace velm::app
