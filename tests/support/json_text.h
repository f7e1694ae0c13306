#pragma once

#include <QJsonDocument>
#include <QJsonObject>

namespace velm::test {

// The object a JSON text holds (an empty object for anything else).
inline QJsonObject jsonObject(const QByteArray& text) { return QJsonDocument::fromJson(text).object(); }

}  // namespace velm::test
