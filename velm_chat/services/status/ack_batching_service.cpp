/*
 * Collects delivery and read acknowledgements in two separate batches and sends each batch with
 * one status call. Queuing restarts a short timer, and either that timer, a full batch or an
 * explicit flush sends what is pending. A flush takes the batch out before it waits, so
 * acknowledgements arriving meanwhile form the next one. Failed batches are put back with a
 * growing delay. Each batch is tied to the account it was queued under, which is checked on
 * queuing, before sending and after the answer.
 */
#include "velm_chat/services/status/ack_batching_service.h"

#include "core/async.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/session/account_session_tag.h"
#include "velm_chat/services/status/read_receipt_broadcast_service.h"
#include "velm_chat/services/status/status_update_rpc.h"
#include "velm_chat/utils/logger.h"

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>

namespace velm::chat {

namespace {

// A message's acknowledgement replaces the one it has in the batch, in its place.
void put(QList<PendingAck>& batch, const PendingAck& ack) {
    // Matching by message id keeps a batch free of duplicates, so a repeated acknowledgement does
    // not bring it closer to kMaxBatchSize.
    auto it = std::find_if(batch.begin(), batch.end(), [&](const PendingAck& a) { return a.messageId == ack.messageId; });
    if (it != batch.end()) {
        *it = ack;
    } else {
        batch.append(ack);
    }
}

}  // namespace

// A broadcast service passed in is not owned and must outlive this object; ownBroadcast_ is filled
// only when none was given.
AckBatchingService::AckBatchingService(SignedInUserSource signedInUser, ReadReceiptBroadcastService* broadcast)
    : signedInUser_(std::move(signedInUser)), broadcast_(broadcast) {
    // The reader a broadcast names is checked against the same signed-in user as the batch.
    if (!broadcast_) {
        ownBroadcast_ = std::make_unique<ReadReceiptBroadcastService>(ReadReceiptBroadcastService::clientBackend(),
                                                                      signedInUser_);
        broadcast_ = ownBroadcast_.get();
    }
}

// Timers and running flushes hold weak pointers to alive_. These expire once the members are
// destroyed, which tells that code to leave the object alone.
AckBatchingService::~AckBatchingService() { *alive_ = false; }

ReadReceiptBroadcastService& AckBatchingService::broadcast() { return *broadcast_; }

QCoro::Task<> AckBatchingService::queueDeliveryAck(QString conversationId, QString messageId, QString senderId,
                                                   core::DateTime time) {
    // PendingAck takes message, sender, conversation, in another order than the parameters. All
    // three are strings, so the compiler would not notice a swap.
    PendingAck ack{std::move(messageId), std::move(senderId), std::move(conversationId), time};
    co_await queue(Kind::delivered, std::move(ack));
}

QCoro::Task<> AckBatchingService::queueReadAck(QString conversationId, QString messageId, QString senderId,
                                               core::DateTime time) {
    PendingAck ack{std::move(messageId), std::move(senderId), std::move(conversationId), time};
    co_await queue(Kind::read, std::move(ack));
}

QCoro::Task<bool> AckBatchingService::flushDelivery() { co_return co_await flush(Kind::delivered); }
QCoro::Task<bool> AckBatchingService::flushRead() { co_return co_await flush(Kind::read); }

void AckBatchingService::startTimer(Kind kind, qint64 ms) {
    std::weak_ptr<bool> alive = alive_;
    state(kind).timer = core::clock().singleShot(ms, [this, kind, alive] {
        // alive is tested first because state(kind) reads through this. The batch may be empty by
        // now if a full batch or an explicit flush went out before.
        if (alive.expired() || state(kind).pending.isEmpty()) return;
        core::start(flush(kind), "ack batch flush");
    });
}

QCoro::Task<> AckBatchingService::queue(Kind kind, PendingAck ack) {
    const bool delivered = kind == Kind::delivered;
    Logger::debug("ACK BATCHING: Queuing " + QString(delivered ? "delivery" : "read") + " ACK for message " + ack.messageId);
    KindState& s = state(kind);
    const std::optional<QString> account = signedInNow(signedInUser_);
    // Acknowledgements of a former account must not go out under the new one, so they are dropped,
    // and the new batch starts with its own retry count.
    if (!s.pending.isEmpty() && s.account != account) {
        Logger::warning("ACK BATCHING: dropping " + QString::number(s.pending.size()) +
                        " ACKs queued for an account that is no longer signed in");
        s.pending.clear();
        s.retries = 0;
    }
    s.account = account;
    auto& pending = s.pending;
    put(pending, ack);
    startTimer(kind, kDebounceMs);
    // The size is tested after put: a repeat at 99 entries leaves 99 and waits for the timer, a
    // new message makes 100 and is sent at once.
    if (pending.size() >= kMaxBatchSize) {
        Logger::debug("ACK BATCHING: Max batch size reached, flushing " + QString(delivered ? "delivery" : "read") + " batch");
        co_await flush(kind);
    }
}

// True means nothing was pending or no row failed. False covers a batch dropped for a changed
// account or too many retries as well as one put back for a later try.
QCoro::Task<bool> AckBatchingService::flush(Kind kind) {
    const bool delivered = kind == Kind::delivered;
    KindState& s = state(kind);
    if (s.pending.isEmpty()) co_return true;
    QList<PendingAck> batch = std::exchange(s.pending, {});
    s.timer.cancel();
    const std::optional<QString> account = s.account;
    if (signedInNow(signedInUser_) != account) {
        Logger::warning("ACK BATCHING: dropping " + QString::number(batch.size()) +
                        " ACKs queued for an account that is no longer signed in");
        s.retries = 0;
        co_return false;
    }

    std::optional<QString> readerId;
    if (!delivered) readerId = signedInUser_();

    Logger::debug("ACK BATCHING: Flushing " + QString::number(batch.size()) + (delivered ? " delivery ACKs" : " read ACKs"));
    std::weak_ptr<bool> alive = alive_;
    const QString status = delivered ? QStringLiteral("delivered") : QStringLiteral("read");
    const BatchResult result = co_await sendBatch(batch, status);
    // The object may be gone after the wait. Only locals may be used until this test has passed,
    // and s is a reference into the object.
    if (alive.expired()) co_return result.failed == 0;
    // The account changed during the send, so the answer leads to no broadcast and the batch is
    // not put back among another account's entries.
    if (signedInNow(signedInUser_) != account) co_return result.failed == 0;

    // Runs before the failures are looked at, so promoted reads are announced even when other rows
    // of the batch failed. For deliveries readerId is empty and nothing is sent.
    if (readerId && !result.promoted.isEmpty()) {
        QList<PendingAck> promoted;
        for (const auto& ack : batch) {
            if (result.promoted.contains(ack.messageId)) promoted.append(ack);
        }
        broadcast().emitReadReceipts(promoted, *readerId);
    }
    if (result.failed == 0) {
        s.retries = 0;
        co_return true;
    }
    s.retries += 1;
    const QString label = delivered ? "Delivery" : "Read";
    if (s.retries > kMaxRetries) {
        Logger::warning("ACK BATCHING: " + label + " batch exceeded " + QString::number(kMaxRetries) + " retries, dropping " +
                        QString::number(batch.size()) + " ACKs");
        s.retries = 0;
        co_return false;
    }
    // The whole batch goes back; an entry queued again meanwhile keeps its place.
    if (!s.pending.isEmpty() && s.account != account) co_return false;
    s.account = account;
    for (const auto& ack : batch) put(s.pending, ack);
    // The count was raised above, so the shift starts at 1: the first retry waits 50 << 1 = 100
    // ms, the third 50 << 3 = 400 ms.
    const qint64 delay = kDebounceMs << s.retries;
    startTimer(kind, delay);
    Logger::warning("ACK BATCHING: " + label + " batch had failures, retry " + QString::number(s.retries) + "/" +
                    QString::number(kMaxRetries) + " in " + QString::number(delay) + "ms");
    co_return false;
}

// Static and given its batch by value, so it touches no member and can finish after the service is
// destroyed.
QCoro::Task<AckBatchingService::BatchResult> AckBatchingService::sendBatch(QList<PendingAck> batch, QString status) {
    QList<QJsonObject> rows;
    QSet<QString> groupIds;
    try {
        ChatDatabase& db = ChatSession::requireDb();
        QSet<QString> groupConversations;
        QSet<QString> seen;
        for (const auto& ack : batch) {
            // Each conversation is looked up once: 100 acknowledgements from one chat cost one
            // query. A chat missing from the database is treated as not a group.
            if (seen.contains(ack.conversationId)) continue;
            seen.insert(ack.conversationId);
            const auto chat = db.getChatById(ack.conversationId);
            if (chat && chat->type == "group") groupConversations.insert(ack.conversationId);
        }
        const QString timeKey = status + "_at";
        for (const auto& ack : batch) {
            if (groupConversations.contains(ack.conversationId)) groupIds.insert(ack.messageId);
            QJsonObject row{{"message_id", ack.messageId}, {"status", status},
                            {timeKey, status_update_rpc::iso8601TimestamptzUtc(ack.time)}};
            // A read row also carries the delivery time when the local message has one; otherwise
            // the field is left out.
            if (status == "read") {
                const auto message = db.getMessageById(ack.messageId);
                if (message && message->deliveredAt) {
                    row.insert("delivered_at", status_update_rpc::iso8601TimestamptzUtc(*message->deliveredAt));
                }
            }
            rows.append(row);
        }
    } catch (...) {
        Logger::error("ACK BATCHING: Exception sending batch: " + core::currentExceptionText());
        // An error while the rows are built counts the whole batch as failed, which sends it
        // through the retry path in flush.
        co_return BatchResult{int(batch.size()), {}};
    }
    Logger::debug("ACK BATCHING: Sending batch of " + QString::number(rows.size()) + " " + status + " ACKs");
    const QJsonObject answer = co_await status_update_rpc::updateMessageStatusBatch(rows, groupIds);
    const QJsonObject results = answer.value("results").toObject();
    BatchResult result;
    result.failed = int(results.value("failed").toInteger(0));
    for (const auto& id : results.value("promoted").toArray()) {
        if (id.isString()) result.promoted.insert(id.toString());
    }
    Logger::debug("ACK BATCHING: Batch result - " + QString::number(results.value("successful").toInteger(0)) +
                  " succeeded, " + QString::number(result.failed) + " failed, " +
                  QString::number(result.promoted.size()) + " promoted");
    co_return result;
}

}  // namespace velm::chat
