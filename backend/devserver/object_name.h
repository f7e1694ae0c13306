#pragma once

#include <QString>

namespace velm::devserver {

// A bucket id: letters, digits, "_" and "-", at most 63.
bool isBucketId(const QString& id);

// Whether a storage object name is acceptable: 1 to 1024 bytes of UTF-8, "/"-separated
// segments that are neither empty, "." nor "..", no backslash and no control character.
// Names are keys in the object table only; the stored bytes are filed under the object's id.
bool isObjectName(const QString& name);

}  // namespace velm::devserver
