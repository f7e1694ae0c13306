#pragma once

#include <QString>
#include <QStringList>

namespace velm::chat {

// The in-memory ring of this thread context's recent warnings and errors, bounded by
// lines and by characters; the newest line is always kept.
class DiagnosticLogBuffer {
public:
    static constexpr int maxLines = 4000;
    static constexpr qint64 maxChars = 262144;

    // Adds one line, prefixed with the local time.
    static void append(const QString& line);

    // What the ring holds, oldest first, and its character count (tests, diagnostics).
    static QStringList lines();
    static qint64 characterCount();
    // Drops this context's ring (tests).
    static void resetThreadState();
};

}  // namespace velm::chat
