/*
 * Turns a block or unblock request into one call on a short-lived BlockService and passes its bool
 * on; blocking here covers messages and calls alike.
 */
#include "velm_chat/services/friendship/block_request.h"

#include "velm_chat/services/friendship/block_service.h"

namespace velm::chat::block_request {

QCoro::Task<bool> blockUser(QString userId) {
    BlockService service;
    const bool blocked = co_await service.blockUser(userId, BlockScope::all);
    co_return blocked;
}

QCoro::Task<bool> unblockUser(QString userId) {
    BlockService service;
    const bool unblocked = co_await service.unblockUser(userId);
    co_return unblocked;
}

}  // namespace velm::chat::block_request
