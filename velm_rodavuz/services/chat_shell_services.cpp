/*
 * Carries out the app's start, sign-in, foreground and sign-out steps by calling the chat
 * library's services, the provider scope and the app's own avatar and notification services. It
 * keeps little itself, chiefly the status retry queue, the social notifications and the platform
 * side of calls. Awaited steps pass their failures to the caller, while file sweeps and the first
 * retry pass are started and left to run. The message service made at sign-in is handed back in
 * later for the retry setup and the resync. Work that can outlive this object checks a shared flag
 * or holds its own shared pointers.
 */
#include "velm_rodavuz/services/chat_shell_services.h"

#include "velm_chat/services/media/audio_document_playback_manager.h"
#include "velm_chat/services/session/owed_device_revoke.h"
#include "velm_chat/services/media/voice_message_manager.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/provider_scope.h"
#include "core/providers.h"
#include "core/worker.h"
#include "velm_rodavuz/screens/auth/signed_out_device.h"
#include "platform/app_folders.h"
#include "platform/preferences.h"
#include "velm_chat/services/transfer/transfer_callbacks.h"
#include "velm_chat/services/transfer/transfer_facility.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/providers/call_providers.h"
#include "velm_chat/providers/database_provider.h"
#include "velm_chat/providers/account_call_backend.h"
#include "velm_chat/services/call/call_adoption.h"
#include "velm_chat/services/call/call_platform_side.h"
#include "velm_chat/services/call/call_service.h"
#include "velm_chat/services/call/call_signaling_service.h"
#include "velm_chat/services/call/default_peer_connection.h"
#include "velm_chat/providers/message_service_provider.h"
#include "velm_chat/providers/messaging_providers.h"
#include "velm_chat/services/messaging/messaging_facade.h"
#include "velm_chat/providers/paginated_messages_provider.h"
#include "velm_chat/providers/status_retry_queue_provider.h"
#include "velm_chat/services/data/badge_service.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/friendship/block_service.h"
#include "velm_chat/services/friendship/friendship_service.h"
#include "velm_chat/services/friendship/notification_service.h"
#include "velm_chat/services/friendship/report_service.h"
#include "velm_chat/services/transfer/background_download_manager.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_chat/services/chats/message_retention_service.h"
#include "velm_chat/services/messaging/message_retry_service.h"
#include "velm_chat/services/messaging/message_service.h"
#include "velm_chat/services/data/session_maintenance.h"
#include "velm_chat/services/status/status_retry_queue_service.h"
#include "velm_chat/services/media/sticker_service.h"
#include "supabase/supabase_client.h"
#include "velm_chat/velm_chat.h"
#include "velm_rodavuz/services/avatar_sync_service.h"
#include "velm_rodavuz/widgets/avatar_cache.h"
#include "velm_chat/velm_messaging_service.h"
#include "velm_rodavuz/services/chat_user_message_service.h"
#include "velm_rodavuz/services/saved_media_location.h"
#include "velm_chat/services/friendship/push_token_registration.h"
#include "velm_rodavuz/services/social_notifications.h"
#include "velm_rodavuz/utils/logger.h"

#include <stdexcept>

