/*
 * Builds everything one signed-in user's messaging needs as a single heap object and hands out
 * only the message service, whose pointer keeps the rest alive. Collaborators supplied by the
 * caller are used as given, and the gaps are filled with the Supabase-backed ones. The constructor
 * creates the members in dependency order and then joins them with callbacks, since several need
 * each other in a circle: the router stores incoming rows, decryption failures go on to the
 * reports and the repair, and these come back through the router and the refresher. The free
 * coroutines at the top are the steps those callbacks run. Callbacks over the stack itself may
 * fire only after construction, and destruction first disposes the service and then takes hooks
 * back from it.
 */
#include "velm_chat/services/messaging/messaging_stack.h"

#include "core/async.h"

#include "supabase/supabase_client.h"
#include "velm_chat/services/chats/clear_chat_tombstone.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/data/conversation_members.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/inbound/inbound_message_router.h"
#include "velm_chat/services/messaging/decryption_reports.h"
#include "velm_chat/config/chat_library_state.h"
#include "velm_chat/services/messaging/own_message_repair.h"
#include "velm_chat/services/messaging/peer_rekey_signals.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/status/message_status_manager.h"
#include "velm_chat/services/inbound/supabase_inbound_backend.h"
#include "velm_chat/services/status/status_retry_queue_service.h"
#include "velm_chat/services/encryption/supabase_encryption_backend.h"
#include "velm_chat/services/sync/catch_up_sync.h"
#include "velm_chat/services/sync/delivery_audit.h"
#include "velm_chat/services/sync/membership_sync.h"
#include "velm_chat/services/sync/message_sync_service.h"
#include "velm_chat/services/sync/reconciliation_backend.h"
#include "velm_chat/services/sync/sent_status_refresh.h"
#include "velm_chat/services/sync/server_row_refresh.h"
#include "velm_chat/services/sync/status_reconciliation.h"
#include "velm_chat/services/sync/sync_backend.h"
#include "velm_chat/utils/logger.h"

namespace velm::chat {

namespace {

// Picks the first source there is: the ready instance, then the factory in the service's
// dependencies, then a new service over Supabase. The result is kept as a shared_ptr because
// callbacks and coroutines hold their own share of it.
std::shared_ptr<EncryptionService> encryptionOf(const MessagingStackParts& parts) {
    if (parts.encryption) return parts.encryption;
    if (parts.service.encryption) return parts.service.encryption();
    return std::make_shared<EncryptionService>(
        std::make_shared<SupabaseEncryptionBackend>(SupabaseEncryptionBackend::throughQueryService()));
}

// The default when the parts bring no backendUrl. An exception from the client becomes an empty
// QUrl, so the caller has to expect a URL that is not valid.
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
        // The await stands inside the try, so an exception thrown while the lookup is pending is
        // caught just like one thrown at its start. Callers get nullopt either way and cannot tell
        // a failed lookup from a group.
        auto asking = backend->fetchDirectPeer(std::move(conversationId), std::move(userId));
        const std::optional<QString> peer = co_await std::move(asking);
        co_return peer;
    } catch (...) {
        co_return std::nullopt;
    }
}

// One audit line with the group's live membership when a group message did not decrypt.
QCoro::Task<> logMembershipSnapshot(QString conversationId, QString userId, qint64 epoch, QString messageId) {
    // Started without anyone awaiting it, so it takes its arguments by value and turns its own
    // exceptions into a log line.
    try {
        auto reading = conversation_members::loadActiveParticipantUserIds(conversationId);
        const QStringList members = co_await std::move(reading);
        // An empty list gives no line at all, rather than one claiming me_active=false with zero
        // members.
        if (members.isEmpty()) co_return;
        // Only the first eight characters of the message id are logged, while the conversation id
        // is written whole. me_active tells whether the user was in the active member list when it
        // was read, which is after the failure and not at the moment of it.
        Logger::warning(QStringLiteral("DELIVERY_AUDIT: decrypt_failed_snapshot mid=") + messageId.left(8) +
                        QStringLiteral(" conv=") + conversationId + QStringLiteral(" epoch=") + QString::number(epoch) +
                        QStringLiteral(" me_active=") +
                        (members.contains(userId) ? QStringLiteral("true") : QStringLiteral("false")) +
                        QStringLiteral(" active_members=") + QString::number(members.size()));
    } catch (...) {
        Logger::warning(QStringLiteral("DELIVERY_AUDIT: decrypt_failed_snapshot failed: ") + core::currentExceptionText());
    }
}

