#pragma once

#include <QString>

#include <optional>

namespace velm::chat::log_emit {
struct Level;
}

namespace velm::app {

// The application's logging façade; lines without a tag go under "velm".
class Logger {
public:
    static void debug(const QString& message);
    static void info(const QString& message, const std::optional<QString>& tag = std::nullopt);
    static void warning(const QString& message, const std::optional<QString>& tag = std::nullopt,
                        const std::optional<QString>& error = std::nullopt,
                        const std::optional<QString>& stackTrace = std::nullopt);
    static void error(const QString& message, const std::optional<QString>& tag = std::nullopt,
                      const std::optional<QString>& error = std::nullopt,
                      const std::optional<QString>& stackTrace = std::nullopt);

private:
    static void emit(const chat::log_emit::Level& level, const QString& message, const std::optional<QString>& tag,
                     const std::optional<QString>& error, const std::optional<QString>& stackTrace);
};

}  // namespace velm::app
