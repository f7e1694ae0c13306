#pragma once

#include <QString>

#include <stdexcept>

namespace velm::chat::encryption {

// A failed key operation: thrown as a runtime_error whose text callers log and match.
[[noreturn]] inline void fail(const QString& message) { throw std::runtime_error(message.toStdString()); }

// A definite answer that the user cannot unwrap a group key: the backend answered with no
// wrap for the user, or with one that none of the user's candidate keys opens. Anything
// else that stops a load (an outage, a server error, a missing local key) says nothing of
// the wrap.
class GroupKeyUnwrapRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] inline void failUnwrap(const QString& message) { throw GroupKeyUnwrapRefused(message.toStdString()); }

}  // namespace velm::chat::encryption
