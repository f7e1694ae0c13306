#pragma once

#include <QByteArrayView>
#include <QList>
#include <QPair>
#include <QString>

#include <optional>

namespace velm::devserver {

using QueryItems = QList<QPair<QString, QString>>;

// Decodes an application/x-www-form-urlencoded query string the way the hosted REST
// server reads it: '&' separates items, the first '=' splits key and value, '+' is a
// space, %XX a byte. Answers nullopt (and why) for a broken escape or bytes that are
// not UTF-8, so that nothing is silently altered.
std::optional<QueryItems> parseQueryString(QByteArrayView text, QString* error = nullptr);

// Percent-decodes a path; '+' stays as it is. The same refusals as above.
std::optional<QString> decodePath(QByteArrayView text, QString* error = nullptr);

}  // namespace velm::devserver
