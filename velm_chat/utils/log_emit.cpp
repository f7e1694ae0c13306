/*
 * Sends one log entry to up to three places: the console, the in-memory ring and the log store.
 * The level's number is compared with a separate floor for each, so an entry may reach some and
 * not others. Error and stack texts are treated differently by each: the console prints them in
 * full at any level, while the ring and the store take them only from error level up, the ring
 * with a shortened stack.
 */
#include "velm_chat/utils/log_emit.h"

#include "velm_chat/utils/diagnostic_log_buffer.h"

#include <cstdio>

namespace velm::chat::log_emit {

namespace {

void writeConsole(const QString& display, const std::optional<QString>& error,
                  const std::optional<QString>& stackTrace) {
    // The UTF-8 temporary lives until fputs returns, so its pointer stays valid.
    auto out = [](const QString& text) { std::fputs((text + QLatin1Char('\n')).toUtf8().constData(), stdout); };
    out(display);
    if (error) out(QStringLiteral("Error: ") + *error);
    if (stackTrace) out(QStringLiteral("StackTrace: ") + *stackTrace);
    std::fflush(stdout);
}

// The store's level name as a text, made once per level rather than once per line.
const QString& levelText(const Level& level) {
    static const QString debug = QLatin1String(debugLevel.name);
    static const QString info = QLatin1String(infoLevel.name);
    static const QString warning = QLatin1String(warningLevel.name);
    static const QString error = QLatin1String(errorLevel.name);
    if (level.name == debugLevel.name) return debug;
    if (level.name == infoLevel.name) return info;
    if (level.name == warningLevel.name) return warning;
    if (level.name == errorLevel.name) return error;
    // Gives the returned reference something that outlives the call; the next unlisted level on
    // this thread overwrites it.
    thread_local QString other;
    other = QLatin1String(level.name);
    return other;
}

}  // namespace

void write(const Level& level, const QString& message, const QString& tag, const std::optional<QString>& error,
           const std::optional<QString>& stackTrace) {
    const bool console = level.number >= LogStore::consoleFloor;
    const bool ring = level.number >= LogStore::ringFloor;
    const bool disk = level.number >= LogStore::diskFloor;
    // Leaves before any text is built when no floor is reached.
    if (!console && !ring && !disk) return;
    const bool isError = level.number >= errorLevel.number;

    if (console || ring) {
        const QString bracket = QLatin1Char('[') + tag + QStringLiteral("] ");
        const QString display = bracket + QLatin1String(level.prefix) + message;
        if (console) writeConsole(display, error, stackTrace);
        if (ring) {
            DiagnosticLogBuffer::append(display);
            if (isError && error) DiagnosticLogBuffer::append(bracket + QStringLiteral("ERROR detail: ") + *error);
            if (isError && stackTrace) {
                DiagnosticLogBuffer::append(bracket + QStringLiteral("ERROR stack: ") + shortStack(*stackTrace));
            }
        }
    }

    if (disk) {
        // Below error level the message is stored alone, even if error or stack texts were passed.
        if (!isError || (!error && !stackTrace)) {
            LogStore::append(levelText(level), message, tag);
            return;
        }
        // The details join the message so that the entry remains a single append.
        QString stored = message;
        if (error) stored += QStringLiteral("  | error: ") + *error;
        if (stackTrace) stored += QStringLiteral("  | stack: ") + *stackTrace;
        LogStore::append(levelText(level), stored, tag);
    }
}

QString shortStack(const QString& stackTrace) {
    qsizetype pos = -1;
    // Looks for the eighth newline; a trace with fewer is returned whole.
    for (int found = 0; found < 8; ++found) {
        pos = stackTrace.indexOf(QLatin1Char('\n'), pos + 1);
        if (pos < 0) return stackTrace;
    }
    // The cut keeps that newline, which puts the dots on a ninth line.
    return stackTrace.left(pos + 1) + QStringLiteral("...");
}

}  // namespace velm::chat::log_emit
