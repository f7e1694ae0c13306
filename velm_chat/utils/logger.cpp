#include "velm_chat/utils/logger.h"

#include <QDebug>

// Placeholder sinks until the log store lands.
namespace velm::chat {

void Logger::debug(const QString&) {}
void Logger::info(const QString& message) { qInfo().noquote() << "[velm_chat] INFO:" << message; }
void Logger::warning(const QString& message) { qWarning().noquote() << "[velm_chat] WARNING:" << message; }
void Logger::error(const QString& message, const std::optional<QString>& error, const std::optional<QString>&) {
    qWarning().noquote() << "[velm_chat] ERROR:" << message << error.value_or(QString());
}

}  // namespace velm::chat
