/*
 * Reads stored log lines back and turns them into forms a test can compare. lines() flushes and
 * then reads; entries() parses that output, and texts(), summaries() and contains() build on
 * entries(), so each call reads the store again. ring() takes another path, through the diagnostic
 * buffer, without a flush.
 */
#include "tests/support/log_capture.h"

#include "platform/app_folders.h"
#include "tests/support/task_runner.h"
#include "velm_chat/utils/diagnostic_log_buffer.h"
#include "velm_chat/utils/log_store.h"

#include <QDir>
#include <QRegularExpression>

#include <limits>

#include <gtest/gtest.h>

namespace velm::test {

namespace {
void resetLogState() {
    chat::LogStore::resetThreadState();
    chat::DiagnosticLogBuffer::resetThreadState();
}
}  // namespace

LogCapture::LogCapture() {
    // The failure is recorded but construction goes on, so the test is reported as failed and
    // still runs.
    if (!platform::AppFolders::instance().applicationSupport().startsWith(QDir::tempPath())) {
        ADD_FAILURE() << "LogCapture needs a TempDir installed before it";
    }
    resetLogState();
}

LogCapture::~LogCapture() { resetLogState(); }

QStringList LogCapture::lines() {
    runTask(chat::LogStore::flush());
    return runTask(chat::LogStore::readAllLines(std::numeric_limits<qint64>::max()));
}

std::vector<LogEntry> LogCapture::entries() {
    // "[t1] [main] [WARN] [net] lost" gives t1, main, WARN, net and lost. A line of another shape
    // is skipped, so entries() can be shorter than lines().
    static const QRegularExpression shape(
        QStringLiteral("^\\[([^\\]]*)\\] \\[(.*?)\\] \\[(DEBUG|INFO|WARN|ERROR)\\] \\[(.*?)\\] (.*)$"));
    std::vector<LogEntry> out;
    for (const QString& line : lines()) {
        const auto m = shape.match(line);
        if (!m.hasMatch()) continue;
        out.push_back(LogEntry{m.captured(1), m.captured(2), m.captured(3), m.captured(4), m.captured(5)});
    }
    return out;
}

QStringList LogCapture::texts() {
    QStringList out;
    for (const LogEntry& e : entries()) out.append(e.text);
    return out;
}

QStringList LogCapture::summaries() {
    QStringList out;
    for (const LogEntry& e : entries()) out.append(e.level + QLatin1Char(' ') + e.tag + QLatin1Char(' ') + e.text);
    return out;
}

QStringList LogCapture::ring() const {
    QStringList out;
    // Cuts at the first "] " alone: "[t1] [WARN] x" becomes "[WARN] x".
    for (const QString& line : chat::DiagnosticLogBuffer::lines()) out.append(line.section(QStringLiteral("] "), 1));
    return out;
}

void LogCapture::reset() {
    runTask(chat::LogStore::clear());
    chat::DiagnosticLogBuffer::resetThreadState();
}

bool LogCapture::contains(const QString& fragment) {
    for (const QString& text : texts()) {
        if (text.contains(fragment)) return true;
    }
    return false;
}

}  // namespace velm::test
