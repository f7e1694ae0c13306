#pragma once

#include "velm_chat/services/inbound/applied_reactions.h"
#include "velm_chat/services/inbound/incoming_ingest.h"
#include "velm_chat/services/inbound/inbound_services.h"
#include "velm_chat/services/inbound/ingest_helpers.h"
#include "velm_chat/services/inbound/message_update_router.h"
#include "velm_chat/services/inbound/multi_device_state.h"
#include "velm_chat/services/inbound/reaction_ingest.h"
#include "velm_chat/services/inbound/reaction_previews.h"
#include "velm_chat/services/inbound/read_receipt_application.h"
#include "velm_chat/services/inbound/received_write_batcher.h"
#include "velm_chat/services/inbound/row_decryption.h"
#include "velm_chat/services/inbound/receiving_seams.h"

namespace velm::chat {

class StatusRetryQueueService;

// The receiving side of the messaging service: what the messages channel, the receipts
// inbox and the catch-up sync hand in. One per signed-in user; everything it is given
// outlives it.
class InboundMessageRouter final : public InboundHandlers, public RowIngest {
public:
    // serverRefreshInFlightIds is shared with the server-row refresh; refresh, sync and
    // retryQueue may be none. Without services.isSyncing the sync's answer is used.
    InboundMessageRouter(InboundServices services, InFlightIds& serverRefreshInFlightIds, ServerRowRefresh* refresh,
                         MessageSync* sync, StatusRetryQueueService* retryQueue);

    // InboundHandlers
    void handleIncomingMessage(QJsonObject row) override;
    void routeMessagesTableUpdate(QJsonObject newRow, QJsonObject oldRow) override;
    void applyReadReceiptBroadcast(QJsonObject payload) override;
    std::size_t processingMessageCount() const override;
    void clearProcessingMessages() override;

    // RowIngest
    QCoro::Task<IncomingResult> ingestRow(QJsonObject row, bool fromSync) override;
    bool isProcessing(const QString& messageId) const override;

    // The ingest with its answer.
    QCoro::Task<IncomingResult> ingest(QJsonObject row, bool fromSync, bool skipFailedReactionIngestQueue = false);
    // One batch of the reaction rows whose ingest failed (the shell's resume chain).
    QCoro::Task<> processFailedReactionIngestQueue() override;

    // The user's own joined-at time in a conversation (UTC); none when no limit is known.
    QCoro::Task<std::optional<core::DateTime>> getOwnJoinedAt(QString conversationId, QString userId);
    void invalidateOwnJoinedAtCache(const QString& conversationId) override;
    QCoro::Task<MultiDeviceState::State> multiDeviceState(QString userId);
    IngestHelpers& helpers() { return helpers_; }
    IncomingIngest& incoming() { return incoming_; }
    ReactionPreviews& reactionPreviews() { return previews_; }

    // What the service's dispose drops: the ids in progress, the applied-reaction set (it
    // reloads) and the multi-device state.
    void dispose();

private:
    static InboundServices withSync(InboundServices services, MessageSync* sync);

    InboundServices services_;
    MultiDeviceState devices_;
    IngestHelpers helpers_;
    AppliedReactions applied_;
    ReactionPreviews previews_;
    RowDecryption decryption_;
    ReceivedWriteBatcher writer_;
    ReactionIngest reactions_;
    IncomingIngest incoming_;
    MessageUpdateRouter updates_;
    ReadReceiptApplication receipts_;
};

}  // namespace velm::chat