// Three cases count as not readable: no stored row, null or empty content, and content the
// refresher still recognises as undecrypted. A null content is first turned into an empty string,
// so one test covers both.
bool readable(const std::optional<Message>& stored) {
    if (!stored) return false;
    const QString content = stored->content.value_or(QString());
    return !content.isEmpty() && !ServerRowRefresher::isUndecrypted(content);
}

// A recorded undecryptable row again: stored when it is not, merged (decrypted with the
// keys there are now) when it is; true when the message now reads.
QCoro::Task<bool> repairRow(InboundMessageRouter* router, ServerRowRefresher* refresher, QJsonObject row) {
    // Copied out now because row is moved away in the ingest branch below, and the id is needed
    // again after that.
    const QString id = row.value(QStringLiteral("id")).toString();
    // Held across the awaits, so the checks after them ask for the database of the session the
    // repair began in, even if another one has become current meanwhile.
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    const std::optional<Message> stored = DatabaseService::instance().getMessageById(id);
    if (!stored) {
        // With true this is the ingest that raises, so a storing failure leaves this coroutine as
        // an exception and not as a false result.
        auto ingesting = router->ingest(std::move(row), true);
        co_await std::move(ingesting);
        co_return readable(DatabaseService::of(session).getMessageById(id));
    }
    // The row is passed without a move, because the media branch below may still need it.
    auto merging = refresher->mergeStoredMessage(row, *stored);
    co_await std::move(merging);
    if (readable(DatabaseService::of(session).getMessageById(id))) co_return true;
    // A picture or file whose copy did not decrypt is fetched again with the row's metadata.
    static const QStringList kMedia{QStringLiteral("voice"), QStringLiteral("audio"),    QStringLiteral("image"),
                                    QStringLiteral("video"), QStringLiteral("document"), QStringLiteral("sticker")};
    // A text that still does not read ends here with false. For the listed media types the result
    // is instead whether the download was started again, so true can come back before the content
    // is there.
    if (!kMedia.contains(stored->type)) co_return false;
    auto requeueing = DecryptionReports::requeueMediaDownloadForDeferredReport(std::move(row), stored->type, stored->mediaSize);
    const bool restarted = co_await std::move(requeueing);
    co_return restarted;
}

// Merges the server rows of the conversation's undecryptable messages again, with the keys
// there are now.
// owner keeps the stack that holds the refresher until the retry ends.
QCoro::Task<> retryStaleDecryption(std::shared_ptr<const void> owner, std::shared_ptr<InboundBackend> backend,
                                   ServerRowRefresher* refresher, SignedInUserSource signedIn, QString conversationId) {
    // The owner is empty when the stack is already being destroyed. Refresher is a raw pointer
    // into that stack, so this must be tested before anything touches it. As a coroutine
    // parameter, owner then lives in the frame until the last await is over.
    if (!owner) co_return;
    try {
        if (!signedIn || !signedIn()) co_return;
        const std::shared_ptr<ChatSession> session = ChatSession::current();
        QStringList ids;
        // The newest first: rows that never decrypt cannot keep newer ones waiting for good.
        for (const Message& m : DatabaseService::of(session).findStaleEncryptedMessagesForRetry(conversationId)) ids << m.id;
        // With nothing stale in the conversation no server request is made.
        if (ids.isEmpty()) co_return;
        // One request covers all the ids. If it throws, the retry ends in the catch before any row
        // has been merged.
        auto fetching = core::withTimeout(backend->fetchMessageRows(ids), 25000);
        const QJsonArray rows = co_await std::move(fetching);
        for (const QJsonValue& value : rows) {
            const QJsonObject row = value.toObject();
            const QString id = row.value(QStringLiteral("id")).toString();
            // Asked again for each row, since every merge suspends and the session can change in
            // between. Once it has changed, the remaining rows are passed over and nothing more is
            // merged.
            if (id.isEmpty() || !ChatSession::stillCurrent(session)) continue;
            // Read afresh after the fetch: the message may have been deleted or changed while the
            // request was out, and the merge has to start from what is stored now.
            const std::optional<Message> stored = DatabaseService::of(session).getMessageById(id);
            if (!stored) continue;
            auto merging = refresher->mergeStoredMessage(row, *stored);
            co_await std::move(merging);
        }
    } catch (...) {
        // The try surrounds the whole loop, so an exception from one merge also leaves the rows
        // after it unmerged in this run.
        Logger::warning(QStringLiteral("retryStaleDecryptionInConversation: ") + core::currentExceptionText());
    }
}

