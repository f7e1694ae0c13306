#pragma once

#include <QString>

#include <stdexcept>

namespace velm::chat::encryption {

// A failed key operation: thrown as a runtime_error whose text callers log and match.
[[noreturn]] inline void fail(const QString& message) { throw std::runtime_error(message.toStdString()); }

}  // namespace velm::chat::encryption
