#include "core/ordered_json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace velm::core {

QByteArray compactJson(const QJsonValue& value) {
    if (value.isObject()) return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    if (value.isArray()) return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    // A scalar: wrap it in an array and strip the brackets.
    QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return text.mid(1, text.size() - 2);
}

namespace {
void writeValue(QByteArray& out, const OrderedJsonObject::Value& v) {
    if (auto* plain = std::get_if<QJsonValue>(&v)) {
        out += compactJson(*plain);
    } else if (auto* obj = std::get_if<std::shared_ptr<OrderedJsonObject>>(&v)) {
        out += (*obj)->toJson();
    } else if (auto* arr = std::get_if<std::shared_ptr<OrderedJsonArray>>(&v)) {
        out += (*arr)->toJson();
    }
}
}  // namespace

OrderedJsonObject::OrderedJsonObject(std::initializer_list<std::pair<QString, QJsonValue>> items) {
    for (const auto& [k, v] : items) insert(k, v);
}

OrderedJsonObject& OrderedJsonObject::put(const QString& key, Value value) {
    for (auto& item : items_) {
        if (item.first == key) {
            item.second = std::move(value);
            return *this;
        }
    }
    items_.emplace_back(key, std::move(value));
    return *this;
}

OrderedJsonObject& OrderedJsonObject::insert(const QString& key, const QJsonValue& value) {
    return put(key, value);
}

OrderedJsonObject& OrderedJsonObject::insert(const QString& key, const OrderedJsonObject& value) {
    return put(key, std::make_shared<OrderedJsonObject>(value));
}

OrderedJsonObject& OrderedJsonObject::insert(const QString& key, const OrderedJsonArray& value) {
    return put(key, std::make_shared<OrderedJsonArray>(value));
}

QByteArray OrderedJsonObject::toJson() const {
    QByteArray out = "{";
    bool first = true;
    for (const auto& [k, v] : items_) {
        if (!first) out += ',';
        first = false;
        out += compactJson(QJsonValue(k));
        out += ':';
        writeValue(out, v);
    }
    out += '}';
    return out;
}

OrderedJsonArray& OrderedJsonArray::append(const QJsonValue& value) {
    items_.emplace_back(value);
    return *this;
}

OrderedJsonArray& OrderedJsonArray::append(const OrderedJsonObject& value) {
    items_.emplace_back(std::make_shared<OrderedJsonObject>(value));
    return *this;
}

QByteArray OrderedJsonArray::toJson() const {
    QByteArray out = "[";
    bool first = true;
    for (const auto& v : items_) {
        if (!first) out += ',';
        first = false;
        writeValue(out, v);
    }
    out += ']';
    return out;
}

}  // namespace velm::core