// Reduces the rotation's outcome to the epoch number that the rekey signals ask for. The
// encryption pointer is taken by value, so the service outlives the await whatever happens to the
// stack.
QCoro::Task<qint64> rotateGroup(std::shared_ptr<EncryptionService> encryption, QStringList members, QString actorId,
                                QString conversationId, QString reason) {
    auto rotating = encryption->rotateGroupEncryptionEpoch(std::move(members), std::move(actorId),
                                                           std::move(conversationId), std::move(reason));
    const GroupEpochRotationOutcome outcome = co_await std::move(rotating);
    co_return outcome.epoch;
}

// Marks an own message undecryptable the way a live report does: the peer's keys first.
QCoro::Task<> markOwnUndecryptable(RecipientLookup recipientOf, KeyInvalidation invalidateKeys,
                                   MessageStatusManager* statusManager, QString messageId, QString conversationId,
                                   QString userId) {
    // The invalidation is awaited to its end before the status changes. If it throws, the
    // exception passes straight through and the message is not marked.
    auto invalidating = invalidatePeerKeys(std::move(recipientOf), std::move(invalidateKeys), conversationId, userId);
    co_await std::move(invalidating);
    auto marking = statusManager->updateMessageStatus(std::move(messageId), QStringLiteral("decryption_failed"),
                                                      StatusUpdateSource::reconciliation);
    co_await std::move(marking);
}

// Shared by the repair and the reconciliation. It works on a raw router pointer, so the stack has
// to outlive the call.
QCoro::Task<bool> linkedElsewhere(InboundMessageRouter* router, QString userId) {
    auto reading = router->multiDeviceState(std::move(userId));
    const MultiDeviceState::State state = co_await std::move(reading);
    co_return state.linked;
}

// Everything one signed-in user's messaging service is built from, in build order: each
// member uses only those above it (or holds a reference it does not touch yet), and dies
// before them.
struct MessagingStack : std::enable_shared_from_this<MessagingStack> {
    MessagingStack(DatabaseService& data, MessagingStackParts parts);
    ~MessagingStack();

    // Exactly one of the two queues exists, because the constructor creates its own only when the
    // parts bring none. The service's initialiser already calls this, so parts and ownRetryQueue
    // must stay declared above service.
    StatusRetryQueueService* retryQueue() const {
        return parts.service.retryQueue ? parts.service.retryQueue : ownRetryQueue.get();
    }
    // Works on a copy with the chosen queue filled in, so that the service and the router end up
    // using the same queue.
    MessageServiceDeps serviceDeps() const {
        MessageServiceDeps deps = parts.service;
        deps.retryQueue = retryQueue();
        return deps;
    }
    InboundServices inboundServices(DatabaseService& data);
    ServerRowRefresher::Hooks refresherHooks();
    // Captures the backend pointer and not the stack, so a lookup still under way does not depend
    // on the stack being alive. invalidateKeys does the same with the encryption service.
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
    // The builders from here on run in the constructor's initialiser list, while members declared
    // further down do not exist yet. They may put such a member inside a callback but must not
    // call it themselves.
    StatusReconciliation::Hooks reconciliationHooks();
    CatchUpSync::Hooks catchUpHooks();
    DecryptionReports::Deps reportDeps();
    OwnMessageRepair::Deps repairDeps();
    PeerRekeySignals::Deps peerRekeyDeps();

