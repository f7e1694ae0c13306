#pragma once

#include <QString>

#include <functional>

namespace velm::chat::peer_key_notices {

// A peer's key found on this thread after this thread last found the peer without one (its
// last device signed out, or it never set one up): what was held back for the peer can be
// sealed now. Told once per return of the key. Per thread, like the key caches.
using Listener = std::function<void(const QString& userId)>;

// Listens until unlisten with the answer.
int listen(Listener listener);
void unlisten(int id);

// The key reads: the peer has no key now, or has one.
void sawNoKey(const QString& userId);
void sawKey(const QString& userId);

}  // namespace velm::chat::peer_key_notices
