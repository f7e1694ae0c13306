#include "velm_rodavuz/utils/logger.h"

#include "velm_chat/utils/log_emit.h"

namespace velm::app {

using chat::log_emit::debugLevel;
using chat::log_emit::errorLevel;
using chat::log_emit::infoLevel;
using chat::log_emit::warningLevel;

void Logger::debug(const QString& message) { emit(debugLevel, message, std::nullopt, std::nullopt, std::nullopt); }

void Logger::info(const QString& message, const std::optional<QString>& tag) {
    emit(infoLevel, message, tag, std::nullopt, std::nullopt);
}

void Logger::warning(const QString& message, const std::optional<QString>& tag, const std::optional<QString>& error,
                     const std::optional<QString>& stackTrace) {
    emit(warningLevel, message, tag, error, stackTrace);
}

void Logger::error(const QString& message, const std::optional<QString>& tag, const std::optional<QString>& error,
                   const std::optional<QString>& stackTrace) {
    emit(errorLevel, message, tag, error, stackTrace);
}

void Logger::emit(const chat::log_emit::Level& level, const QString& message, const std::optional<QString>& tag,
                  const std::optional<QString>& error, const std::optional<QString>& stackTrace) {
    if (!chat::log_emit::reachesAnySink(level.number)) return;
    chat::log_emit::write(level, message, tag.value_or(QStringLiteral("velm")), error, stackTrace);
}

}  // namespace velm::app
