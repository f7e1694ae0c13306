#pragma once

#include "core/date_time.h"

#include <QString>
#include <QStringList>

#include <optional>

// Reading the log files back: the tails of every label's rolled and current file, merged
// into one list by the times of their lines.
namespace velm::chat::log_reader {

// The lines of every label's files in the folder, at most maxBytesPerFile from the end of
// each file; empty when the folder cannot be listed.
QStringList readAllLines(const QString& folder, qint64 maxBytesPerFile);

// The time of a stored line, or none.
std::optional<core::DateTime> parseTimestamp(const QString& line);

}  // namespace velm::chat::log_reader
