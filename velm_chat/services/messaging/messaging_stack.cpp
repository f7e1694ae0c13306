#include "velm_chat/services/messaging/messaging_stack.h"

#include "supabase/supabase_client.h"
#include "velm_chat/services/clear_chat_tombstone.h"
#include "velm_chat/services/encryption_service.h"
#include "velm_chat/services/inbound/inbound_message_router.h"
#include "velm_chat/services/inbound/supabase_inbound_backend.h"
#include "velm_chat/services/status_retry_queue_service.h"
#include "velm_chat/services/supabase_encryption_backend.h"
#include "velm_chat/services/sync/catch_up_sync.h"
#include "velm_chat/services/sync/membership_sync.h"
#include "velm_chat/services/sync/message_sync_service.h"
#include "velm_chat/services/sync/reconciliation_backend.h"
#include "velm_chat/services/sync/sent_status_refresh.h"
#include "velm_chat/services/sync/server_row_refresh.h"
#include "velm_chat/services/sync/status_reconciliation.h"
#include "velm_chat/services/sync/sync_backend.h"

namespace velm::chat {

namespace {

std::shared_ptr<EncryptionService> encryptionOf(const MessagingStackParts& parts) {
    if (parts.encryption) return parts.encryption;
    if (parts.service.encryption) return parts.service.encryption();
    return std::make_shared<EncryptionService>(
        std::make_shared<SupabaseEncryptionBackend>(SupabaseEncryptionBackend::throughQueryService()));
}

QUrl threadBackendUrl() {
    try {
        return supabase::SupabaseClient::instance().url();
    } catch (...) {
        return {};
    }
}

// The other member of a direct conversation; none for a group or when the lookup fails.
QCoro::Task<std::optional<QString>> directPeerOrNone(std::shared_ptr<InboundBackend> backend, QString conversationId,
                                                     QString userId) {
    try {
        auto asking = backend->fetchDirectPeer(std::move(conversationId), std::move(userId));
        const std::optional<QString> peer = co_await std::move(asking);
        co_return peer;
    } catch (...) {
        co_return std::nullopt;
    }
}

QCoro::Task<bool> linkedElsewhere(InboundMessageRouter* router, QString userId) {
    auto reading = router->multiDeviceState(std::move(userId));
    const MultiDeviceState::State state = co_await std::move(reading);
    co_return state.linked;
}

// Everything one signed-in user's messaging service is built from, in build order: each
// member uses only those above it (or holds a reference it does not touch yet), and dies
// before them.
struct MessagingStack {
    MessagingStack(DatabaseService& data, MessagingStackParts parts);
    ~MessagingStack();

    StatusRetryQueueService* retryQueue() const {
        return parts.service.retryQueue ? parts.service.retryQueue : ownRetryQueue.get();
    }
    MessageServiceDeps serviceDeps() const {
        MessageServiceDeps deps = parts.service;
        deps.retryQueue = retryQueue();
        return deps;
    }
    InboundServices inboundServices(DatabaseService& data);
    ServerRowRefresher::Hooks refresherHooks();
    RecipientLookup recipientOf() {
        return [backend = inboundBackend](QString conversationId, QString userId) {
            return directPeerOrNone(backend, std::move(conversationId), std::move(userId));
        };
    }
    KeyInvalidation invalidateKeys() {
        return [encryption = encryption](QString peerId, QString conversationId) {
            return encryption->invalidateKeysForRecipient(std::move(peerId), std::move(conversationId));
        };
    }
    StatusReconciliation::Hooks reconciliationHooks();
    CatchUpSync::Hooks catchUpHooks();

