#pragma once

#include <QString>

namespace velm::chat {

// Whether a message id has the UUID form (8-4-4-4-12 hexadecimal digits, no braces): the
// only ids that may name a file of their message (thumbnails, cached videos).
bool isUuidMessageId(const QString& messageId);

}  // namespace velm::chat
