#pragma once

#include <QString>

#include <optional>

namespace velm::chat::log_emit {
struct Level;
}

namespace velm::chat {

// The chat library's logging façade: every line under the tag "velm_chat".
class Logger {
public:
    // Whether a debug line reaches any sink: a caller checks it before building a debug
    // text, so that nothing is formatted that is not written.
    static bool debugEnabled();
    static void debug(const QString& message);
    static void info(const QString& message);
    static void warning(const QString& message);
    static void error(const QString& message, const std::optional<QString>& error = std::nullopt,
                      const std::optional<QString>& stackTrace = std::nullopt);

private:
    static void emit(const log_emit::Level& level, const QString& message, const std::optional<QString>& error,
                     const std::optional<QString>& stackTrace);
};

// Points core::start's report of failures that escape unawaited tasks at Logger::error.
// The chat library's entry calls it once per process.
void installLogEscapeReporter();

}  // namespace velm::chat