    // Declared first because nearly every later initialiser reads it.
    MessagingStackParts parts;
    SignedInUserSource signedIn;
    std::shared_ptr<EncryptionService> encryption;
    std::shared_ptr<InboundBackend> inboundBackend;
    std::shared_ptr<SyncBackend> syncBackend;
    std::shared_ptr<ReconciliationBackend> reconciliationBackend;
    // Null when the caller supplied a queue; use retryQueue() rather than this pointer.
    std::unique_ptr<StatusRetryQueueService> ownRetryQueue;
    MessageService service;
    // Handed to both the refresher and the router, which is why it is declared above them.
    InFlightIds serverRefreshInFlight;
    EncryptionServiceRowDecryption rowDecryption;
    ServerRowRefresher refresher;
    SentStatusRefresh sentStatus;
    MembershipSync membership;
    DeliveryAudit deliveryAudit{std::make_shared<SupabaseDeliveryAuditBackend>()};
    StatusReconciliation reconciliation;
    DecryptionReports reports;
    OwnMessageRepair repair;
    PeerRekeySignals peerRekey;
    // Its constructor receives the address of sync, which is built two members later, so it may
    // only store that pointer. On destruction sync goes first, and the router must not use it from
    // then on.
    InboundMessageRouter router;
    CatchUpSync catchUp;
    MessageSyncService sync;
};

// C++ initialises members in the order they are declared, whatever the order of this list. The
// initialisers read parts and not given, which has been moved from. Encryption must come before
// the backends because the default inbound backend is built on it.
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
      reports(reportDeps()),
      repair(repairDeps()),
      peerRekey(peerRekeyDeps()),
      router(inboundServices(data), serverRefreshInFlight, &refresher, &sync, retryQueue()),
      catchUp(*syncBackend, router, refresher, sentStatus, signedIn, catchUpHooks()),
      sync(catchUp, reconciliation) {
    // The service is built before the router and the sync, so it can learn of them only here; the
    // destructor takes both pointers back.
    service.setInboundHandlers(&router);
    service.setMessageSync(&sync);
    // The drain of background-failed inserts stores through the ingest that raises.
    service.setSyncRowIngest([this](QJsonObject row) { return router.ingest(std::move(row), true); });
    // The deferred reports are started and not awaited. Their repair goes through the router and
    // the refresher, which is why they wait for the start and are not processed during
    // construction.
    service.setAfterStart([this] {
        core::start(reports.processDeferredDecryptionReports(), QStringLiteral("deferred decryption reports"));
    });
    // A reconciliation pass or own-failure sweep waiting on the server when the service is
    // disposed (a sign-out) must not go on into the next session or a freed key store.
    service.setOnDispose([this] {
        reconciliation.stop();
        repair.reset();
    });
    MessageService::PeerRekeyHooks rekey;
    rekey.onSignal = [this](QJsonObject signal, QString userId) { peerRekey.onSignal(std::move(signal), std::move(userId)); };
    rekey.catchUp = [this](QString userId) {
        core::start(peerRekey.catchUpMissedPeerRekeySignals(std::move(userId)), QStringLiteral("peer rekey catch-up"));
    };
    rekey.afterRemoteEpoch = [this](QString conversationId) {
        // An epoch can still arrive around a sign-out; after dispose no new retry is started.
        if (service.isDisposed()) return;
        // weak_from_this() is still empty while the constructor runs, so the lock is taken when
        // the hook fires, by which time the shared_ptr exists. During destruction it yields null,
        // and the retry then returns at once.
        core::start(retryStaleDecryption(weak_from_this().lock(), inboundBackend, &refresher, signedIn,
                                         std::move(conversationId)),
                    QStringLiteral("stale decryption retry"));
    };
    rekey.resetWindows = [this] { peerRekey.resetWindows(); };
    service.setPeerRekeyHooks(std::move(rekey));
    MessageService::InPlaceRepair inPlace;
    inPlace.text = [this](QString messageId) { return repair.reencryptTextMessageInPlaceAfterDecryptFailure(std::move(messageId)); };
    inPlace.media = [this](QString messageId) {
        return repair.reencryptMediaMessageInPlaceAfterDecryptFailure(std::move(messageId));
    };
    service.setInPlaceRepair(std::move(inPlace));
}

MessagingStack::~MessagingStack() {
    // The service stops its channels and timers while the receiving side still exists,
    // then forgets it.
    if (!service.isDisposed()) service.dispose();
    // Members are destroyed in reverse order, so the router, the sync and the repair are gone
    // before the service is. These calls make it let go of them while they still exist.
    service.setInboundHandlers(nullptr);
    service.setMessageSync(nullptr);
    service.setAfterStart({});
    // Must come after dispose() above, because this hook is what stops the reconciliation and
    // resets the repair.
    service.setOnDispose({});
    service.setPeerRekeyHooks({});
    service.setInPlaceRepair({});
}

