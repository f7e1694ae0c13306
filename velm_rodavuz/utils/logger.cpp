#include "velm_rodavuz/utils/logger.h"

#include <QDebug>

// Placeholder sinks until the log store lands.
namespace velm::app {

void Logger::debug(const QString&) {}
void Logger::info(const QString& message, const std::optional<QString>& tag) {
    qInfo().noquote() << "[" + tag.value_or(QStringLiteral("velm")) + "] INFO:" << message;
}
void Logger::warning(const QString& message, const std::optional<QString>& tag, const std::optional<QString>&,
                     const std::optional<QString>&) {
    qWarning().noquote() << "[" + tag.value_or(QStringLiteral("velm")) + "] WARNING:" << message;
}
void Logger::error(const QString& message, const std::optional<QString>& tag, const std::optional<QString>&,
                   const std::optional<QString>&) {
    qWarning().noquote() << "[" + tag.value_or(QStringLiteral("velm")) + "] ERROR:" << message;
}

}  // namespace velm::app
