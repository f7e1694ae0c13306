/*
 * Forwards messages from the chat library to the shared log writer under one fixed tag. The four
 * level methods differ only in the level they pass and in whether error details go along; they all
 * meet in emit, which drops a line that reaches no sink.
 */
#include "velm_chat/utils/logger.h"

#include "core/async.h"
#include "velm_chat/utils/log_emit.h"

namespace velm::chat {

bool Logger::debugEnabled() { return log_emit::reachesAnySink(log_emit::debugLevel.number); }

void Logger::debug(const QString& message) { emit(log_emit::debugLevel, message, std::nullopt, std::nullopt); }

void Logger::info(const QString& message) { emit(log_emit::infoLevel, message, std::nullopt, std::nullopt); }

void Logger::warning(const QString& message) { emit(log_emit::warningLevel, message, std::nullopt, std::nullopt); }

void Logger::error(const QString& message, const std::optional<QString>& error,
                   const std::optional<QString>& stackTrace) {
    emit(log_emit::errorLevel, message, error, stackTrace);
}

void Logger::emit(const log_emit::Level& level, const QString& message, const std::optional<QString>& error,
                  const std::optional<QString>& stackTrace) {
    if (!log_emit::reachesAnySink(level.number)) return;
    log_emit::write(level, message, QStringLiteral("velm_chat"), error, stackTrace);
}

void installLogEscapeReporter() {
    // The lambda captures nothing, so it stays valid after this function returns. A task labelled
    // "sync" is logged as "Unawaited task sync failed", with the failure text as the separate
    // error argument.
    core::setEscapeReporter([](const QString& label, const QString& error) {
        Logger::error(QStringLiteral("Unawaited task ") + label + QStringLiteral(" failed"), error);
    });
}

}  // namespace velm::chat