// The callbacks over this work only as long as the stack lives, whereas those over the encryption
// service and the inbound backend hold their own share of it.
OwnMessageRepair::Deps MessagingStack::repairDeps() {
    OwnMessageRepair::Deps deps;
    deps.signedIn = signedIn;
    deps.encryption = [encryption = encryption] { return encryption; };
    deps.isGroup = [this](QString conversationId) { return service.isGroupConversation(std::move(conversationId)); };
    deps.recipientOf = recipientOf();
    deps.markUndecryptable = [this](QString messageId, QString conversationId, QString userId) {
        return markOwnUndecryptable(recipientOf(), invalidateKeys(), &service.statusManager(), std::move(messageId),
                                    std::move(conversationId), std::move(userId));
    };
    deps.thisDeviceId = [backend = inboundBackend](QString userId) { return backend->thisDeviceId(std::move(userId)); };
    // The router is built after the repair; an attempt runs only once both exist.
    deps.linkedElsewhere = [this](QString userId) { return linkedElsewhere(&router, std::move(userId)); };
    deps.prepareMedia = [this](QString conversationId, QString userId, std::optional<QString> peerId, QString sourcePath,
                               QString messageId, std::optional<QString> replyPreview, QString workFile,
                               std::optional<QString> caption) {
        return service.prepareOutgoingMediaFile(std::move(conversationId), std::move(userId), std::move(peerId),
                                                std::move(sourcePath), std::move(messageId), std::move(replyPreview),
                                                std::move(workFile), std::move(caption));
    };
    return deps;
}

PeerRekeySignals::Deps MessagingStack::peerRekeyDeps() {
    PeerRekeySignals::Deps deps;
    deps.signedIn = signedIn;
    // Kept as a function, so readiness is asked at each use and not fixed when the stack is built.
    deps.ready = parts.service.chatLibraryInitialized ? parts.service.chatLibraryInitialized
                                                      : std::function<bool()>([] { return ChatLibraryState::isInitialized(); });
    deps.rotate = [encryption = encryption](QStringList members, QString actorId, QString conversationId, QString reason) {
        return rotateGroup(encryption, std::move(members), std::move(actorId), std::move(conversationId), std::move(reason));
    };
    deps.adoptEpoch = [encryption = encryption](QString conversationId, QString userId, qint64 epoch) {
        return encryption->onRemoteGroupEpochInserted(std::move(conversationId), std::move(userId), epoch);
    };
    // Hands back the retry as a task the caller can await, unlike afterRemoteEpoch, which starts
    // the same retry and returns at once.
    deps.retryStale = [this](QString conversationId) {
        return retryStaleDecryption(weak_from_this().lock(), inboundBackend, &refresher, signedIn,
                                    std::move(conversationId));
    };
    return deps;
}

DecryptionReports::Deps MessagingStack::reportDeps() {
    DecryptionReports::Deps deps;
    deps.signedIn = signedIn;
    deps.fetchRows = [backend = inboundBackend](QStringList ids) { return backend->fetchMessageRows(std::move(ids)); };
    // The router is built after the reports; the drain runs only once both exist.
    deps.repair = [this](QJsonObject row) { return repairRow(&router, &refresher, std::move(row)); };
    return deps;
}

InboundServices MessagingStack::inboundServices(DatabaseService& data) {
    std::function<QUrl()> backendUrl = parts.backendUrl ? parts.backendUrl : std::function<QUrl()>(threadBackendUrl);
    // What the parts leave open is this stack's own: the decryption reports and the audit
    // line of a group message that did not decrypt.
    InboundHooks hooks = parts.hooks;
    if (!hooks.reportDecryptionFailure) hooks.reportDecryptionFailure = [this](QString id) { reports.report(std::move(id)); };
    // An own message a recipient could not decrypt is rewrapped here; once delivered or
    // read, its automatic attempts are over.
    if (!hooks.autoResendAfterDecryptFailure) {
        hooks.autoResendAfterDecryptFailure = [this](QString id) { repair.autoResendAfterDecryptFailure(std::move(id)); };
    }
    if (!hooks.ownMessageDelivered) hooks.ownMessageDelivered = [this](QString id) { repair.forgetAttempts(id); };
    if (!hooks.logGroupMembershipSnapshot) {
        // Captures nothing from the stack, so the audit line can still be written after the stack
        // is gone.
        hooks.logGroupMembershipSnapshot = [](QString conversationId, QString userId, qint64 epoch, QString messageId) {
            core::start(logMembershipSnapshot(std::move(conversationId), std::move(userId), epoch, std::move(messageId)),
                        QStringLiteral("membership snapshot"));
        };
    }
    // The sync's own answer is used (the router asks it).
    return InboundServices{data,     *encryption, service.statusManager(), service.deliveryService(), *inboundBackend,
                           signedIn, backendUrl,  {},                      hooks};
}

