#pragma once

#include <QString>

#include <functional>
#include <optional>

namespace velm::chat {

// Who is signed in, as the delivery-status units ask it; none when signed out. The default
// reads the chat library's auth provider and throws its StateError before initialisation.
using SignedInUserSource = std::function<std::optional<QString>()>;
SignedInUserSource chatLibrarySignedInUser();

// The user this thread's own backend client is signed in as; none when the client holds no
// user or was never set up on this thread (a background context before its sign-in).
std::optional<QString> threadClientUserId();

}  // namespace velm::chat
