/*
 * Starts, pauses, resumes and ends a user's messaging service, and wires its status, retry and
 * upload helpers together. Starting detaches the old realtime channel, recovers pending messages,
 * builds a new channel, then starts the timers and a backfill sync that nobody awaits. Going to
 * the background arms a grace timer; if it fires, channels and timers go down, and resuming
 * rebuilds them. These paths share messagesChannel_, isSuspended_ and isDisposed_, and since each
 * can run while another waits, they check that state again after a wait before building a channel.
 * Disposal is final: initialize refuses to run afterwards.
 */
#include "velm_chat/services/messaging/message_service.h"

#include "velm_chat/services/sync/sync_prevention_manager.h"

#include "core/async.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/active_chat_manager.h"
#include "velm_chat/services/data/bg_write_port.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/status/delivery_acknowledgment_service.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/status/message_status_manager.h"
#include "velm_chat/services/status/message_status_store.h"
#include "velm_chat/services/messaging/message_channels.h"
#include "velm_chat/services/inbound/receiving_seams.h"
#include "velm_chat/services/network/network_health.h"
#include "velm_chat/services/status/status_retry_queue_service.h"
#include "velm_chat/services/encryption/supabase_encryption_backend.h"
#include "velm_chat/utils/logger.h"
#include "velm_chat/config/chat_library_state.h"
#include "velm_chat/database/account_store.h"
#include "velm_chat/services/encryption/media_file_crypto.h"
#include "velm_chat/services/media/upload_manager_hooks.h"
#include "velm_chat/services/media/video_message_service.h"
#include "velm_chat/services/media/voice_message_service.h"

