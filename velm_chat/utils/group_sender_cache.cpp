/*
 * Holds a two-level table, conversation to user to name, which the writers change in place and
 * readers receive as a copy.
 */
#include "velm_chat/utils/group_sender_cache.h"

#include "core/thread_context.h"

namespace velm::chat {

GroupSenderCache::Data& GroupSenderCache::data() { return core::ThreadContext::local<Data>(); }

GroupSenderCache::Names GroupSenderCache::get(const QString& conversationId) {
    // Looking up an unknown conversation this way adds no entry, unlike operator[].
    return data().byConversation.value(conversationId);
}

void GroupSenderCache::putAll(const QString& conversationId, const Names& names) {
    if (names.isEmpty()) return;
    Names& inner = data().byConversation[conversationId];
    for (auto it = names.cbegin(); it != names.cend(); ++it) {
        // An empty name is skipped, so it cannot erase one already known.
        if (!it.value().isEmpty()) inner.insert(it.key(), it.value());
    }
}

void GroupSenderCache::put(const QString& conversationId, const QString& userId, const QString& name) {
    if (name.isEmpty()) return;
    data().byConversation[conversationId].insert(userId, name);
}

void GroupSenderCache::evictUser(const QString& userId) {
    // The reference matters: a copy would leave the stored names untouched.
    for (Names& inner : data().byConversation) inner.remove(userId);
}

void GroupSenderCache::clear() { data().byConversation.clear(); }

}  // namespace velm::chat
