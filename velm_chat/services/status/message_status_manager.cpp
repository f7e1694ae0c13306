/*
 * Passes status changes of single messages through a per-message lock, a check of the account they
 * were asked under, and transition rules that compare the stored status with the requested one. A
 * change that finds its message locked either waits briefly or is queued and later replayed
 * through the same gate. Once the local step is over the lock is freed, and only then is an
 * acknowledgement sent if one is due. Marking a whole conversation read takes a separate path,
 * with one SQL update and one batch acknowledgement. Coroutines check a weak flag after an await
 * before they touch members.
 */
#include "velm_chat/services/status/message_status_manager.h"

#include "core/async.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/preview_text.h"
#include "velm_chat/services/status/conversation_read_marker.h"
#include "velm_chat/services/status/delivery_acknowledgment_service.h"
#include "velm_chat/services/status/message_status_store.h"
#include "velm_chat/services/status/status_retry_queue_service.h"
#include "velm_chat/utils/logger.h"

#include <QJsonObject>
#include <QList>

#include <optional>

namespace velm::chat {

namespace {

const QString kPrefix = QStringLiteral("STATUS MANAGER: ");

// These are the two statuses that can owe the sender an acknowledgement.
bool isAcknowledged(const QString& status) { return status == "delivered" || status == "read"; }

}  // namespace

QString statusUpdateSourceName(StatusUpdateSource source) {
    switch (source) {
    case StatusUpdateSource::sending: return QStringLiteral("sending");
    case StatusUpdateSource::realTime: return QStringLiteral("realTime");
    case StatusUpdateSource::reconciliation: return QStringLiteral("reconciliation");
    case StatusUpdateSource::sync: return QStringLiteral("sync");
    case StatusUpdateSource::autoRead: return QStringLiteral("autoRead");
    case StatusUpdateSource::retry: return QStringLiteral("retry");
    }
    return {};
}

QString toString(StatusUpdateSource source) { return "StatusUpdateSource." + statusUpdateSourceName(source); }

MessageStatusManager::MessageStatusManager(MessageStatusStore& store, DeliveryAcknowledgmentService& acknowledgments,
                                           StatusRetryQueueService* retryQueue, SignedInUserSource signedInUser)
    : store_(store), acknowledgments_(acknowledgments), retryQueue_(retryQueue), signedInUser_(std::move(signedInUser)) {}

MessageStatusManager::~MessageStatusManager() { dispose(); }

// Orders the statuses so that a higher number means further along. "pending" and "failed" lie
// below "sending", so both can move on to it, and an unknown status counts like "sending".
int MessageStatusManager::rank(const QString& status) {
    if (status == "pending" || status == "failed") return -1;
    if (status == "sending") return 0;
    if (status == "sent") return 1;
    if (status == "delivered") return 2;
    if (status == "read") return 3;
    return 0;
}

// The special cases come before the rank comparison because they allow or forbid steps that ranks
// alone would decide differently. The order of the checks is therefore part of the rules.
bool MessageStatusManager::shouldUpdateStatus(const QString& s, const QString& n, StatusUpdateSource source) {
    // By rank this would be a step back from "sending" (0 to -1). From "sent" onwards a failure is
    // refused further down.
    if (n == "failed" && (s == "sending" || s == "pending")) {
        Logger::debug("FAILURE ALLOWED: Accepting " + s + " -> " + n + " (message failed to send)");
        return true;
    }
    if (n == "sending" && (s == "failed" || s == "decryption_failed")) {
        Logger::debug("RETRY ALLOWED: Accepting " + s + " -> " + n + " (retrying failed message)");
        return true;
    }
    // Accepted from any stored status, even "read".
    if (n == "decryption_failed") {
        Logger::debug("DECRYPTION FAILED: Accepting " + s + " -> " + n);
        return true;
    }
    // Must stay ahead of the next rule, which refuses whatever else would leave
    // "decryption_failed".
    if (n == "sent" && s == "decryption_failed") {
        Logger::debug("GROUP REWRAP: Accepting " + s + " -> " + n);
        return true;
    }
    if (s == "decryption_failed") {
        Logger::debug("STICKY: Rejecting " + s + " -> " + n + " (needs resend)");
        return false;
    }
    // Steps may be skipped: "sending" (0) to "read" (3) passes, while "read" to "delivered" (2)
    // does not.
    if (rank(s) < rank(n)) {
        Logger::debug("FORWARD PROGRESSION: Accepting " + s + " -> " + n);
        return true;
    }
    // An equal rank passes only for reconciliation, which lets the store write the same status
    // again, for instance with another time. From other sources a repeated status changes nothing.
    if (rank(s) == rank(n) && source == StatusUpdateSource::reconciliation) {
        Logger::debug("IDEMPOTENT: Re-applying same status " + n + " from reconciliation");
        return true;
    }
    if (rank(n) < rank(s)) Logger::debug("BACKWARD: Rejecting regression from " + s + " to " + n);
    return false;
}

QCoro::Task<bool> MessageStatusManager::updateMessageStatus(QString messageId, QString status, StatusUpdateSource source,
                                                            bool forceUpdate, std::optional<core::DateTime> timestamp) {
    // The owner is taken before any wait, so a change of account during the wait drops the update
    // instead of applying it to the new account.
    auto updating = updateMessageStatusUnder(ownerNow(), std::move(messageId), std::move(status), source, forceUpdate,
                                             std::move(timestamp));
    co_return co_await std::move(updating);
}

QCoro::Task<bool> MessageStatusManager::updateMessageStatusUnder(AccountSessionTag owner, QString messageId,
                                                                 QString status, StatusUpdateSource source,
                                                                 bool forceUpdate,
                                                                 std::optional<core::DateTime> timestamp) {
    StatusUpdate update{messageId, status, source, timestamp, forceUpdate, std::move(owner)};
    // These changes are not put in the queue, so a newer queued change cannot replace them.
    const bool waitsOnce =
        forceUpdate || source == StatusUpdateSource::realTime || source == StatusUpdateSource::reconciliation;
    if (waitsOnce) {
        if (locked_.contains(messageId)) {
            Logger::debug(kPrefix + "Real-time update waiting for lock: " + messageId);
            std::weak_ptr<bool> alive = alive_;
            co_await core::sleep(kLockWaitMs);
            if (alive.expired()) co_return false;
        }
        // The lock is not checked again after the wait, so this change may run beside the one that
        // still holds it. The rules then decide by the status the store finds.
        co_return co_await runLocked(std::move(update));
    }
    if (locked_.contains(messageId)) {
        Logger::debug(kPrefix + "Update already in progress for " + messageId + ", queuing...");
        co_return co_await enqueue(std::move(update));
    }
    co_return co_await runLocked(std::move(update));
}

// The lock covers only the local step. The acknowledgement follows after the release, so a slow
// network does not hold up later changes of the same message.
QCoro::Task<bool> MessageStatusManager::runLocked(StatusUpdate update) {
    locked_.insert(update.messageId);
    std::weak_ptr<bool> alive = alive_;
    const Applied applied = co_await processStatusUpdate(update);
    // The lock set went away with the manager, so only the local result is used.
    if (alive.expired()) co_return applied.ok;
    // Whichever change of the message ends first frees it.
    locked_.remove(update.messageId);
    if (!applied.acknowledge) co_return applied.ok;
    if (update.source == StatusUpdateSource::retry) {
        // The retry queue keeps its entry until the acknowledgement it repeats went out.
        const bool acknowledged = co_await syncStatusToRemoteLogged(update);
        co_return applied.ok && acknowledged;
    }
    // Runs detached on its own copy of the update, and the caller gets the local result without
    // waiting for the network.
    core::start(syncStatusToRemoteLogged(update), "status remote sync");
    co_return applied.ok;
}

// Keeps at most one waiting change per message. If "delivered" is queued and "read" follows 60 ms
// later, "delivered" is taken out, its caller gets false, and a new 100 ms timer is started for
// "read".
QCoro::Task<bool> MessageStatusManager::enqueue(StatusUpdate update) {
    const QString id = update.messageId;
    // Forced changes take the waiting path and do not come here, and the replay passes false as
    // well.
    update.forceUpdate = false;
    std::optional<Queued> replaced;
    if (auto it = queued_.find(id); it != queued_.end()) {
        // Held back until the new entry and its timer are in place, so that a caller resumed by
        // the completion finds the maps consistent.
        replaced = std::move(it->second);
        queued_.erase(it);
    }
    timers_.erase(id);
    // Shared between the map entry and this coroutine, so the wait survives the removal of the
    // entry and needs no member afterwards.
    auto done = std::make_shared<core::Completer<bool>>();
    queued_.emplace(id, Queued{std::move(update), done});
    std::weak_ptr<bool> alive = alive_;
    timers_[id] = core::clock().singleShot(kQueueDelayMs, [this, id, alive] {
        if (!alive.expired()) fireQueued(id);
    });
    // The replaced change's caller learns at once that it will not be applied.
    if (replaced) replaced->done->complete(false);
    co_return co_await done->wait();
}

void MessageStatusManager::fireQueued(const QString& messageId) {
    timers_.erase(messageId);
    auto it = queued_.find(messageId);
    if (it == queued_.end()) return;
    // The entry leaves the map before the replay starts, because the replay may find the message
    // locked again and queue itself under the same id.
    Queued queued = std::move(it->second);
    queued_.erase(it);
    core::start(replayQueued(std::move(queued)), "queued status change");
}

// Sends the change through the whole gate again under its original owner, so it may wait another
// round. The first caller stays suspended until this finishes and receives either its result or
// its exception.
QCoro::Task<> MessageStatusManager::replayQueued(Queued queued) {
    try {
        const StatusUpdate& u = queued.update;
        const bool result =
            co_await updateMessageStatusUnder(u.owner, u.messageId, u.status, u.source, false, u.timestamp);
        queued.done->complete(result);
    } catch (...) {
        queued.done->fail(std::current_exception());
    }
}

// Does the local step and decides whether an acknowledgement is due. A default Applied, with both
// flags false, stands for a dropped or failed change.
QCoro::Task<MessageStatusManager::Applied> MessageStatusManager::processStatusUpdate(StatusUpdate update) {
    const QString& id = update.messageId;
    const QString& n = update.status;
    Applied applied;
    if (!stillOwned(update)) co_return applied;
    std::weak_ptr<bool> alive = alive_;
    try {
        Logger::debug(kPrefix + "Processing update for " + id + ": " + n + " (source: " +
                      statusUpdateSourceName(update.source) + ")");
        // The store calls this with the row it found, so the rules see the status at that moment.
        // It borrows the update from this coroutine's frame and must not be kept once apply has
        // answered.
        MessageStatusStore::Accept accept = [this, &update, &n](const Message& stored) {
            // A store that awaited before it writes asks again, inside its transaction.
            if (!stillOwned(update)) return false;
            const QString& s = stored.status;
            // Stands before the force check, so even a forced change cannot mark such a message
            // read.
            if (n == "read" && preview_text::isUndecrypted(stored)) {
                Logger::debug(kPrefix + "Not marking " + update.messageId + " read: this device could not decrypt it");
                return false;
            }
            if (s == "sent" && n == "read") Logger::debug(kPrefix + "Forward jump from sent -> read");
            if (s == "sending" && isAcknowledged(n)) Logger::debug(kPrefix + "Forward jump from sending -> " + n);
            const bool accepted = update.forceUpdate || shouldUpdateStatus(s, n, update.source);
            if (!accepted) Logger::debug(kPrefix + "Skipping DB update for " + update.messageId + ": " + s + " >= " + n);
            return accepted;
        };
        std::optional<core::DateTime> time = update.timestamp;
        // Only "delivered" and "read" get a default time; for other statuses the store receives
        // none.
        if (!time && isAcknowledged(n)) time = core::DateTime::nowUtc();
        const MessageStatusStore::Outcome outcome = co_await store_.apply(id, n, time, accept);
        if (!outcome.found) {
            Logger::warning(kPrefix + "Message " + id + " not found in local database");
        } else if (outcome.applied) {
            Logger::debug(kPrefix + "DB update complete: " + id + ": " + outcome.stored + " -> " + n);
        }
        // The account may have changed while the store worked; the change then reports false and
        // sends nothing. The flag is asked first because the owner check reads a member.
        if (!alive.expired() && !stillOwned(update)) co_return Applied{};
        // Leaves sending, autoRead and retry. The decision does not depend on whether the row was
        // written: a retry of "read" usually meets a row that is already read, is refused by the
        // rules, and must still send its acknowledgement.
        if (isAcknowledged(n) && update.source != StatusUpdateSource::realTime &&
            update.source != StatusUpdateSource::sync && update.source != StatusUpdateSource::reconciliation) {
            Logger::debug(kPrefix + "Remote sync needed for " + id + " (non-blocking)");
            applied.acknowledge = true;
        }
        applied.ok = true;
    } catch (...) {
        Logger::error(kPrefix + "Failed to update status for " + id + ": " + core::currentExceptionText());
        // Clears both flags, so a failed local step is never followed by an acknowledgement.
        applied = Applied{};
    }
    co_return applied;
}

bool MessageStatusManager::stillOwned(const StatusUpdate& update) const {
    if (stillOwns(update.owner)) return true;
    Logger::warning(kPrefix + update.messageId + " -> " + update.status +
                    " dropped: the account it was asked for is no longer the signed-in one");
    return false;
}

// Turns an exception into false, since the detached start in runLocked has no caller to catch it.
QCoro::Task<bool> MessageStatusManager::syncStatusToRemoteLogged(StatusUpdate update) {
    try {
        co_return co_await syncStatusToRemote(update);
    } catch (...) {
        Logger::error(kPrefix + "EXCEPTION in sync status to remote for " + update.messageId + ": " +
                          core::currentExceptionText(),
                      std::nullopt, kPrefix + "Stack trace: (not kept)");
    }
    co_return false;
}

// Looks the message up again because the update carries only its id, while the acknowledgement
// also needs the sender and the conversation. A failure is handed to the retry queue where the
// change allows it.
QCoro::Task<bool> MessageStatusManager::syncStatusToRemote(StatusUpdate update) {
    const QString messageId = update.messageId;
    const QString status = update.status;
    const std::optional<core::DateTime> timestamp = update.timestamp;
    const StatusUpdateSource source = update.source;
    // An acknowledgement goes out only under the account that decided on it.
    if (!stillOwned(update)) co_return false;
    Logger::debug(kPrefix + "Syncing " + status + " status to remote for " + messageId);
    const auto message = store_.getMessageById(messageId);
    Logger::debug(kPrefix + "getMessageById completed, message found: " + (message ? "true" : "false"));
    if (!message) {
        Logger::error(kPrefix + "Message " + messageId + " not found for remote sync");
        co_return false;
    }
    const auto user = signedInUser_();
    if (user && message->senderId == *user) {
        Logger::debug(kPrefix + "Skipping remote ACK for own message " + messageId);
        // True means nothing is left to send, so a retry of this change counts as done.
        co_return true;
    }
    // Its sender would see it read while nobody here could read it; the row is read once a
    // re-encryption has reached this device.
    if (status == "read" && preview_text::isUndecrypted(*message)) {
        Logger::debug(kPrefix + "No read ACK for " + messageId + ": this device could not decrypt it");
        co_return true;
    }
    const QString senderId = message->senderId;
    const QString conversationId = message->conversationId;
    Logger::debug(kPrefix + "Found message for " + status + " ACK - sender: " + senderId + ", conversation: " +
                  conversationId);
    std::weak_ptr<bool> alive = alive_;
    bool acknowledged = false;
    // Only "delivered" and "read" are flagged for acknowledgement, so the other branch means
    // "read".
    if (status == "delivered") {
        acknowledged = co_await acknowledgments_.acknowledgeDelivery(conversationId, messageId, senderId);
    } else {
        acknowledged = co_await acknowledgments_.acknowledgeRead(conversationId, messageId, senderId);
    }
    Logger::debug(kPrefix + "acknowledge" + (status == "delivered" ? "Delivery" : "Read") +
                  " returned: " + (acknowledged ? "true" : "false"));
    if (acknowledged) {
        Logger::debug(kPrefix + "Remote sync complete for " + messageId);
        co_return true;
    }
    Logger::error(kPrefix + "Remote sync FAILED for " + messageId + " - " + status + " acknowledgment not sent");
    if (alive.expired() || !stillOwned(update)) co_return false;
    // A failed retry is not queued a second time: its false result already tells the queue to keep
    // the entry. The queue also needs a time, so a change that came without one is not handed
    // over.
    if (retryQueue_ && timestamp && source != StatusUpdateSource::retry) {
        const QJsonObject metadata{{"senderId", senderId},
                                   {"conversationId", conversationId},
                                   {"failure_reason", status + "_acknowledgment_service_failed"}};
        co_await retryQueue_->queueStatusUpdate(messageId, metadata, status + "_acknowledgment_failed", status, *timestamp);
        Logger::debug(kPrefix + "Queued " + status + " status for retry: " + messageId);
    }
    co_return false;
}

// Works without the per-message lock and the transition rules; the status filter of the selection
// keeps the change forward-only instead. There is no await between selection and update, so no
// other coroutine of this thread runs in between.
QCoro::Task<bool> MessageStatusManager::markConversationAsRead(QString conversationId) {
    // Taken at the start, so that after the network wait it still names the account whose messages
    // were read.
    const AccountSessionTag owner = ownerNow();
    std::vector<ReadCandidate> selected;
    core::DateTime readAt;
    try {
        Logger::debug(kPrefix + "Batch marking conversation " + conversationId + " as read");
        ChatDatabase& db = ChatSession::requireDb();
        selected = conversation_read_marker::selectUnreadIncoming(db, conversationId);
        if (selected.empty()) {
            Logger::debug(kPrefix + "No messages to mark as read in conversation " + conversationId);
            co_return true;
        }
        // One time serves all the rows and also the retry entries, so a later retry carries the
        // time stored locally.
        readAt = core::DateTime::now();
        Logger::debug(kPrefix + "Batch updating " + QString::number(selected.size()) + " messages to read status");
        conversation_read_marker::markRead(db, selected, readAt);
        Logger::debug(kPrefix + "Local batch update complete for " + QString::number(selected.size()) + " messages");
    } catch (...) {
        Logger::error(kPrefix + "Failed to batch mark conversation as read: " + core::currentExceptionText());
        co_return false;
    }

    // The rows are read locally from here on, so a failed acknowledgement is logged or queued but
    // the answer stays true.
    std::weak_ptr<bool> alive = alive_;
    try {
        QList<QJsonObject> entries;
        for (const auto& row : selected) entries.append(QJsonObject{{"message_id", row.id}, {"sender_id", row.senderId}});
        const bool acknowledged = co_await acknowledgments_.acknowledgeBatchReadWithSenderIds(conversationId, entries);
        if (acknowledged) {
            Logger::debug(kPrefix + "Remote batch sync successful");
        } else {
            Logger::error(kPrefix + "Remote batch sync failed - will retry");
            // The queue lives in the database of the account that read them.
            if (!alive.expired() && retryQueue_ && stillOwns(owner)) {
                // Copied to a local because the manager may be destroyed during the awaits below,
                // while the queue outlives it.
                StatusRetryQueueService* queue = retryQueue_;
                const QJsonObject metadata{{"conversation_id", conversationId}, {"batch_update", true}};
                // The batch is parked message by message: three selected messages give three
                // entries with the same time.
                for (const auto& row : selected) {
                    co_await queue->queueStatusUpdate(row.id, metadata, "batch_read_failed", "read", readAt);
                }
            }
        }
    } catch (...) {
        Logger::error(kPrefix + "Batch remote sync exception: " + core::currentExceptionText());
    }
    // Only locals are used after the awaits, so this holds even when the manager is gone.
    Logger::debug(kPrefix + "Batch read complete for " + QString::number(selected.size()) + " messages");
    co_return true;
}

// The timers go first so that no queued change fires any more. The queue is moved out before its
// callers are answered, because a resumed caller may reach the manager again while the loop runs.
// A second call finds everything empty and does nothing.
void MessageStatusManager::dispose() {
    timers_.clear();
    auto queued = std::exchange(queued_, {});
    locked_.clear();
    for (auto& [id, q] : queued) q.done->complete(false);
}

}  // namespace velm::chat