namespace velm::chat {

namespace {

// Fills in the members the caller left empty and keeps those it set, so a test can replace a
// single one. refreshOpenChat and retryQueue get no default here and may stay empty, which is why
// their users in this code test them before each call.
MessageServiceDeps withDefaults(MessageServiceDeps deps) {
    if (!deps.currentUserId) deps.currentUserId = [] { return ChatLibraryState::currentUserId(); };
    if (!deps.storedUserId) deps.storedUserId = []() -> QCoro::Task<std::optional<QString>> { return AccountStore::storedOwner(); };
    if (!deps.chatLibraryInitialized) deps.chatLibraryInitialized = [] { return ChatLibraryState::isInitialized(); };
    if (!deps.encryption) {
        // The default is a factory rather than an instance: each call builds a new service on a
        // new backend, so two operations do not share one object.
        deps.encryption = [] {
            return std::make_shared<EncryptionService>(
                std::make_shared<SupabaseEncryptionBackend>(SupabaseEncryptionBackend::throughQueryService()));
        };
    }
    if (!deps.mediaCrypto) {
        deps.mediaCrypto = [] {
            return std::make_shared<MediaFileCrypto>(
                std::make_shared<SupabaseEncryptionBackend>(SupabaseEncryptionBackend::throughQueryService()));
        };
    }
    if (!deps.channels) deps.channels = backendMessageChannels();
    if (!deps.hasTransport) deps.hasTransport = [] { return NetworkHealth::hasTransport(); };
    if (!deps.inForeground) deps.inForeground = [] { return true; };
    if (!deps.activeCallId) deps.activeCallId = [] { return std::optional<QString>(); };
    return deps;
}

// Shortens an id for log lines: "a1b2c3d4-e5f6" becomes "a1b2c3d4", an id under 8 characters stays
// whole, and a missing or null one becomes "-". A value that is not a string is written as compact
// JSON first, so a malformed signal can still be logged.
QString shortId(const QJsonValue& id) {
    if (id.isUndefined() || id.isNull()) return QStringLiteral("-");
    const QString text = id.isString() ? id.toString() : QString::fromUtf8(core::compactJson(id));
    return text.size() >= 8 ? text.left(8) : text;
}

// Leaves a channel that is no longer ours; its failure does not matter any more.
QCoro::Task<> leaveQuietly(std::shared_ptr<MessageChannel> channel) {
    try {
        // The coroutine holds its own shared_ptr, so the channel lives until the unsubscribe ends
        // even though the service has already let go of it.
        co_await channel->unsubscribe();
    } catch (...) {
    }
}

// Takes the sync itself rather than the service, and reads no service member, so the service may
// go away while the sync runs; the sync object must outlive the run. Nobody awaits this task, so
// both a false answer and an exception end here as log lines.
QCoro::Task<> runInitialSync(MessageSync* sync) {
    try {
        const bool ok = co_await sync->requestSync();
        if (ok) {
            Logger::info(QStringLiteral("✅ Initial backfill sync completed"));
        } else {
            Logger::info(QStringLiteral("⚠️ Initial backfill sync returned false (will retry on next periodic tick)"));
        }
    } catch (...) {
        Logger::warning(QStringLiteral("⚠️ Initial backfill sync failed: ") + core::currentExceptionText());
    }
}

// Leaves both channels one after the other. Each has its own try block, so a failure on the
// messages channel does not keep the receipts channel subscribed. Either may be null. No service
// member is used, so the task can finish after the service is gone.
QCoro::Task<> leaveForSuspend(std::shared_ptr<MessageChannel> messages, std::shared_ptr<MessageChannel> receipts) {
    if (messages) {
        try {
            co_await messages->unsubscribe();
        } catch (...) {
            Logger::warning(QStringLiteral("LIFECYCLE_SUSPEND: unsubscribe error (non-fatal): ") +
                            core::currentExceptionText());
        }
    }
    if (receipts) {
        try {
            co_await receipts->unsubscribe();
        } catch (...) {
            Logger::warning(QStringLiteral("LIFECYCLE_SUSPEND: receipts unsubscribe: ") + core::currentExceptionText());
        }
    }
    Logger::info(QStringLiteral("⏸️ LIFECYCLE_SUSPEND: realtime + timers down"));
}

}  // namespace

void startLeavingChannel(std::shared_ptr<MessageChannel> channel) {
    if (channel) core::start(leaveQuietly(std::move(channel)), QStringLiteral("leave channel"));
}

// Builds the status helpers in dependency order: the status manager is given references to the
// store and the delivery service, so both must exist first. The members are declared in that same
// order, so the manager is also destroyed before the two it refers to.
MessageService::MessageService(DatabaseService& databaseService, MessageServiceDeps deps)
    : databaseService_(databaseService), deps_(withDefaults(std::move(deps))) {
    // The source captures a copy of the function, not this service, so the helpers can ask for the
    // user without reaching back into the service.
    auto currentUser = deps_.currentUserId;
    SignedInUserSource signedIn = [currentUser] { return currentUser(); };
    deliveryService_ = std::make_unique<DeliveryAcknowledgmentService>(signedIn);
    statusStore_ = std::make_unique<ChatDatabaseStatusStore>(databaseService_);
    statusManager_ = std::make_unique<MessageStatusManager>(*statusStore_, *deliveryService_, deps_.retryQueue, signedIn);
    // The queue receives plain pointers to objects this service owns; the destructor takes them
    // back.
    if (deps_.retryQueue) deps_.retryQueue->setSharedServices(deliveryService_.get(), statusManager_.get());
    // The upload manager of this context inserts the server rows of this service's media sends.
    installUploadManagerHooks(databaseService_, deps_.encryption, deps_.chatLibraryInitialized);
}

MessageService::~MessageService() {
    *alive_ = false;
    if (!isDisposed_) dispose();
    // Done even when dispose ran earlier, because dispose leaves the helpers in place and only
    // destruction invalidates the pointers the queue holds.
    if (deps_.retryQueue) deps_.retryQueue->setSharedServices(nullptr, nullptr);
}

// Asks the source anew at each call, so the answer can change across a wait. The default source
// throws before the chat library has started, and that exception passes through to the caller.
std::optional<QString> MessageService::currentUserId() const { return deps_.currentUserId(); }

bool MessageService::hasTransport() const { return deps_.hasTransport(); }

// Brings the service up in a fixed order: listeners first, then recovery of earlier messages, then
// the channel, the timers and the backfill sync. The waits in between can last long enough for the
// service to be destroyed, disposed, started again or for the user to change, and each of these is
// tested before the channel is built.
QCoro::Task<> MessageService::initialize() {
    // A local copy of the flag stays readable after the service is destroyed; reading alive_
    // through the service would not. It reports destruction only, so a mere dispose is caught by
    // the isDisposed_ test further down.
    auto alive = alive_;
    const auto userId = currentUserId();
    if (!userId) {
        Logger::warning(QStringLiteral("❌ Cannot initialize: No current user"));
        co_return;
    }
    // A disposed service belonged to an account that signed out: started again it would
    // subscribe for whoever is signed in now, next to that account's own service.
    if (isDisposed_) {
        Logger::warning(QStringLiteral("❌ Cannot initialize: the service was disposed"));
        co_return;
    }
    Logger::info(QStringLiteral("🚀 Initializing message service for ") + *userId);
    // A device that was waiting for the account key syncs as soon as it holds it: the rows
    // it could not read are read again from the cursor the block held.
    if (!unblockListener_) {
        // Registered once and kept across repeated starts; a nonzero id means listening. Disposal
        // removes it.
        std::weak_ptr<bool> listening = alive_;
        unblockListener_ = SyncPreventionManager::addUnblockListener([this, listening](const QString& user) {
            // Signals for another account are ignored, so a lifted block starts a sync only for
            // the user signed in now.
            if (!listening.lock() || isDisposed_ || currentUserId() != user) return;
            core::start(requestSync(), QStringLiteral("sync once the keys are here"));
        });
    }
    if (peerRekey_.resetWindows) peerRekey_.resetWindows();
    setupBgWritePort();

    QString prefix = QStringLiteral("MessageService.initialize: old channel unsubscribe: ");
    // Leaves messagesChannel_ empty, which gives the later test its meaning. If two starts
    // overlap, the first to get through recovery builds the channel, and the second then finds it
    // set and returns without building another.
    co_await detachMessagesChannelAndWait(prefix);
    if (!*alive) co_return;
    // The folders of voice notes and images sent from here, before anything is sent or recovered.
    co_await VoiceMessageService::instance().initialize();
    if (!*alive) co_return;
    co_await ImageMessageService::initialize();
    if (!*alive) co_return;

    co_await recoverPendingMessages();
    if (!*alive) co_return;
    Logger::info(QStringLiteral("✅ MessageService: Pending message recovery complete"));
    co_await purgeContentUnavailable();
    if (!*alive) co_return;

    // A dispose or a second initialize while this one waited owns the channel now.
    if (isDisposed_ || messagesChannel_) co_return;
    // The channel is the started user's; another one who signed in meanwhile gets their own.
    if (currentUserId() != userId) co_return;  // current-session: compared with the started user
    buildMessagesChannel(*userId, ChannelKind::firstJoin);
    Logger::info(QStringLiteral("✅ Real-time channel active for user: ") + *userId);
    if (peerRekey_.catchUp) peerRekey_.catchUp(*userId);

    startTimersAndInbox();

    Logger::info(QStringLiteral("🔄 Kicking off initial backfill sync (fire-and-forget)..."));
    startInitialSync();
    if (afterStart_) afterStart_();
}

// The sync is attached from outside and may be missing; the start then goes on without a backfill.
void MessageService::startInitialSync() {
    if (!sync_) {
        Logger::info(QStringLiteral("⚠️ Initial backfill sync skipped: no sync coordinator"));
        return;
    }
    core::start(runInitialSync(sync_), QStringLiteral("initial backfill sync"));
}

// The port object is created on the first start and reused by later ones, while setup runs each
// time.
void MessageService::setupBgWritePort() {
    if (!bgWritePort_) {
        std::weak_ptr<bool> alive = alive_;
        bgWritePort_ = std::make_unique<BgWritePort>([this, alive](const QJsonObject& signal) {
            if (alive.lock()) handleBgInserted(signal);
        });
    }
    bgWritePort_->setup();
}

// Reacts to a message that background code stored: it announces the table change, then refreshes
// the chat if it is the one on screen. A signal without a non-empty string convId is dropped;
// msgId serves the log alone. The two steps are guarded separately, so a failed notification still
// lets the open chat refresh.
void MessageService::handleBgInserted(const QJsonObject& signal) {
    const QJsonValue convValue = signal.value(QStringLiteral("convId"));
    if (!convValue.isString() || convValue.toString().isEmpty()) return;
    const QString convId = convValue.toString();
    Logger::info(QStringLiteral("BG_WRITE_PORT: received inserted convId=") + convId + QStringLiteral(" msgId=") +
                 shortId(signal.value(QStringLiteral("msgId"))));
    try {
        ChatSession::requireDb().notifyTablesChanged();
    } catch (...) {
        Logger::warning(QStringLiteral("BG_WRITE_PORT: notifyTablesChanged failed: ") + core::currentExceptionText());
    }
    try {
        if (ActiveChatManager::instance().currentChatId() == convId && deps_.refreshOpenChat) {
            Logger::info(QStringLiteral("BG_WRITE_PORT: refreshing active chat ") + convId);
            deps_.refreshOpenChat(convId);
        }
    } catch (...) {
        Logger::warning(QStringLiteral("BG_WRITE_PORT: active chat refresh skipped: ") + core::currentExceptionText());
    }
}

// Lets go of the messages channel without waiting for the unsubscribe. The member is emptied
// before the leave starts, so code that runs meanwhile does not take the old channel for the
// current one. The turn moves on even when there was no channel, which tells a waiting reconnect
// that the situation changed.
void MessageService::detachMessagesChannel() {
    ++channelTurn_;
    auto old = std::move(messagesChannel_);
    messagesChannel_.reset();
    channelJoinStartedAt_.reset();
    startLeavingChannel(std::move(old));
}

// The receipts inbox has no part in channelTurn_, which counts changes of the messages channel
// only.
void MessageService::detachReceiptsChannel() {
    auto old = std::move(receiptsChannel_);
    receiptsChannel_.reset();
    receiptsChannelCreatedAt_.reset();
    startLeavingChannel(std::move(old));
}

// The waiting form, for callers that build a new channel next and want the old one left first. The
// members are updated before the wait, and after it only the coroutine's own values are used, so
// the service may be destroyed meanwhile. A failed unsubscribe is not passed on; an empty prefix
// also keeps it out of the log.
QCoro::Task<> MessageService::detachMessagesChannelAndWait(QString warningPrefix) {
    ++channelTurn_;
    auto old = std::move(messagesChannel_);
    messagesChannel_.reset();
    channelJoinStartedAt_.reset();
    if (!old) co_return;
    try {
        co_await old->unsubscribe();
    } catch (...) {
        if (!warningPrefix.isEmpty()) Logger::warning(warningPrefix + core::currentExceptionText());
    }
}

void MessageService::dispose() {
    // The exchange sets the id to 0 as it is handed over, so a second dispose does not remove the
    // same listener again.
    if (unblockListener_) SyncPreventionManager::removeUnblockListener(std::exchange(unblockListener_, 0));
    suspendTimer_.cancel();
    // Set before the channels are detached, so whatever runs during the rest of the teardown
    // already sees a disposed service.
    isDisposed_ = true;
    reconnectRetryTimer_.cancel();
    notJoinedSince_.reset();
    detachMessagesChannel();
    detachReceiptsChannel();
    heartbeatTimer_.cancel();
    reconciliationTimer_.cancel();
    periodicSyncTimer_.cancel();
    if (inbound_) inbound_->clearProcessingMessages();
    // The device id is cached for one user and must not be carried past that user's session.
    cachedDeviceIdUserId_.reset();
    cachedDeviceId_.reset();
    if (bgWritePort_) bgWritePort_->teardown();
    statusManager_->dispose();
    if (onDispose_) onDispose_();
    Logger::info(QStringLiteral("🧹 Message service disposed"));
}

// Only arms the timer and returns; nothing is torn down yet. A repeated call restarts the wait:
// with calls at 0 ms and 3000 ms, the teardown comes at 8000 ms, not at 5000 ms.
QCoro::Task<> MessageService::suspendForBackground() {
    suspendTimer_.cancel();
    std::weak_ptr<bool> alive = alive_;
    suspendTimer_ = core::clock().singleShot(kSuspendGraceMs, [this, alive] {
        if (alive.lock()) suspendGraceExpired();
    });
    Logger::info(QStringLiteral("⏸️ LIFECYCLE_SUSPEND: scheduled in 5s (cancels if app resumes within grace window)"));
    co_return;
}

// Takes the timers and both channels down but keeps the service usable, unlike dispose.
// isSuspended_ records that the teardown really happened, and resumeFromBackground rebuilds only
// when it is set.
void MessageService::suspendGraceExpired() {
    Logger::info(QStringLiteral("⏸️ LIFECYCLE_SUSPEND: grace expired — tearing down realtime channel + timers"));
    isSuspended_ = true;
    heartbeatTimer_.cancel();
    reconciliationTimer_.cancel();
    periodicSyncTimer_.cancel();
    reconnectRetryTimer_.cancel();
    notJoinedSince_.reset();
    // Both channels are moved out first, so the members are already empty while the leave task
    // runs.
    auto messages = std::move(messagesChannel_);
    messagesChannel_.reset();
    channelJoinStartedAt_.reset();
    auto receipts = std::move(receiptsChannel_);
    receiptsChannel_.reset();
    receiptsChannelCreatedAt_.reset();
    core::start(leaveForSuspend(std::move(messages), std::move(receipts)), QStringLiteral("lifecycle suspend"));
}

// Undoes a suspend according to how far it got. Back after 3 seconds, the timer is cancelled and
// the channel and timers, never taken down, stay as they are. Back after 10 seconds, the teardown
// ran at 5 seconds, so they are rebuilt. Pending message recovery is not repeated here.
QCoro::Task<> MessageService::resumeFromBackground() {
    auto alive = alive_;
    suspendTimer_.cancel();
    if (!isSuspended_) {
        Logger::info(QStringLiteral("▶️ LIFECYCLE_RESUME: nothing to resume — suspend was cancelled inside grace window"));
        co_return;
    }
    Logger::info(QStringLiteral("▶️ LIFECYCLE_RESUME: rebuilding realtime channel + restarting timers"));
    isSuspended_ = false;
    const auto userId = currentUserId();
    if (!userId) {
        Logger::warning(QStringLiteral("▶️ LIFECYCLE_RESUME: no current user — skipping"));
        co_return;
    }
    co_await detachMessagesChannelAndWait(QString());
    // During the wait the service may have been destroyed, disposed, suspended again or given a
    // channel by another start. The alive flag has to be tested first, because the other
    // conditions read members.
    if (!*alive || isDisposed_ || isSuspended_ || messagesChannel_) co_return;
    buildMessagesChannel(*userId, ChannelKind::resume);
    startTimersAndInbox();
    Logger::info(QStringLiteral("▶️ LIFECYCLE_RESUME: complete"));
    if (afterStart_) afterStart_();
}

// The three timers, and a fresh count of inbox refusals with the inbox opened again.
void MessageService::startTimersAndInbox() {
    startSubscriptionHeartbeat();
    startStatusReconciliation();
    startPeriodicSync();
    receiptsJoinRejections_ = 0;
    receiptsInboxDisabled_ = false;
    ensureReceiptsInbox();
}

// Keeps the set of messages in processing from growing without bound. The limit itself is allowed:
// 100 entries stay, while 101 clear the whole set, not just the excess.
void MessageService::cleanupProcessedCache() {
    if (!inbound_) return;
    const std::size_t count = inbound_->processingMessageCount();
    if (count > static_cast<std::size_t>(kProcessingCacheLimit)) {
        Logger::warning(QStringLiteral("⚠️ _processingMessageIds unexpectedly large (") + QString::number(count) +
                        QStringLiteral("), clearing"));
        inbound_->clearProcessingMessages();
    }
}

QCoro::Task<> MessageService::processStatusRetryQueueImmediately() {
    try {
        // A missing queue is raised as an error so that it takes the same logged path as a failed
        // run; neither reaches the caller.
        if (!deps_.retryQueue) throw std::runtime_error("status retry queue not available");
        co_await deps_.retryQueue->processQueueOnNetworkReconnect();
        Logger::info(QStringLiteral("✅ Status retry queue processed on network reconnect"));
    } catch (...) {
        Logger::error(QStringLiteral("❌ Failed to process status retry queue on reconnect: ") +
                      core::currentExceptionText());
    }
}

void MessageService::debugStatus() {
    std::optional<QString> user;
    // The lookup can throw before the chat library has started. The dump goes on and prints
    // "None", which therefore means either no user or no answer yet.
    try {
        user = currentUserId();
    } catch (...) {
    }
    Logger::info(QStringLiteral("🔍 Message Service Debug:"));
    Logger::info(QStringLiteral("  User: ") + user.value_or(QStringLiteral("None")));
    Logger::info(QStringLiteral("  Channel: ") + (messagesChannel_ ? QStringLiteral("Active") : QStringLiteral("Inactive")));
    const std::size_t processing = inbound_ ? inbound_->processingMessageCount() : 0;
    Logger::info(QStringLiteral("  Processing messages: ") + QString::number(processing));
}

QCoro::Task<> MessageService::updateMessageStatusDirect(QString messageId, QString status) {
    // Nothing is caught here, so an error from the status manager reaches whoever awaits this
    // call.
    co_await statusManager_->updateMessageStatus(std::move(messageId), std::move(status),
                                                 StatusUpdateSource::reconciliation, true);
}

QCoro::Task<bool> MessageService::markConversationAsRead(QString conversationId) {
    const bool ok = co_await statusManager_->markConversationAsRead(std::move(conversationId));
    co_return ok;
}

void MessageService::invalidateOwnJoinedAtCache(const QString& conversationId) {
    // The ingest keeps the cache its period filter reads.
    if (inbound_) inbound_->invalidateOwnJoinedAtCache(conversationId);
}

}  // namespace velm::chat
