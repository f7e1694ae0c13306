#include "velm_chat/services/sync/server_row_fields.h"

#include <QJsonValue>

namespace velm::chat::server_row_fields {

QString text(const QJsonObject& row, const QString& column) {
    const QJsonValue v = row.value(column);
    return v.isString() ? v.toString() : QString();
}

QString type(const QJsonObject& row) {
    QString t = text(row, QStringLiteral("type"));
    if (t.isEmpty()) t = text(row, QStringLiteral("message_type"));
    return t.isEmpty() ? QStringLiteral("text") : t;
}

}  // namespace velm::chat::server_row_fields
