#pragma once

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <concepts>

namespace velm::test {

// The object a JSON text holds (an empty object for anything else).
inline QJsonObject jsonObject(const QByteArray& text) { return QJsonDocument::fromJson(text).object(); }

// The compact text of an object or an array, as a request body carries it.
inline QByteArray json(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }
// Not deduced from a braced list, so that json({{"key", value}}) stays an object's.
template <typename Value>
    requires std::same_as<Value, QJsonArray> || std::same_as<Value, QJsonValue>
QByteArray json(const Value& v) {
    const QJsonValue value(v);
    return value.isArray() ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact) : json(value.toObject());
}

}  // namespace velm::test
