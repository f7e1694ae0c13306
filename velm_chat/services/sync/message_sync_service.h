#pragma once

#include "velm_chat/services/inbound/receiving_seams.h"

#include <QtGlobal>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class CatchUpSync;
class StatusReconciliation;

// The catch-up sync and the status reconciliation as the messaging service calls them:
// every pass goes through SyncCoordinator, so requests join a running one.
class MessageSyncService final : public MessageSync {
public:
    // Both must outlive it.
    MessageSyncService(CatchUpSync& sync, StatusReconciliation& reconciliation);
    ~MessageSyncService() override;

    QCoro::Task<bool> requestSync() override;
    // Answers true at once when the last pass ended less than minIntervalMs ago.
    QCoro::Task<bool> requestSync(std::optional<qint64> minIntervalMs) override;
    bool isSyncing() const override;
    QCoro::Task<> reconcileMessageStatuses() override;

private:
    CatchUpSync& sync_;
    StatusReconciliation& reconciliation_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velm::chat