    MessagingStackParts parts;
    SignedInUserSource signedIn;
    std::shared_ptr<EncryptionService> encryption;
    std::shared_ptr<InboundBackend> inboundBackend;
    std::shared_ptr<SyncBackend> syncBackend;
    std::shared_ptr<ReconciliationBackend> reconciliationBackend;
    std::unique_ptr<StatusRetryQueueService> ownRetryQueue;
    MessageService service;
    InFlightIds serverRefreshInFlight;
    EncryptionServiceRowDecryption rowDecryption;
    ServerRowRefresher refresher;
    SentStatusRefresh sentStatus;
    MembershipSync membership;
    StatusReconciliation reconciliation;
    InboundMessageRouter router;
    CatchUpSync catchUp;
    MessageSyncService sync;
};

MessagingStack::MessagingStack(DatabaseService& data, MessagingStackParts given)
    : parts(std::move(given)),
      signedIn(parts.service.currentUserId ? parts.service.currentUserId : chatLibrarySignedInUser()),
      encryption(encryptionOf(parts)),
      inboundBackend(parts.inboundBackend ? parts.inboundBackend : std::make_shared<SupabaseInboundBackend>(*encryption)),
      syncBackend(parts.syncBackend ? parts.syncBackend : std::make_shared<SupabaseSyncBackend>()),
      reconciliationBackend(parts.reconciliationBackend ? parts.reconciliationBackend
                                                        : std::make_shared<SupabaseReconciliationBackend>()),
      ownRetryQueue(parts.service.retryQueue ? nullptr : std::make_unique<StatusRetryQueueService>(data)),
      service(data, serviceDeps()),
      rowDecryption(*encryption),
      refresher(serverRefreshInFlight, rowDecryption, signedIn, refresherHooks()),
      sentStatus(*syncBackend, service.statusManager(), {recipientOf(), invalidateKeys()}),
      membership(signedIn),
      reconciliation(*reconciliationBackend, service.statusManager(), signedIn, reconciliationHooks()),
      router(inboundServices(data), serverRefreshInFlight, &refresher, &sync, retryQueue()),
      catchUp(*syncBackend, router, refresher, sentStatus, signedIn, catchUpHooks()),
      sync(catchUp, reconciliation) {
    service.setInboundHandlers(&router);
    service.setMessageSync(&sync);
    // The drain of background-failed inserts stores through the ingest that raises.
    service.setSyncRowIngest([this](QJsonObject row) { return router.ingest(std::move(row), true); });
}

MessagingStack::~MessagingStack() {
    // The service stops its channels and timers while the receiving side still exists,
    // then forgets it.
    if (!service.isDisposed()) service.dispose();
    service.setInboundHandlers(nullptr);
    service.setMessageSync(nullptr);
}

InboundServices MessagingStack::inboundServices(DatabaseService& data) {
    std::function<QUrl()> backendUrl = parts.backendUrl ? parts.backendUrl : std::function<QUrl()>(threadBackendUrl);
    // The sync's own answer is used (the router asks it).
    return InboundServices{data,     *encryption, service.statusManager(), service.deliveryService(), *inboundBackend,
                           signedIn, backendUrl,  {},                      parts.hooks};
}

ServerRowRefresher::Hooks MessagingStack::refresherHooks() {
    ServerRowRefresher::Hooks hooks;
    // The router is built after the refresher; the hook runs only once both exist.
    hooks.peerForDecrypt = [this](QString conversationId, QString userId, QString senderId) {
        return router.helpers().peerForDecrypt(std::move(conversationId), std::move(userId), std::move(senderId));
    };
    hooks.deferMediaDownload = parts.hooks.shouldDeferAutoDownload;
    if (parts.hooks.startMediaDownload) {
        hooks.startMediaDownload = [start = parts.hooks.startMediaDownload](MediaRedownload redownload) {
            return start(MediaDownloadRequest{redownload.epoch, redownload.encryptionMetadata, redownload.mediaUrl,
                                              redownload.messageId, redownload.type, redownload.mediaSize});
        };
    }
    return hooks;
}

StatusReconciliation::Hooks MessagingStack::reconciliationHooks() {
    StatusReconciliation::Hooks hooks;
    hooks.recipientOf = recipientOf();
    hooks.invalidateKeys = invalidateKeys();
    hooks.autoResendAfterDecryptFailure = parts.hooks.autoResendAfterDecryptFailure;
    hooks.hasOtherLinkedDevices = [this](QString userId) { return linkedElsewhere(&router, std::move(userId)); };
    return hooks;
}

CatchUpSync::Hooks MessagingStack::catchUpHooks() {
    CatchUpSync::Hooks hooks;
    hooks.ownJoinedAt = [this](QString conversationId, QString userId) {
        return router.getOwnJoinedAt(std::move(conversationId), std::move(userId));
    };
    hooks.clearedAfter = [](QString conversationId, QString createdAt) {
        return ClearChatTombstone::shouldSkip(conversationId, createdAt);
    };
    hooks.syncMembership = [this]() { return membership.syncLocalChatsFromRemoteMembership(); };
    return hooks;
}

}  // namespace

std::shared_ptr<MessageService> buildMessagingStack(DatabaseService& data, MessagingStackParts parts) {
    auto stack = std::make_shared<MessagingStack>(data, std::move(parts));
    return std::shared_ptr<MessageService>(stack, &stack->service);
}

}  // namespace velm::chat
