/*
 * Gives log tests a controlled clock, a temporary folder and the names of the log files in it, so
 * that a test can place files by hand and compare raw bytes.
 */
#pragma once

#include "core/date_time.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <gtest/gtest.h>

namespace velm::test {

// A fake clock and an empty log folder (the application-support folder of a temporary
// tree), with the paths of its log files and raw reads and writes of them.
class LogFolderTest : public ::testing::Test {
protected:
    FakeClockScope fake;
    // A reference into `fake`, which must therefore be declared first.
    FakeClock& clock = fake.clock;
    TempDir dir;
    LogCapture logs;

    // Members are initialised in the order of their declaration, so `dir` has to stay above this
    // line.
    const QString support = dir.folders()->applicationSupport();

    QString folder() const { return support; }
    QString path(const QString& name) const { return folder() + QLatin1Char('/') + name; }
    QString current(const QString& label = QStringLiteral("main")) const {
        return path(QStringLiteral("velm_app_logs.") + label + QStringLiteral(".txt"));
    }
    QString rolled(const QString& label = QStringLiteral("main")) const {
        return path(QStringLiteral("velm_app_logs.") + label + QStringLiteral(".1.txt"));
    }
    // A file that cannot be opened reads as empty; use QFile::exists to tell a missing file from
    // an empty one.
    static QByteArray read(const QString& file) {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // A failed assertion here leaves only this helper, and the calling test goes on.
    static void write(const QString& file, const QByteArray& bytes) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    static QString isoAt(qint64 micros) {
        return core::DateTime::fromMicrosecondsSinceEpoch(micros, true).toIso8601String();
    }
    // Has no line break at its end; callers add the one they need.
    QString timedLine(qint64 micros, const QString& text) const {
        return QLatin1Char('[') + isoAt(micros) + QStringLiteral("] [main] [INFO] [velm_chat] ") + text;
    }
};

}  // namespace velm::test
