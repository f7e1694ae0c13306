#pragma once

#include <QString>

#include <stdexcept>

namespace velm::chat {

// A refusal because of the program's own state (as opposed to a failure of the backend or
// the network); callers tell it apart by its class.
class StateError : public std::logic_error {
public:
    explicit StateError(const QString& message) : std::logic_error(message.toStdString()) {}
};

}  // namespace velm::chat
