#include "core/ordered_json.h"
#include "core/json_member.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <functional>

namespace velm::core {

QByteArray compactJson(const QJsonValue& value) {
    if (value.isObject()) return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    if (value.isArray()) return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    // A scalar: wrap it in an array and strip the brackets.
    QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return text.mid(1, text.size() - 2);
}

namespace {
void skipSpace(const QByteArray& t, qsizetype& i) {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
}

// The end of the string token that begins at i (one past its closing quote).
qsizetype stringEnd(const QByteArray& t, qsizetype i) {
    for (++i; i < t.size(); ++i) {
        if (t[i] == '\\') ++i;
        else if (t[i] == '"') return i + 1;
    }
    return t.size();
}

// Steps over one value of a valid document: to the ',' or '}' that follows it.
void skipValue(const QByteArray& t, qsizetype& i) {
    int depth = 0;
    while (i < t.size()) {
        const char c = t[i];
        if (c == '"') {
            i = stringEnd(t, i);
            continue;
        }
        if (depth == 0 && (c == ',' || c == '}')) return;
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') --depth;
        ++i;
    }
}
}  // namespace

namespace {
// Calls visit with each member's key and value text, in the order they stand, until it
// answers false; nothing when the text is not a JSON object.
void forEachMember(const QByteArray& json, const std::function<bool(const QString&, const QByteArray&)>& visit) {
    // Validated first, so the scan below may trust the text's shape.
    if (!QJsonDocument::fromJson(json).isObject()) return;
    qsizetype i = 0;
    skipSpace(json, i);
    ++i;  // '{'
    while (i < json.size()) {
        skipSpace(json, i);
        if (i >= json.size() || json[i] != '"') break;
        const qsizetype end = stringEnd(json, i);
        const QString key =
            QJsonDocument::fromJson("[" + json.mid(i, end - i) + "]").array().first().toString();
        i = end;
        skipSpace(json, i);
        ++i;  // ':'
        const qsizetype start = i;
        skipValue(json, i);
        if (!visit(key, json.mid(start, i - start).trimmed())) return;
        if (i < json.size() && json[i] == ',') ++i;
    }
}
}  // namespace

QStringList objectKeysInOrder(const QByteArray& json) {
    QStringList keys;
    forEachMember(json, [&](const QString& key, const QByteArray&) {
        if (!keys.contains(key)) keys << key;
        return true;
    });
    return keys;
}

QByteArray objectMemberText(const QByteArray& json, const QString& key) {
    QByteArray found;
    forEachMember(json, [&](const QString& name, const QByteArray& value) {
        if (name != key) return true;
        found = value;
        return false;
    });
    return found;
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
