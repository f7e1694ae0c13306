#pragma once

#include <QJsonObject>
#include <QString>

namespace velm::chat::server_row_fields {

// A text column of a server row; empty when absent, null or not text.
QString text(const QJsonObject& row, const QString& column);
// The row's type: "type", else "message_type", else "text".
QString type(const QJsonObject& row);

}  // namespace velm::chat::server_row_fields
