/*
 * Reads text columns and the message type from a server row, given either as a JSON object or
 * through the incoming row's field reader. Both forms share textOf and typeOf, so they treat
 * missing values alike.
 */
#include "velm_chat/services/sync/server_row_fields.h"

#include "velm_chat/services/inbound/incoming_row.h"

#include <QJsonValue>

namespace velm::chat::server_row_fields {

namespace {

QString textOf(const QJsonValue& v) { return v.isString() ? v.toString() : QString(); }

// "type", else "message_type", else "text", from either reader of a row.
template <typename Row, typename Column>
QString typeOf(const Row& row, const Column& type, const Column& messageType) {
    // An empty "type" counts as missing: "type" empty with "message_type" set to "image" gives
    // "image".
    QString t = text(row, type);
    if (t.isEmpty()) t = text(row, messageType);
    return t.isEmpty() ? QStringLiteral("text") : t;
}

}  // namespace

QString text(const QJsonObject& row, const QString& column) { return textOf(row.value(column)); }

QString text(const incoming_row::Fields& row, incoming_row::Key column) { return textOf(row.value(column)); }

QString type(const QJsonObject& row) { return typeOf(row, QStringLiteral("type"), QStringLiteral("message_type")); }

QString type(const incoming_row::Fields& row) {
    return typeOf(row, incoming_row::Key::type, incoming_row::Key::messageType);
}

}  // namespace velm::chat::server_row_fields
