#pragma once

#include <QString>

namespace velm::chat {

// The stored or wire types whose body is one sealed text that its sender may seal again in
// place when a recipient could not open it: texts, GIFs, contact cards and group notices.
inline bool isResealedTextType(const QString& type) {
    return type == u"text" || type == u"gif" || type == u"contact" || type == u"system";
}

}  // namespace velm::chat
