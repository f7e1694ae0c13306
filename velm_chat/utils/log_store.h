#pragma once

#include "core/date_time.h"

#include <QString>
#include <QStringList>

#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

// The one writer of the log files. Each thread context has its own queue, label and file
// ("velm_app_logs." + label + ".txt" in the application-support folder); lines are queued
// at once and written in batches by a drain on the context's event loop.
class LogStore {
public:
    // Floors of the logging façades' sinks: a line reaches a sink when its level number
    // is at least the floor.
    static constexpr int consoleFloor = 1 << 30;
    static constexpr int ringFloor = 900;
    static constexpr int diskFloor = 800;

    // Filters, formats and queues one line; never does I/O and never fails.
    static void append(const QString& levelName, const QString& text, const QString& tag);
    // Writes what is queued, as far as the writer makes progress.
    static QCoro::Task<> flush();
    // Sets (or, with an empty text, clears) this context's explicit label.
    static void setIsolateLabel(const QString& label);
    // The tails of every label's files, merged by time; empty on any failure.
    static QCoro::Task<QStringList> readAllLines(qint64 maxBytesPerFile);
    // Total size of the log files; 0 on failure.
    static QCoro::Task<qint64> sizeBytes();
    // Empties the queue and deletes every label's log files.
    static QCoro::Task<> clear();
    // The time of a stored line, or none.
    static std::optional<core::DateTime> parseTimestamp(const QString& line);
    // The log folder (the application-support folder), resolved once per context.
    // Throws std::runtime_error when it cannot be resolved.
    static QCoro::Task<QString> appDocumentsDirectory();
    // Prepares the file state when due.
    static QCoro::Task<> ensureInitialized();

    // Forgets this context's whole state (queue, timer, handle, files, folder, label)
    // without writing anything; for tests that start from a clean store.
    static void resetThreadState();
};

}  // namespace velm::chat
