#pragma once

#include <QString>

namespace velm::chat {
namespace url_detection {

// Whether the text holds a web address: "http://", "https://" or "www." (any case)
// followed by at least one character that is not white space.
bool containsUrl(const QString& text);

}  // namespace url_detection
}  // namespace velm::chat
