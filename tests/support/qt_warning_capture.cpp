/*
 * Collects Qt's messages above debug and info level in one list for the whole process, because a
 * message handler is a plain function with no object to store into.
 */
#include "tests/support/qt_warning_capture.h"

namespace velm::test {

namespace {

QStringList& caught() {
    static QStringList lines;
    return lines;
}

void catchLine(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type != QtDebugMsg && type != QtInfoMsg) caught() << message;
}

}  // namespace

void QtWarningCapture::install() {
    caught().clear();
    // Pair each install() with a restore(), as previous_ holds just one handler.
    previous_ = qInstallMessageHandler(catchLine);
}

void QtWarningCapture::restore() { qInstallMessageHandler(previous_); }

void QtWarningCapture::clear() { caught().clear(); }

const QStringList& QtWarningCapture::lines() const { return caught(); }

}  // namespace velm::test
