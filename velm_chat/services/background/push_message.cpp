/*
 * Reads texts out of a push's data map and builds an outline of that map for the log, in which
 * lengths stand in for the values.
 */
#include "velm_chat/services/background/push_message.h"

#include <QJsonDocument>
#include <QJsonValue>

namespace velm::chat {

std::optional<QString> PushMessage::text(const QString& key) const {
    const QJsonValue value = data.value(key);
    // A number or an object under the key counts as absent too, so a caller's value_or fallback
    // covers both cases.
    if (!value.isString()) return std::nullopt;
    return value.toString();
}

QString PushMessage::type() const { return text(QStringLiteral("type")).value_or(QString()); }

QString pushDataShape(const QJsonObject& data) {
    QStringList parts;
    for (auto it = data.begin(); it != data.end(); ++it) {
        const QJsonValue value = it.value();
        // Null keeps this 0 and so looks the same as an empty text.
        qsizetype length = 0;
        if (value.isString()) {
            length = value.toString().size();
        } else if (!value.isNull() && !value.isUndefined()) {
            // Not a text as the format says: its JSON form's length, never the value itself.
            length = value.isObject() ? QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact).size()
                     : value.isArray() ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact).size()
                                       : value.toVariant().toString().size();
        }
        // A map with type "call.invite" and n 12 gives {n(2), type(11)}, as QJsonObject iterates
        // in key order.
        parts << it.key() + QLatin1Char('(') + QString::number(length) + QLatin1Char(')');
    }
    return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
}

}  // namespace velm::chat
