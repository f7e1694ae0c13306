#include "velm_chat/services/inbound/server_time.h"

#include <QRegularExpression>

namespace velm::chat::server_time {

std::optional<core::DateTime> parseTimestamptzForStorage(const QString& raw) {
    QString text = raw.trimmed();
    if (text.isEmpty() || text.compare(QStringLiteral("null"), Qt::CaseInsensitive) == 0) return std::nullopt;
    // +hhmm becomes +hh:mm, the form the date-time reader takes.
    static const QRegularExpression compactOffset(QStringLiteral("([+-]\\d{2})(\\d{2})$"));
    static const QRegularExpression timePart(QStringLiteral("[ T]\\d{2}:\\d{2}"));
    if (timePart.match(text).hasMatch()) text.replace(compactOffset, QStringLiteral("\\1:\\2"));
    const auto parsed = core::DateTime::tryParse(text);
    if (!parsed) return std::nullopt;
    return parsed->toUtc();
}

std::optional<core::DateTime> parseTimestamptzForStorage(const QJsonValue& value) {
    if (value.isNull() || value.isUndefined()) return std::nullopt;
    if (value.isString()) return parseTimestamptzForStorage(value.toString());
    if (value.isDouble()) return parseTimestamptzForStorage(QString::number(value.toDouble()));
    if (value.isBool()) return std::nullopt;
    return std::nullopt;
}

}  // namespace velm::chat::server_time
