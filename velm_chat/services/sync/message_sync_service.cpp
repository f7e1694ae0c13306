/*
 * Passes catch-up requests to SyncCoordinator and status reconciliation straight to its own
 * object. A request wraps the sync in an operation that SyncCoordinator may start later, so the
 * operation holds only a weak reference to this service's alive_ flag and checks it before using
 * the sync pointer.
 */
#include "velm_chat/services/sync/message_sync_service.h"

#include "velm_chat/services/sync/catch_up_sync.h"
#include "velm_chat/services/sync/status_reconciliation.h"
#include "velm_chat/services/sync/sync_coordinator.h"

namespace velm::chat {

namespace {
// A free function with by-value parameters keeps its own copies in the coroutine frame, so the
// pass does not depend on the lambda that started it. Expiry means the service has released
// alive_, and the sync pointer is then left alone.
QCoro::Task<bool> runPass(std::weak_ptr<bool> alive, CatchUpSync* sync) {
    if (alive.expired()) co_return false;
    auto run = sync->syncMessages();
    const bool ok = co_await std::move(run);
    co_return ok;
}
}  // namespace

MessageSyncService::MessageSyncService(CatchUpSync& sync, StatusReconciliation& reconciliation)
    : sync_(sync), reconciliation_(reconciliation) {}

MessageSyncService::~MessageSyncService() { *alive_ = false; }

QCoro::Task<bool> MessageSyncService::requestSync() {
    auto request = requestSync(std::nullopt);
    const bool result = co_await std::move(request);
    co_return result;
}

QCoro::Task<bool> MessageSyncService::requestSync(std::optional<qint64> minIntervalMs) {
    // A pass may be started after this service is gone (a stale pass's successor): it then
    // answers false instead of touching the sync.
    std::weak_ptr<bool> alive = alive_;
    CatchUpSync* sync = &sync_;
    SyncCoordinator::Operation pass = [alive, sync]() { return runPass(alive, sync); };
    auto request = SyncCoordinator::requestSync(std::move(pass), minIntervalMs);
    const bool result = co_await std::move(request);
    co_return result;
}

bool MessageSyncService::isSyncing() const { return SyncCoordinator::isSyncing(); }

QCoro::Task<> MessageSyncService::reconcileMessageStatuses() {
    auto pass = reconciliation_.reconcileMessageStatuses();
    co_await std::move(pass);
}

}  // namespace velm::chat
