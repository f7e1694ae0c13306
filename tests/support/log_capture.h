#pragma once

#include <QString>
#include <QStringList>

#include <vector>

namespace velm::test {

// One stored log line, taken apart: "[time] [label] [LEVEL] [tag] text".
struct LogEntry {
    QString time;
    QString label;
    QString level;
    QString tag;
    QString text;
};

// Reads back what the log store wrote in this thread. Construct it after the test's
// TempDir (the log files live in its application-support folder); it clears this thread's
// log-store state and ring on construction and destruction, so a test sees only its own
// lines. Reading flushes the queue first.
//
//   test::TempDir dir;
//   test::LogCapture logs;
//   chat::Logger::info("hello");
//   EXPECT_TRUE(logs.contains("hello"));
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every stored line of every label, merged by time, as written.
    QStringList lines();
    std::vector<LogEntry> entries();
    // The text part of every stored line, in order.
    QStringList texts();
    // Each stored line as "LEVEL tag text", in order.
    QStringList summaries();
    // Whether any stored text contains the fragment.
    bool contains(const QString& fragment);
    // This thread's ring of warnings and errors, without the time prefixes.
    QStringList ring() const;
    // Forgets what was stored and what the ring holds, to start the next case.
    void reset();
};

}  // namespace velm::test
