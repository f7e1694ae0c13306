#include "velm_chat/services/sync/server_row_fields.h"

#include "velm_chat/services/inbound/incoming_row.h"

#include <QJsonValue>

namespace velm::chat::server_row_fields {

namespace {

QString textOf(const QJsonValue& v) { return v.isString() ? v.toString() : QString(); }

}  // namespace

QString text(const QJsonObject& row, const QString& column) { return textOf(row.value(column)); }

QString text(const incoming_row::Fields& row, incoming_row::Key column) { return textOf(row.value(column)); }

QString type(const QJsonObject& row) {
    QString t = text(row, QStringLiteral("type"));
    if (t.isEmpty()) t = text(row, QStringLiteral("message_type"));
    return t.isEmpty() ? QStringLiteral("text") : t;
}

QString type(const incoming_row::Fields& row) {
    QString t = text(row, incoming_row::Key::type);
    if (t.isEmpty()) t = text(row, incoming_row::Key::messageType);
    return t.isEmpty() ? QStringLiteral("text") : t;
}

}  // namespace velm::chat::server_row_fields
