#pragma once

#include "core/date_time.h"

#include <QString>
#include <QStringList>

#include <optional>

// The log viewer's texts and its filter over stored lines
// ("[" + UTC time + "] [" + label + "] [" + level + "] [" + tag + "] " + text).
namespace velm::app::log_export {

// "2026-12-14 09:05" in local time.
QString fmtShort(const core::DateTime& at);
// "20261214-0905" in local time, for file names.
QString fmtFile(const core::DateTime& at);
// The line with its leading time shown in local time with seconds and milliseconds.
QString localiseTimestamp(const QString& line);
// "1023 B", "1.0 KB", "1.0 MB".
QString fmtSize(qint64 bytes);

struct LineFilter {
    core::DateTime from;
    core::DateTime to;
    // "INFO", "WARN", "ERROR", "DEBUG", or none for all levels.
    std::optional<QString> level;
    QString query;
};
// The lines with a readable time inside the bounds (both included) that hold the level's
// token and, case-insensitively, the trimmed query; in their order.
QStringList filterLines(const QStringList& lines, const LineFilter& filter);

// Credentials that a line must never carry out of the device, masked: JSON web tokens,
// bearer and API-key values, and key or secret fields.
QString maskSecrets(const QString& text);
// The filtered lines as shown and exported: each localised and masked.
QStringList renderLines(const QStringList& filtered);
// The filtered lines as exported: each localised and masked, joined by "\n".
QString renderForExport(const QStringList& filtered);
// "velm_logs_" + from + "_" + to + ".txt".
QString exportFileName(const core::DateTime& from, const core::DateTime& to);

// How one document send to a chat ended.
enum class SendOutcome { sent, queued, failed };
// The result snack bar of sending to several chats.
QString sendResultText(int sent, int queued, int failed);

}  // namespace velm::app::log_export
