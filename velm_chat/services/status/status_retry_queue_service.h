#pragma once

#include "core/clock.h"
#include "core/date_time.h"
#include "velm_chat/services/session/account_session_tag.h"

#include <QJsonObject>
#include <QString>

#include <memory>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class DatabaseService;
class DeliveryAcknowledgmentService;
class MessageStatusManager;
class MessageStatusStore;

// Status changes whose acknowledgement failed, kept in "status_retry_queue" across
// restarts and applied again through the status gate: first 5 s after queueing, then
// 10, 20, 40 and 80 s after each failed attempt, gone after the fifth failure or 24 h
// after it was queued. No timer runs until an entry is queued or a pass is asked for.
class StatusRetryQueueService {
public:
    static constexpr int kMaxRetries = 5;
    static constexpr qint64 kFirstDelayMs = 5000;
    static constexpr qint64 kMaxDelayMs = 600000;
    static constexpr qint64 kPurgeAfterMs = 86400000;
    static constexpr qint64 kTimerSlackMs = 100;

    explicit StatusRetryQueueService(DatabaseService& data);
    virtual ~StatusRetryQueueService();

    void setSharedServices(DeliveryAcknowledgmentService* acknowledgments, MessageStatusManager* statusManager);

    // Never throws; a failure is logged and the entry is lost.
    virtual QCoro::Task<> queueStatusUpdate(QString messageId, QJsonObject metadata, QString source,
                                            QString targetStatus, core::DateTime targetTime);
    // Never throws.
    QCoro::Task<> processQueue();
    QCoro::Task<> processQueueOnNetworkReconnect();
    QCoro::Task<> processQueueOnAppForeground();
    void dispose();

    // The wait after failed attempt n (1..4).
    static qint64 backoffMs(int attempt);

private:
    struct Entry;
    // False when the pass's account or session changed while it awaited; the entry then
    // stays untouched for that account's next pass.
    QCoro::Task<bool> processEntry(Entry entry, AccountSessionTag owner);
    void countFailedAttempt(const Entry& entry);
    void schedule(qint64 ms);
    MessageStatusManager& statusManager();

    DatabaseService& data_;
    DeliveryAcknowledgmentService* sharedAcknowledgments_ = nullptr;
    MessageStatusManager* sharedStatusManager_ = nullptr;
    // Built only when no shared manager was given.
    std::unique_ptr<MessageStatusStore> ownStore_;
    std::unique_ptr<DeliveryAcknowledgmentService> ownAcknowledgments_;
    std::unique_ptr<MessageStatusManager> ownStatusManager_;
    core::TimerHandle timer_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velm::chat
