#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <memory>
#include <utility>
#include <variant>
#include <vector>

namespace velm::core {

class OrderedJsonArray;

// A JSON object that keeps its keys in insertion order (QJsonObject sorts them). Use it for
// every JSON text whose key order is fixed by what is stored, sent or compared.
class OrderedJsonObject {
public:
    using Value = std::variant<QJsonValue, std::shared_ptr<OrderedJsonObject>, std::shared_ptr<OrderedJsonArray>>;

    OrderedJsonObject() = default;
    OrderedJsonObject(std::initializer_list<std::pair<QString, QJsonValue>> items);

    // Replaces the value of an existing key in place, or appends the key.
    OrderedJsonObject& insert(const QString& key, const QJsonValue& value);
    OrderedJsonObject& insert(const QString& key, const OrderedJsonObject& value);
    OrderedJsonObject& insert(const QString& key, const OrderedJsonArray& value);

    bool isEmpty() const { return items_.empty(); }
    int size() const { return int(items_.size()); }
    const std::vector<std::pair<QString, Value>>& items() const { return items_; }

    // Compact JSON text, UTF-8.
    QByteArray toJson() const;
    QString toJsonString() const { return QString::fromUtf8(toJson()); }

private:
    OrderedJsonObject& put(const QString& key, Value value);
    std::vector<std::pair<QString, Value>> items_;
};

class OrderedJsonArray {
public:
    OrderedJsonArray& append(const QJsonValue& value);
    OrderedJsonArray& append(const OrderedJsonObject& value);
    QByteArray toJson() const;
    const std::vector<OrderedJsonObject::Value>& items() const { return items_; }

private:
    std::vector<OrderedJsonObject::Value> items_;
};

// Compact JSON text of one plain value (objects inside it come out with sorted keys).
QByteArray compactJson(const QJsonValue& value);

// The keys of a JSON object text in the order they stand (a repeated key counts once, where
// it first stands); empty when the text is not a JSON object.
QStringList objectKeysInOrder(const QByteArray& json);

}  // namespace velm::core