ServerRowRefresher::Hooks MessagingStack::refresherHooks() {
    ServerRowRefresher::Hooks hooks;
    // The router is built after the refresher; the hook runs only once both exist.
    hooks.peerForDecrypt = [this](QString conversationId, QString userId, QString senderId) {
        return router.helpers().peerForDecrypt(std::move(conversationId), std::move(userId), std::move(senderId));
    };
    hooks.deferMediaDownload = parts.hooks.shouldDeferAutoDownload;
    // Without a downloader in the parts the hook stays empty, rather than becoming a callback that
    // would call an empty function and throw.
    if (parts.hooks.startMediaDownload) {
        hooks.startMediaDownload = [start = parts.hooks.startMediaDownload](MediaRedownload redownload) {
            // The fields are filled by position, so this order has to follow MediaDownloadRequest
            // if that type changes.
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
    // Repeats the fallback of inboundServices, so a failure found by a reconciliation pass leads
    // to the same repair as one reported live.
    if (!hooks.autoResendAfterDecryptFailure) {
        hooks.autoResendAfterDecryptFailure = [this](QString id) { repair.autoResendAfterDecryptFailure(std::move(id)); };
    }
    // The repair and, below, the router are declared after the reconciliation, so both are reached
    // through this when the hook is called and not while it is built.
    hooks.reconcileOwnDecryptionFailures = [this](QString userId) {
        return repair.reconcileOwnDecryptionFailuresFromServer(std::move(userId));
    };
    hooks.hasOtherLinkedDevices = [this](QString userId) { return linkedElsewhere(&router, std::move(userId)); };
    return hooks;
}

CatchUpSync::Hooks MessagingStack::catchUpHooks() {
    CatchUpSync::Hooks hooks;
    hooks.ownJoinedAt = [this](QString conversationId, QString userId) {
        return router.getOwnJoinedAt(std::move(conversationId), std::move(userId));
    };
    hooks.clearedAfter = [this](QString conversationId, QString createdAt) {
        // The user is asked for on each call. With nobody signed in the answer is false, so the
        // message is not held back as cleared.
        const std::optional<QString> user = signedIn();
        return user && ClearChatTombstone::shouldSkip(*user, conversationId, createdAt);
    };
    hooks.syncMembership = [this]() { return membership.syncLocalChatsFromRemoteMembership(); };
    hooks.waitForAuth = [this]() { return service.waitForAuth(); };
    hooks.ownerDisposed = [this] { return service.isDisposed(); };
    hooks.deliveryDiagnostics = [this](QString userId) {
        // Started and not awaited, so the catch-up does not wait for the audit to finish.
        core::start(deliveryAudit.run(std::move(userId)), QStringLiteral("delivery audit"));
    };
    return hooks;
}

}  // namespace

std::shared_ptr<MessageService> buildMessagingStack(DatabaseService& data, MessagingStackParts parts) {
    // Has to be owned by a shared_ptr, or weak_from_this() would stay empty and the stale retries
    // would return without doing anything.
    auto stack = std::make_shared<MessagingStack>(data, std::move(parts));
    // An ingest that waits keeps the whole stack: it is freed after its last ingest ended,
    // and what ends after dispose stores nothing.
    MessagingStack* raw = stack.get();
    // The owner is captured weakly because the router sits inside the stack: a shared_ptr here
    // would make the stack own itself and never be freed. The raw pointer in the second callback
    // adds no ownership either.
    stack->router.incoming().setOwner(
        [weak = std::weak_ptr<MessagingStack>(stack)] { return std::shared_ptr<const void>(weak.lock()); },
        [raw] { return raw->service.isDisposed(); });
    // This pointer addresses the service but shares the reference count of the whole stack. When
    // its last copy goes and no coroutine holds the owner any longer, ~MessagingStack runs, so
    // callers never delete or keep the stack separately.
    return std::shared_ptr<MessageService>(stack, &stack->service);
}

}  // namespace velm::chat
