/*
 * Asks one hook for the conversation's other member and hands the answer to a second, finishing
 * quietly as soon as something it needs is absent.
 */
#include "velm_chat/services/sync/sync_hooks.h"

namespace velm::chat {

QCoro::Task<> invalidatePeerKeys(RecipientLookup recipientOf, KeyInvalidation invalidateKeys, QString conversationId,
                                 QString userId) {
    if (!recipientOf || !invalidateKeys || conversationId.isEmpty()) co_return;
    auto lookup = recipientOf(conversationId, userId);
    const std::optional<QString> peer = co_await std::move(lookup);
    if (!peer) co_return;
    auto invalidate = invalidateKeys(*peer, conversationId);
    co_await std::move(invalidate);
}

}  // namespace velm::chat
