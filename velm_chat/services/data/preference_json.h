#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <optional>

namespace velm::chat {

// The preference queues of the data service keep JSON texts in string values.
namespace preference_json {

// The JSON text a preference holds: its string, or a JSON value stored as such; empty
// otherwise.
QByteArray jsonText(const std::optional<QJsonValue>& stored);
// A value's text form: a string as it is, a number or flag written out; empty for null or
// a missing value.
QString textForm(const QJsonValue& value);
// A stored JSON array as texts, empty ones dropped; a missing, blank or non-array value
// gives an empty list.
QStringList textList(const std::optional<QJsonValue>& stored);
// The list as the string value of a compact JSON array.
QJsonValue listValue(const QStringList& ids);

}  // namespace preference_json
}  // namespace velm::chat
