/*
 * Keeps failed status changes as database rows and replays them in passes. queueStatusUpdate
 * inserts a row and arms the timer; the timer, a reconnect and a return to the foreground all lead
 * to processQueue. That pass copies the due rows, runs them one after another through processEntry
 * and arms the timer for the next one. A row is deleted on success, while countFailedAttempt moves
 * its due time or drops it. Since every wait may see the service destroyed or the account changed,
 * the code checks alive_ first and the owner tag next before it touches a row.
 */
#include "velm_chat/services/status/status_retry_queue_service.h"

#include "core/async.h"
#include "platform/connectivity.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/status/delivery_acknowledgment_service.h"
#include "velm_chat/services/status/message_status_manager.h"
#include "velm_chat/services/status/message_status_store.h"
#include "velm_chat/utils/logger.h"

#include <QJsonDocument>
#include <QUuid>

#include <algorithm>

namespace velm::chat {

namespace {

// An integer, or a text holding one.
qint64 integerOf(const sqlite::SqlValue& v) {
    // A real is cut toward zero, 12.9 giving 12, and the text " 42 " gives 42. Anything else, such
    // as the text "12.9", throws.
    if (v.isInteger()) return v.toInteger();
    if (v.isReal()) return qint64(v.toReal());
    if (v.isText()) {
        bool ok = false;
        const qint64 n = v.toText().trimmed().toLongLong(&ok);
        if (ok) return n;
    }
    throw std::runtime_error("not a number: " + v.debugText().toStdString());
}

}  // namespace

// A copy of the columns a retry needs, so that an entry stays usable across waits without the
// query result.
struct StatusRetryQueueService::Entry {
    QString id;
    QString messageId;
    QString targetStatus;
    qint64 targetMs = 0;
    int retryCount = 0;
};

StatusRetryQueueService::StatusRetryQueueService(DatabaseService& data) : data_(data) {}

// Defined here, where the types held by the unique_ptr members are complete. Destroying alive_ is
// what tells waiting tasks and timers that the service is gone.
StatusRetryQueueService::~StatusRetryQueueService() = default;

// The service does not own these, so they must stay alive while it uses them. A shared manager
// takes effect at the next statusManager() call, but acknowledgments are only looked at when the
// own manager is built.
void StatusRetryQueueService::setSharedServices(DeliveryAcknowledgmentService* acknowledgments,
                                                MessageStatusManager* statusManager) {
    sharedAcknowledgments_ = acknowledgments;
    sharedStatusManager_ = statusManager;
}

// Doubles the first delay per attempt: 1 gives 10000, 4 gives 80000, and 7 would give 640000 but
// is capped at 600000. The clamp keeps the shift count from being negative or large enough to
// overflow.
qint64 StatusRetryQueueService::backoffMs(int attempt) {
    return std::min(kFirstDelayMs << std::clamp(attempt, 0, 20), kMaxDelayMs);
}

void StatusRetryQueueService::schedule(qint64 ms) {
    std::weak_ptr<bool> alive = alive_;
    timer_ = core::clock().singleShot(ms, [this, alive] {
        // The timer can fire after the service is destroyed, so the weak pointer is asked before
        // any member is used.
        if (!alive.expired()) core::start(processQueue(), "status retry pass");
    });
}

// Stops the armed timer only. The rows stay, and a later queued update or pass can arm a timer
// again.
void StatusRetryQueueService::dispose() { timer_.cancel(); }

QCoro::Task<> StatusRetryQueueService::queueStatusUpdate(QString messageId, QJsonObject metadata, QString source,
                                                         QString targetStatus, core::DateTime targetTime) {
    try {
        ChatDatabase& db = ChatSession::requireDb();
        const qint64 now = core::clock().nowMs();
        // The random id names this row in later updates and deletes, so each entry is counted and
        // removed on its own, even beside another for the same message.
        db.execute(QStringLiteral("INSERT INTO status_retry_queue (id, message_id, target_status, target_timestamp, "
                                  "retry_count, next_retry_at, source, metadata, created_at, updated_at) "
                                  "VALUES (?, ?, ?, ?, 0, ?, ?, ?, ?, ?)"),
                   {QUuid::createUuid().toString(QUuid::WithoutBraces), messageId, targetStatus,
                    targetTime.millisecondsSinceEpoch(), now + kFirstDelayMs, source,
                    QString::fromUtf8(QJsonDocument(metadata).toJson(QJsonDocument::Compact)), now, now});
        Logger::debug("Queued status update: " + messageId + " -> " + targetStatus + " (source: " + source + ")");
        // Armed only after the insert succeeded, so the pass has a row to find.
        schedule(kFirstDelayMs);
    } catch (...) {
        Logger::error("Failed to queue status update for " + messageId + ": " + core::currentExceptionText());
    }
    co_return;
}

QCoro::Task<> StatusRetryQueueService::processQueueOnNetworkReconnect() {
    Logger::info("NETWORK RECONNECT: Processing retry queue");
    co_await processQueue();
}

QCoro::Task<> StatusRetryQueueService::processQueueOnAppForeground() {
    Logger::info("APP FOREGROUND: Processing retry queue");
    co_await processQueue();
}

// The answer can change between calls once a shared manager is set, so callers ask again after a
// wait instead of keeping the reference. The own manager is built last because it is handed the
// store and the acknowledgments.
MessageStatusManager& StatusRetryQueueService::statusManager() {
    if (sharedStatusManager_) return *sharedStatusManager_;
    if (!ownStatusManager_) {
        ownStore_ = std::make_unique<ChatDatabaseStatusStore>(data_);
        DeliveryAcknowledgmentService* acks = sharedAcknowledgments_;
        if (!acks) {
            ownAcknowledgments_ = std::make_unique<DeliveryAcknowledgmentService>();
            acks = ownAcknowledgments_.get();
        }
        ownStatusManager_ = std::make_unique<MessageStatusManager>(*ownStore_, *acks, nullptr);
    }
    return *ownStatusManager_;
}

QCoro::Task<> StatusRetryQueueService::processQueue() {
    std::weak_ptr<bool> alive = alive_;
    try {
        // Being offline costs no entry an attempt. No timer is armed here either, so the rows wait
        // for a later pass.
        if (platform::Connectivity::instance().current().contains("none")) co_return;
        // The pass reads and writes the queue of the account signed in when it started.
        const AccountSessionTag owner = statusManager().ownerNow();
        const std::shared_ptr<ChatSession> session = ChatSession::require();
        std::vector<Entry> due;
        {
            ChatDatabase& db = session->db();
            // The casts make due times compare as numbers even when stored as text, where "9"
            // would sort after "10". The longest overdue entries come first.
            const auto rows = db.select(QStringLiteral("SELECT id, message_id, target_status, target_timestamp, retry_count "
                                                       "FROM status_retry_queue WHERE retry_count < ? "
                                                       "AND CAST(next_retry_at AS INTEGER) <= ? "
                                                       "ORDER BY CAST(next_retry_at AS INTEGER) ASC"),
                                        {kMaxRetries, core::clock().nowMs()});
            for (const auto& row : rows) {
                Entry e;
                e.id = row.value("id").toText();
                e.messageId = row.value("message_id").toText();
                e.targetStatus = row.value("target_status").toText();
                // A value that is no number throws here, which ends the pass before any entry has
                // been tried.
                e.targetMs = integerOf(row.value("target_timestamp"));
                e.retryCount = int(integerOf(row.value("retry_count")));
                due.push_back(std::move(e));
            }
        }
        if (due.empty()) co_return;
        Logger::info("RETRY QUEUE: Processing " + QString::number(due.size()) + " pending status updates");
        for (auto& entry : due) {
            const bool owned = co_await processEntry(entry, owner);
            // The service may have been destroyed during the wait, so this comes before any use of
            // its members.
            if (alive.expired()) co_return;
            if (!owned) {
                Logger::info("RETRY QUEUE: the account changed, pass stopped");
                co_return;
            }
        }

        ChatDatabase& db = ChatSession::dbOf(session);
        const qint64 now = core::clock().nowMs();
        // The purge follows the retries, so a due entry queued 25 hours ago still gets one more
        // try before it goes.
        db.execute(QStringLiteral("DELETE FROM status_retry_queue WHERE CAST(created_at AS INTEGER) < ?"),
                   {now - kPurgeAfterMs});
        const auto next = db.select(QStringLiteral("SELECT MIN(CAST(next_retry_at AS INTEGER)) AS next "
                                                   "FROM status_retry_queue WHERE retry_count < ?"),
                                    {kMaxRetries});
        // MIN over no rows still yields one row, holding null, so an empty result is not the only
        // sign that nothing is left.
        if (!next.empty() && !next.front().value("next").isNull()) {
            const qint64 at = integerOf(next.front().value("next"));
            // The slack lets the timer fire just after the due time, so the query finds the row:
            // due in 10000 ms, it fires after 10100.
            if (at > now) schedule(at - now + kTimerSlackMs);
        }
    } catch (...) {
        Logger::error("RETRY QUEUE: Error processing queue: " + core::currentExceptionText());
    }
}

QCoro::Task<bool> StatusRetryQueueService::processEntry(Entry entry, AccountSessionTag owner) {
    std::weak_ptr<bool> alive = alive_;
    // Taken before the wait, so the delete below goes to the database the entry was handled in.
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    bool applied = false;
    try {
        const core::DateTime target = core::DateTime::fromMillisecondsSinceEpoch(entry.targetMs);
        MessageStatusManager& manager = statusManager();
        if (!manager.stillOwns(owner)) co_return false;
        // A message that is not stored leaves applied false, as an exception does, and so uses up
        // one attempt.
        if (data_.getMessageById(entry.messageId)) {
            applied = co_await manager.updateMessageStatusUnder(owner, entry.messageId, entry.targetStatus,
                                                                StatusUpdateSource::retry, false, target);
        }
    } catch (...) {
        Logger::error("Error processing queue entry: " + core::currentExceptionText());
    }
    // True does not mean success here: the caller checks alive_ itself and stops.
    if (alive.expired()) co_return true;
    // The manager may have been replaced while the change awaited: ask again.
    if (!statusManager().stillOwns(owner)) co_return false;
    if (applied) {
        ChatSession::dbOf(session).execute(QStringLiteral("DELETE FROM status_retry_queue WHERE id = ?"), {entry.id});
        Logger::debug("Successfully applied queued status: " + entry.messageId + " -> " + entry.targetStatus);
    } else {
        countFailedAttempt(entry);
    }
    co_return true;
}

// The caller has just confirmed the owner with no wait in between, so the required session is
// still the entry's. A stored count of 0 becomes 1 and waits 10 s; a count of 4 becomes 5 and the
// row is deleted.
void StatusRetryQueueService::countFailedAttempt(const Entry& entry) {
    const int n = entry.retryCount + 1;
    ChatDatabase& db = ChatSession::requireDb();
    if (n < kMaxRetries) {
        const qint64 now = core::clock().nowMs();
        const qint64 dueAt = now + backoffMs(n);
        db.execute(QStringLiteral("UPDATE status_retry_queue SET retry_count = ?, next_retry_at = ?, updated_at = ? WHERE id = ?"),
                   {n, dueAt, now, entry.id});
        Logger::debug("Retry " + QString::number(n) + "/" + QString::number(kMaxRetries) + " for " + entry.messageId +
                      " scheduled at " + core::DateTime::fromMillisecondsSinceEpoch(dueAt).toIso8601String());
    } else {
        db.execute(QStringLiteral("DELETE FROM status_retry_queue WHERE id = ?"), {entry.id});
        Logger::warning("Max retries reached for " + entry.messageId + ", removing from queue");
    }
}

}  // namespace velm::chat