namespace velm::app {

namespace {

QCoro::Task<> seedStickers() { co_await chat::StickerService::instance().seedBundledPacks(); }

// The process's one messaging façade, over the backend address the entry point stored;
// its start also starts the chat library, once.
QCoro::Task<> startMessagingFacade() {
    // A later call finds the stored façade and returns. It is stored only after initialize() has
    // finished, so a start that throws leaves none and the next call tries again.
    if (chat::globalMessagingService()) co_return;
    const platform::Preferences& prefs = platform::Preferences::instance();
    const QString url = prefs.getString(QStringLiteral("supabase_url")).value_or(QString());
    const QString anonKey = prefs.getString(QStringLiteral("supabase_anon_key")).value_or(QString());
    auto facade = std::make_shared<chat::VelmMessagingService>(&supabase::SupabaseClient::instance(), anonKey, url);
    co_await facade->initialize();
    chat::setGlobalMessagingServiceForProviders(facade);
}

// Files an earlier run left behind, removed on a worker while the start goes on.
QCoro::Task<> sweepOnWorker(void (*sweep)()) {
    auto sweeping = core::runOnWorker([sweep] {
        sweep();
        return true;
    });
    co_await std::move(sweeping);
}

void markTablesChanged() {
    // The local pointer keeps the session alive through the notification. Without a current
    // session there is no database to announce a change for.
    const std::shared_ptr<chat::ChatSession> session = chat::ChatSession::current();
    if (session) session->db().notifyTablesChanged();
}

}  // namespace

ChatShellServices::ChatShellServices(core::ProviderScope& scope) : scope_(scope) {
    // Avatar views look their files up while the first frames are drawn.
    AvatarCache::shared().primeCacheDirFromPreferences();
}

// The flag goes down before anything is released, so an initializeCallService still waiting for
// its engine sees it on waking and leaves the members alone.
ChatShellServices::~ChatShellServices() {
    *alive_ = false;
    socialNotifications_.reset();
    // The queue is shared with the provider scope, so dropping the pointer here need not end it;
    // it is disposed explicitly.
    if (statusRetryQueue_) statusRetryQueue_->dispose();
}

QCoro::Task<> ChatShellServices::settleOwedDeviceRevokes() {
    for (const QString& userId : signed_out_device::accountsOwingRevoke()) {
        const std::optional<QString> deviceId = signed_out_device::unrevoked(userId);
        if (!deviceId) continue;
        const chat::owed_device_revoke::Outcome outcome = co_await chat::owed_device_revoke::settle(userId, *deviceId);
        // Only a revoke that went through is forgotten. After any other outcome the record stays,
        // and the next call tries it again.
        if (outcome == chat::owed_device_revoke::Outcome::revoked) signed_out_device::forgetUnrevoked(userId);
    }
    // The list is asked for again rather than reused, so accounts settled in the loop can drop out
    // of it: with A and B owing and only A revoked, B alone is kept.
    co_await chat::owed_device_revoke::discardAllBut(signed_out_device::accountsOwingRevoke());
}

QCoro::Task<> ChatShellServices::registerTransferCallbacks() {
    // The facility's one set of callbacks, for uploads and downloads of the group "default"
    // (registering again replaces the chat library's own registration with the same).
    chat::background_callbacks::registerCallbacks();
    Logger::info(QStringLiteral("TRANSFER: background transfer callbacks registered"));
    co_return;
}

QCoro::Task<> ChatShellServices::initializeMediaPaths() {
    AvatarCache::shared().initialize();
    // Awaited, so whoever waits for this step has the media paths set up. The two sweeps below are
    // only started, and the step ends without waiting for them.
    co_await chat::MediaPathResolver::initialize();
    // What earlier versions left in the system's temporary folder, readable by every user.
    core::start(sweepOnWorker(&platform::removeOwnFilesInLegacyTemporary),
                QStringLiteral("sweep of the shared temporary folder"));
    // The partial copies a program stopped during a save left in the downloads folder.
    core::start(sweepOnWorker(&SavedMediaLocation::removeCopiesLeftUnfinished),
                QStringLiteral("sweep of unfinished saved copies"));
}

QCoro::Task<> ChatShellServices::initializeMessagingFacade() {
    co_await startMessagingFacade();
}

void ChatShellServices::armDeviceHeartbeat() {
    // Without a façade there is nothing to arm, so initializeMessagingFacade has to finish before
    // this call has an effect.
    if (const std::shared_ptr<chat::MessagingFacade> facade = chat::globalMessagingService()) facade->armDeviceHeartbeat();
}

QCoro::Task<> ChatShellServices::runSessionMaintenance() {
    const std::shared_ptr<chat::ChatSession> session = chat::ChatSession::current();
    if (!session) co_return;
    chat::SessionMaintenance::SeedCallback seed = [] { return seedStickers(); };
    // The session pointer in this frame keeps the session alive for the whole run, even if another
    // one becomes current meanwhile.
    co_await chat::SessionMaintenance::run(session, std::move(seed));
}

std::shared_ptr<UserMessageService> ChatShellServices::createMessageService() {
    // A new instance for every sign-in: whoever watched the old one gets the new one, and
    // the old one is the root state's to dispose.
    scope_.invalidate(chat::messageServiceProvider);
    std::shared_ptr<chat::MessageService> service = scope_.read(chat::messageServiceProvider);
    // initializeMessageRetry later looks for exactly this wrapper type to get the chat service
    // back out of it.
    return std::make_shared<ChatUserMessageService>(std::move(service));
}

void ChatShellServices::startStatusRetryQueue() {
    if (!statusRetryQueue_) statusRetryQueue_ = scope_.read(chat::statusRetryQueueServiceProvider);
}

QCoro::Task<> ChatShellServices::processStatusRetryQueueOnForeground() {
    // The local copy keeps the queue alive through the await even if this object is destroyed.
    // Before startStatusRetryQueue there is no queue, and the pass is skipped.
    std::shared_ptr<chat::StatusRetryQueueService> queue = statusRetryQueue_;
    if (!queue) co_return;
    co_await queue->processQueueOnAppForeground();
}

void ChatShellServices::disposeStatusRetryQueue() {
    if (statusRetryQueue_) statusRetryQueue_->dispose();
}

QCoro::Task<> ChatShellServices::ensureNoteToSelfChat(QString userId) {
    // There is no await here: the work is done by the time the call returns its task, and an
    // exception is kept in the task until it is awaited.
    chat::DatabaseService::instance().ensureNoteToSelfChat(userId);
    co_return;
}

void ChatShellServices::initializeMessageRetry(std::shared_ptr<UserMessageService> messages) {
    // Only the wrapper from createMessageService carries a chat service to retry with. A null
    // pointer or another kind of UserMessageService makes the cast null, and no retry is set up.
    const auto* chatMessages = dynamic_cast<const ChatUserMessageService*>(messages.get());
    if (!chatMessages) return;
    chat::MessageRetryService& retry = chat::MessageRetryService::instance();
    // The service is handed over before the first pass starts, since that pass runs on the same
    // singleton.
    retry.initialize(chatMessages->shared());
    // A pass now, and one once a row saved just before the last quit counts as stuck.
    core::start(retry.processFailedMessagesOnReconnect(), QStringLiteral("message retry at start"));
    // The delay is one second longer than the stuck time, so a row saved just before the quit is
    // past the limit by then, not right on it: with a limit of 60000 ms the pass would start after
    // 61000 ms. The callback captures nothing, so it depends neither on this object nor on the
    // message service passed in.
    retryAfterStuck_ = core::clock().singleShot(chat::MessageRetryService::kStuckAfterMs + 1000, [] {
        core::start(chat::MessageRetryService::instance().processFailedMessagesOnReconnect(),
                    QStringLiteral("message retry after the stuck time"));
    });
}

QCoro::Task<> ChatShellServices::processFailedMessagesOnReconnect() {
    co_await chat::MessageRetryService::instance().processFailedMessagesOnReconnect();
}

QCoro::Task<> ChatShellServices::resyncPendingConversations(int count, std::shared_ptr<UserMessageService> messages) {
    // The ids are only counted: one global catch-up sync fills every gap.
    Logger::info(QStringLiteral("STARTUP_RESYNC: ") + QString::number(count) +
                 QStringLiteral(" conversation(s) flagged — delegating to global syncMessages()"));
    // One request whatever the count: 3 or 30 flagged conversations lead to the same single sync.
    // The service must not be null. The parameter lives in the coroutine frame and keeps it alive
    // until the sync ends; a failure goes to the caller before the completion line is logged.
    co_await messages->requestSync();
    Logger::info(QStringLiteral("STARTUP_RESYNC: Global sync complete — gaps filled via authoritative cursor"));
}

QCoro::Task<> ChatShellServices::ensureBlockCache(bool forceRefresh) {
    // The instance lives only for this call, but it sits in the coroutine frame and so outlasts
    // the await. The sign-out reset goes through a static function, so it needs no instance to
    // work on.
    chat::BlockService blocks;
    co_await blocks.ensureCacheLoaded(forceRefresh);
}

void ChatShellServices::resetBlockCache() { chat::BlockService::resetCacheForSignOut(); }

QCoro::Task<> ChatShellServices::loadSupportUserId() { co_await chat::ReportService::loadSupportUserId(); }

QCoro::Task<> ChatShellServices::hydrateFriendships() {
    chat::FriendshipService friendships;
    co_await friendships.hydrateFromLocal();
}

QCoro::Task<> ChatShellServices::ensureFriendshipCache(bool forceRefresh) {
    chat::FriendshipService friendships;
    co_await friendships.ensureCacheLoaded(forceRefresh);
}

QCoro::Task<> ChatShellServices::subscribeFriendships() {
    chat::FriendshipService friendships;
    co_await friendships.subscribeRealtime();
}

void ChatShellServices::resetFriendshipCache() { chat::FriendshipService::resetCacheForSignOut(); }

QCoro::Task<> ChatShellServices::resumeDeferredAutoDownloads() {
    co_await chat::BackgroundDownloadManager::instance().resumeDeferredAutoDownloads();
}

QCoro::Task<> ChatShellServices::recoverStaleDownloadRows() {
    co_await chat::BackgroundDownloadManager::instance().recoverStaleDownloadRows();
}

QCoro::Task<> ChatShellServices::initNotifications() {
    chat::NotificationService& notifications = chat::NotificationService::instance();
    notifications.initNotifications();
    // Created once and kept until dropNotifications or the destructor, so a second call does not
    // add a second handler. It has to exist before the pending taps are checked, or a social tap
    // would find no one to receive it.
    if (!socialNotifications_) socialNotifications_ = std::make_unique<SocialNotifications>();
    chat::BadgeService::instance().followUnreadTotal();
    // Taps that came before the handlers were there; the message tap is routed 500 ms
    // later, without holding up the rest of the start.
    notifications.checkPendingSocialNavigation();
    core::start(notifications.checkPendingNavigation(), QStringLiteral("pending notification navigation"));
    co_return;
}

QCoro::Task<> ChatShellServices::clearNotificationToken() {
    // On this desktop the token request fails first: the failure is logged, nothing removed.
    return chat::push_token_registration::clearToken();
}

void ChatShellServices::dropNotifications() {
    // The reverse of initNotifications: the social handler, made after the notification service
    // was set up, goes before that service is dropped.
    socialNotifications_.reset();
    chat::NotificationService::drop();
}

QCoro::Task<> ChatShellServices::triggerNotificationRefresh() {
    // Callers can await this step like the others, but it does no more than log.
    Logger::info(QStringLiteral("REFRESH: Not on Android platform, skipping notification refresh"));
    co_return;
}

void ChatShellServices::postSocialEvent(QJsonObject data) { chat::NotificationService::instance().postSocialEvent(data); }

QCoro::Task<> ChatShellServices::clearNotificationsForConversation(QString chatId) {
    chat::NotificationService::instance().clearNotificationsForConversation(chatId);
    co_return;
}

// The avatar service is given a pointer to the scope, not a copy, so the scope has to stay alive
// for as long as the service uses it.
void ChatShellServices::initializeAvatarSync() { AvatarSyncService::instance().initialize(&scope_); }

QCoro::Task<> ChatShellServices::avatarCursorSync() { return AvatarSyncService::instance().cursorSync(); }

QCoro::Task<> ChatShellServices::subscribeProfileChanges() {
    return AvatarSyncService::instance().subscribeProfileChanges();
}

QCoro::Task<> ChatShellServices::clearAvatarCache() {
    // Nothing of the old account's contacts is followed or kept for the next.
    co_await AvatarSyncService::instance().unsubscribeProfileChanges();
    // Cleared only after the unsubscribe has finished. In the other order, a profile change
    // arriving in between could bring an avatar of the old account back into the cache.
    AvatarCache::shared().clearCache();
}

QCoro::Task<> ChatShellServices::stopPlayback() {
    // Voice messages and audio documents have separate managers, so both have to be told. The
    // second is asked once the first has stopped.
    co_await chat::VoiceMessageManager::instance().stop();
    co_await chat::AudioDocumentPlaybackManager::instance().stop();
}

void ChatShellServices::scheduleGroupKeyCatchup(QString userId) {
    // Before the chat library is initialized the request is dropped, not queued, so the library's
    // start has to come first.
    if (!chat::VelmChat::isInitialized()) return;
    chat::EncryptionService::scheduleGroupEncryptionCatchupAfterLogin(std::move(userId));
}

QCoro::Task<> ChatShellServices::initializeCallService() {
    // The holder is given a function rather than a finished service, so a service is built only
    // when the holder calls it. The function captures nothing and stays usable if this object goes
    // away during the start.
    auto factory = []() {
        return chat::makeAccountCallService(supabase::SupabaseClient::instance(), chat::defaultCallPeerConnectionFactory());
    };
    // Copied before the await: this object can be destroyed while the engine starts, and alive_
    // would go with it. The test after the await reads this copy first and only then
    // callPlatform_.
    auto alive = alive_;
    chat::CallService* engine = co_await chat::CallServiceHolder::instance().initializeGlobalCallService(factory);
    // Services gone, or a sign-out while the engine started: nothing to follow.
    if (!*alive || !engine || !chat::CallServiceHolder::instance().hasCallService() || callPlatform_) co_return;
    // A call that finds callPlatform_ already set has stopped above, so an engine gets no second
    // platform side. The pointer is stored before start() runs, so an app resume or a pushed call
    // can reach it while it is still starting.
    callPlatform_ = std::make_unique<chat::CallPlatformSide>(*engine, chat::supabaseCallAdoptionBackend());
    core::start(callPlatform_->start(), QStringLiteral("CALL: platform side"));
}

bool ChatShellServices::hasCallService() const { return chat::CallServiceHolder::instance().hasCallService(); }

QCoro::Task<> ChatShellServices::callServiceOnAppResumed() {
    // Before the call service is up, or after it was disposed, a resume has nothing to do and
    // passes quietly.
    if (callPlatform_) co_await callPlatform_->onAppResumed();
}

QCoro::Task<> ChatShellServices::adoptIncomingCallFromPush(QJsonObject data) {
    // Unlike a resume, a pushed call with no platform side is an error, so the caller learns that
    // it was not adopted. The exception arrives when the returned task is awaited, not at the call
    // itself.
    if (!callPlatform_) throw std::logic_error(chat::CallServiceHolder::kNotInitialized);
    co_await callPlatform_->adoption().adoptIncomingCallFromPush(std::move(data));
}

QCoro::Task<> ChatShellServices::disposeCallService() {
    // The platform side was built on the engine, so it goes before the holder disposes of that
    // engine. Clearing the pointer also lets a later initializeCallService build a new one.
    callPlatform_.reset();
    co_await chat::CallServiceHolder::instance().disposeGlobalCallService();
}

QCoro::Task<> ChatShellServices::sweepRetention() { co_await chat::MessageRetentionService::instance().sweepDue(); }

QCoro::Task<> ChatShellServices::syncBadge() { co_await chat::BadgeService::instance().sync(); }

QCoro::Task<> ChatShellServices::clearBadge() { co_await chat::BadgeService::instance().clear(); }

void ChatShellServices::reloadChatStreams() {
    markTablesChanged();
    scope_.invalidate(chat::chatsStreamProvider);
    // definition() stands for the whole family, so the message streams of all chats are
    // invalidated, not those of one. The chat list is a single provider and takes the plain
    // invalidate.
    scope_.invalidateAll(chat::messagesStreamProvider.definition());
}

void ChatShellServices::reloadConversationLists() {
    // Rebuilds the paged message lists of all chats without announcing a table change. To refresh
    // one open chat and keep what it has loaded, refreshOpenChat is the gentler way.
    scope_.invalidateAll(chat::paginatedMessagesProvider.definition());
    scope_.invalidate(chat::chatsStreamProvider);
}

QCoro::Task<> ChatShellServices::refreshGroupHeader(QString chatId) {
    const std::optional<chat::Chat> row = chat::DatabaseService::instance().getChatById(chatId);
    // An unknown chat or one that is not a group is left alone; for a group only the provider of
    // this chatId is invalidated.
    if (row && row->type == QStringLiteral("group")) scope_.invalidate(chat::chatProvider(chatId));
    co_return;
}

QCoro::Task<> ChatShellServices::refreshOpenChat(QString chatId) {
    // Comes before the test for an open list, so other watchers of the database hear of the change
    // even when this chat is not open.
    markTablesChanged();
    // Only a list that is open: none is built just to be refreshed.
    const auto member = chat::paginatedMessagesProvider(chatId);
    if (!scope_.contains(member)) co_return;
    // The shared pointer keeps the list alive until the refresh ends, even if the chat is closed
    // and the scope lets go of it meanwhile.
    std::shared_ptr<chat::PaginatedMessagesNotifier> messages = scope_.read(member);
    co_await messages->refreshPreservingLoadedWindow();
}

}  // namespace velm::app
