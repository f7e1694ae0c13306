#pragma once

#include <QString>

#include <optional>

namespace velm::chat {

// The chat library's logging façade: every line under the tag "velm_chat".
class Logger {
public:
    static void debug(const QString& message);
    static void info(const QString& message);
    static void warning(const QString& message);
    static void error(const QString& message, const std::optional<QString>& error = std::nullopt,
                      const std::optional<QString>& stackTrace = std::nullopt);
};

}  // namespace velm::chat
