/*
 * Remembers, per thread, the users whose key was last found missing, and tells the listeners when
 * such a user has a key again. sawNoKey arms a user; the next sawKey disarms it and calls back,
 * while a sawKey for an unarmed user ends without a word.
 */
#include "velm_chat/services/encryption/peer_key_notices.h"

#include "core/thread_context.h"

#include <QSet>

#include <map>

namespace velm::chat::peer_key_notices {

namespace {

struct State {
    QSet<QString> keyless;
    std::map<int, Listener> listeners;
    int next = 0;
};

State& state() { return core::ThreadContext::local<State>(); }

}  // namespace

int listen(Listener listener) {
    State& s = state();
    // The counter is raised before it is used, so the first id is 1.
    const int id = ++s.next;
    s.listeners.emplace(id, std::move(listener));
    return id;
}

void unlisten(int id) { state().listeners.erase(id); }

void sawNoKey(const QString& userId) { state().keyless.insert(userId); }

void sawKey(const QString& userId) {
    State& s = state();
    if (!s.keyless.remove(userId)) return;
    // A copy: a listener may stop listening while it is told.
    const std::map<int, Listener> listeners = s.listeners;
    for (const auto& [id, listener] : listeners) {
        if (listener) listener(userId);
    }
}

}  // namespace velm::chat::peer_key_notices
