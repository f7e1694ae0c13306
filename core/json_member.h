#pragma once

#include <QByteArray>
#include <QString>

namespace velm::core {

// The text of one member's value in a JSON object text, as it stands (its first occurrence),
// so the order of keys inside it can be read with objectKeysInOrder; empty when the text is
// not an object or has no such member.
QByteArray objectMemberText(const QByteArray& json, const QString& key);

}  // namespace velm::core
