/*
 * Connects the callers of the inbound path to the units that do the work. New rows go to the
 * ingest, table updates to the update router and receipt broadcasts to the receipt application,
 * while the failed-reaction queue is drained by feeding its rows back into the same ingest. The
 * units hold references into one another and into the shared services, so the order in which the
 * members are built matters. The set of ids in progress belongs to the ingest, and the router
 * counts it, queries it and clears it from there.
 */
#include "velm_chat/services/inbound/inbound_message_router.h"

#include "core/async.h"

namespace velm::chat {

namespace {
// The result is dropped because nobody waits for a realtime row. With fromSync false a failed
// ingest comes back as a result, but a row whose id is not a text still throws, and that exception
// leaves through this task.
QCoro::Task<> ingestLogged(IncomingIngest& incoming, QJsonObject row) {
    auto ingesting = incoming.handleIncomingMessage(std::move(row), false);
    co_await std::move(ingesting);
}
}  // namespace

InboundServices InboundMessageRouter::withSync(InboundServices services, MessageSync* sync) {
    // An isSyncing supplied by the caller wins. The lambda keeps the bare pointer, so the sync has
    // to live as long as the services that carry it.
    if (!services.isSyncing && sync) services.isSyncing = [sync] { return sync->isSyncing(); };
    return services;
}

// services is moved from in the first initialiser, so the later ones read services_ instead. The
// declaration order in the class sets the real order: services_ and devices_ must stay ahead of
// the units that are built from them.
InboundMessageRouter::InboundMessageRouter(InboundServices services, InFlightIds& serverRefreshInFlightIds,
                                           ServerRowRefresh* refresh, MessageSync* sync,
                                           StatusRetryQueueService* retryQueue)
    : services_(withSync(std::move(services), sync)),
      devices_(services_.backend),
      helpers_(services_.data, services_.backend, devices_),
      previews_(services_.data),
      decryption_(services_.encryption),
      writer_(services_.data),
      reactions_(services_, helpers_, applied_, previews_, decryption_),
      incoming_(services_, helpers_, reactions_, writer_, decryption_),
      updates_(services_, devices_, serverRefreshInFlightIds, refresh, retryQueue),
      receipts_(services_.data, services_.signedInUser) {}

void InboundMessageRouter::handleIncomingMessage(QJsonObject row) {
    core::start(ingestLogged(incoming_, std::move(row)), QStringLiteral("incoming message"));
}

void InboundMessageRouter::routeMessagesTableUpdate(QJsonObject newRow, QJsonObject oldRow) {
    updates_.route(std::move(newRow), std::move(oldRow));
}

void InboundMessageRouter::applyReadReceiptBroadcast(QJsonObject payload) { receipts_.apply(payload); }

std::size_t InboundMessageRouter::processingMessageCount() const {
    return incoming_.processing().size();
}

void InboundMessageRouter::clearProcessingMessages() { incoming_.processing().clear(); }

QCoro::Task<IncomingResult> InboundMessageRouter::ingestRow(QJsonObject row, bool fromSync) {
    return incoming_.handleIncomingMessage(std::move(row), fromSync);
}

bool InboundMessageRouter::isProcessing(const QString& messageId) const {
    return incoming_.processing().contains(messageId);
}

// The ingest's own task, handed on: a frame of its own here would only forward the result.
QCoro::Task<IncomingResult> InboundMessageRouter::ingest(QJsonObject row, bool fromSync,
                                                         bool skipFailedReactionIngestQueue) {
    return incoming_.handleIncomingMessage(std::move(row), fromSync, skipFailedReactionIngestQueue);
}

QCoro::Task<> InboundMessageRouter::processFailedReactionIngestQueue() {
    IncomingIngest& incoming = incoming_;
    // The first true makes a failing row throw to the drain instead of answering "failed"; the
    // second is passed on to the reaction ingest. The lambda lives in this coroutine's frame, so
    // it stays valid until the drain has ended.
    ReactionIngest::RowIngestCall retry = [&incoming](QJsonObject row) {
        return incoming.handleIncomingMessage(std::move(row), true, true);
    };
    auto draining = reactions_.processFailedReactionIngestQueue(retry);
    co_await std::move(draining);
}

QCoro::Task<std::optional<core::DateTime>> InboundMessageRouter::getOwnJoinedAt(QString conversationId, QString userId) {
    auto asking = helpers_.getOwnJoinedAt(std::move(conversationId), std::move(userId));
    const std::optional<core::DateTime> joinedAt = co_await std::move(asking);
    co_return joinedAt;
}

void InboundMessageRouter::invalidateOwnJoinedAtCache(const QString& conversationId) {
    helpers_.invalidateOwnJoinedAtCache(conversationId);
}

QCoro::Task<MultiDeviceState::State> InboundMessageRouter::multiDeviceState(QString userId) {
    auto reading = devices_.state(std::move(userId));
    const MultiDeviceState::State state = co_await std::move(reading);
    co_return state;
}

// Clearing the ids does not stop ingests that are still running; it only lets the same ids be
// taken up again.
void InboundMessageRouter::dispose() {
    incoming_.processing().clear();
    applied_.reset();
    devices_.reset();
}

}  // namespace velm::chat
