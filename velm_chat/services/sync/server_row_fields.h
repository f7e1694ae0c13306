#pragma once

#include <QJsonObject>
#include <QString>

namespace velm::chat::incoming_row {
class Fields;
enum class Key : quint8;
}  // namespace velm::chat::incoming_row

namespace velm::chat::server_row_fields {

// A text column of a server row; empty when absent, null or not text.
QString text(const QJsonObject& row, const QString& column);
// The same through the row's field reader, which finds a key where the row before had it.
QString text(const incoming_row::Fields& row, incoming_row::Key column);
// The row's type: "type", else "message_type", else "text".
QString type(const QJsonObject& row);
QString type(const incoming_row::Fields& row);

}  // namespace velm::chat::server_row_fields
