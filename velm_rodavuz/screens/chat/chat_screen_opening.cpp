#include "velm_rodavuz/screens/chat/chat_screen_opening.h"

#include "core/async.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/providers/paginated_messages_provider.h"
#include "velm_chat/services/data/active_chat_manager.h"
#include "velm_chat/utils/group_sender_cache.h"
#include "velm_rodavuz/screens/chat/chat_screen_parts.h"
#include "velm_rodavuz/screens/chat/chat_screen_selection.h"
#include "velm_rodavuz/screens/chat/composer/composer_draft_keeper.h"
#include "velm_rodavuz/screens/chat/composer/group_members_provider.h"
#include "velm_rodavuz/screens/chat/scroll_anchor.h"
#include "velm_rodavuz/utils/draft_service.h"
#include "velm_rodavuz/utils/frame_scheduler.h"
#include "velm_rodavuz/utils/logger.h"
#include "velm_rodavuz/widgets/retention_marks.h"

namespace velm::app {

using namespace chat_screen;

ChatScreenOpening::ChatScreenOpening(ChatScreenState& screen) : s_(screen) {}

ChatScreenOpening::~ChatScreenOpening() = default;

void ChatScreenOpening::close() {
    if (!s_.currentChatId_) return;
    const QString id = *s_.currentChatId_;
    // A view kept off screen (the split view's cache) was read when it was shown.
    const bool shown = (s_.window_.listIsAttached || s_.window_.leftShownJustNow) &&
                       chat::ActiveChatManager::instance().windowActive() && !arrivalsHeldBack();
    if (shown) core::start(markRead(s_.services_, id), QStringLiteral("chat read on exit"));
    draftKeeper.reset();  // saves the draft
    chat::ActiveChatManager::instance().popActive(id);
    Logger::info(QStringLiteral("🔒 Active chat slot released for ") + id);
}

namespace {

// The opening counts as finished however it ends: closed during a wait, failed or done.
struct CompleteWhenLeft {
    std::shared_ptr<core::Completer<void>> done;
    ~CompleteWhenLeft() { done->complete(); }
};

}  // namespace

QCoro::Task<> ChatScreenOpening::initialize(QPointer<ChatScreenState> self) {
    const ScreenScope::Guard guard = self->screen_.guard();
    const CompleteWhenLeft finishing{self->initDone_};
    Logger::info(QStringLiteral("Initializing chat screen..."));
    core::start(reconcileNow(self->services_), QStringLiteral("chat reconciliation"));
    const ChatScreenConfig config = self->config_;
    std::optional<QString> id;
    if (config.isGroup && (config.groupId || config.chatId)) {
        id = config.groupId ? config.groupId : config.chatId;
        Logger::info(QStringLiteral("Using group conversation ID: ") + *id);
    } else if (config.chatId) {
        id = config.chatId;
        Logger::info(QStringLiteral("Using existing chat ID: ") + *id);
    } else if (config.contactId) {
        Logger::info(QStringLiteral("Contact ID provided: ") + *config.contactId);
        if (auto found = self->services_.directChatWith(*config.contactId)) {
            id = found->id;
            Logger::info(QStringLiteral("Found existing chat ID: ") + *id);
        } else {
            Logger::info(QStringLiteral("No existing chat found - will create when first message is sent"));
        }
    }

    std::optional<QString> failure;
    try {
        if (id) {
            self->opening_.setCurrentChatId(*id);
            self->membership_.localChat = self->services_.chatRow(*id);
            self->sending_.updateComposerContext();  // the admin ids of the row
            self->opening_.unreadCountAtOpen =
                self->membership_.localChat ? int(self->membership_.localChat->unreadCount) : 0;
            self->opening_.unreadCountLoaded = true;
            std::optional<QString> anchor;
            if (!config.scrollToMessageId) anchor = scroll_anchor::read(*id);
            if (!config.scrollToMessageId && self->opening_.unreadCountAtOpen < 1 && anchor)
                self->reading_.hideListUntilPlaced();
            if (!config.scrollToMessageId && self->opening_.unreadCountAtOpen < 1 && anchor &&
                self->renderModel().displayIndexOf(*anchor) < 0)
                self->opening_.anchorWarmupActive = true;
            self->opening_.markChatAsRead();
            if (auto session = chat::ChatSession::current()) session->db().notifyTablesChanged();
            std::shared_ptr<chat::PaginatedMessagesNotifier> page = self->page_.value();
            if (page) {
                auto refreshing = page->refreshPreservingLoadedWindow();
                co_await std::move(refreshing);
            }
            if (!alive(self, guard)) co_return;
            Logger::info(
                QStringLiteral("✅ CROSS-ISOLATE FIX: notifyTablesChanged + message re-sync (preserves scroll window)"));

            // Older pages until the remembered reading position is in the window.
            if (!config.scrollToMessageId && self->opening_.unreadCountAtOpen < 1 && anchor && page &&
                self->renderModel().displayIndexOf(*anchor) < 0) {
                Logger::info(
                    QStringLiteral(
                        "BLINK_DEBUG_WARMUP: warmupActive true (anchor not in initial 50, will load more) chat=") +
                    *id);
                self->opening_.anchorWarmupActive = true;
                Q_EMIT self->changed();
                // The window is read around the position, however deep it lies; the anchor's
                // restore places it.
                self->window_.expectPlacement();
                auto reading = page->loadAround(*anchor);
                co_await std::move(reading);
                if (!alive(self, guard)) co_return;
                self->opening_.anchorWarmupActive = false;
                Logger::info(QStringLiteral("BLINK_DEBUG_WARMUP: warmupActive false (warmup loop done) chat=") + *id);
            } else if (self->opening_.anchorWarmupActive) {
                self->opening_.anchorWarmupActive = false;
                Logger::info(QStringLiteral("BLINK_DEBUG_WARMUP: warmupActive false (anchor already in window) chat=") +
                             *id);
            }
            self->opening_.startDownloadRefreshes();
        }
        Logger::info(QStringLiteral("Chat screen initialization complete!"));
    } catch (...) {
        failure = core::currentExceptionText();
    }
    if (failure) Logger::error(QStringLiteral("Error initializing chat screen: ") + *failure);
    finishing.done->complete();
    if (!alive(self, guard)) co_return;
    if (!config.scrollToMessageId) self->opening_.initialScrollPending = true;
    if (self->opening_.anchorWarmupActive) {
        self->opening_.anchorWarmupActive = false;
        Logger::info(QStringLiteral("BLINK_DEBUG_WARMUP: warmupActive false (init finished) chat=") +
                     self->currentChatId_.value_or(QString()));
    }
    self->window_.onWindowChanged();
    if (config.scrollToMessageId) self->jump_.scrollToMessageOnOpen(*config.scrollToMessageId);
    self->aids_.arm();
}

QCoro::Task<> ChatScreenOpening::reconcileNow(ChatScreenServices services) {
    if (!services.reconcileStatuses) co_return;
    Logger::info(QStringLiteral("🚀 IMMEDIATE RECONCILIATION: Triggered on app resume"));
    std::optional<QString> error;
    try {
        auto reconciling = services.reconcileStatuses();
        co_await std::move(reconciling);
    } catch (...) {
        error = core::currentExceptionText();
    }
    if (error) Logger::error(QStringLiteral("❌ IMMEDIATE RECONCILIATION: Failed - ") + *error);
    else Logger::info(QStringLiteral("✅ IMMEDIATE RECONCILIATION: Completed successfully"));
}

QCoro::Task<> ChatScreenOpening::markRead(ChatScreenServices services, QString chatId) {
    std::optional<QString> error;
    try {
        services.markChatReadLocally(chatId);
        auto marking = services.markConversationAsRead(chatId);
        co_await std::move(marking);
    } catch (...) {
        error = core::currentExceptionText();
    }
    if (error) Logger::error(QStringLiteral("❌ Failed to mark chat as read: ") + *error);
    else Logger::info(QStringLiteral("✅ Chat marked as read"));
}

void ChatScreenOpening::setCurrentChatId(const QString& id) {
    if (s_.currentChatId_ == id) return;
    const std::optional<QString> previous = s_.currentChatId_;
    s_.currentChatId_ = id;
    s_.retention_->setChatId(id);
    unreadCountLoaded = false;
    unreadCountAtOpen = 0;
    s_.reading_.reset();
    initialScrollPending = false;
    anchorWarmupActive = false;
    s_.membership_.groupSenderNames = chat::GroupSenderCache::get(id);
    s_.membership_.senderHydrationKey.reset();
    s_.membership_.mentionLookups.clear();
    s_.membership_.liveMemberCount.reset();
    if (s_.selection_) s_.selection_->exit();
    s_.actions_.forgetLocallyDeleted();
    const std::optional<chat::Chat> row = s_.services_.chatRow(id);
    s_.aids_.reset(row ? row->lastOpenedAt : std::nullopt);
    s_.followReplyCounts(id);
    s_.window_.subscribeMessages();

    // The draft of the conversation, or an empty field; the previous one's is saved. What
    // was typed while a first conversation was being made stays.
    const bool keepTyped = !previous && !s_.sending_.controller->text().isEmpty();
    draftKeeper = std::make_unique<ComposerDraftKeeper>(DraftService::instance(), id, s_.sending_.controller);
    const ScreenScope::Guard guard = s_.screen_.guard();
    QPointer<ChatScreenState> self(&s_);
    s_.host_.frames.afterNextFrame([self, guard, keepTyped, id]() {
        if (!alive(self, guard) || keepTyped || !self->opening_.draftKeeper) return;
        // A mention reads as the member's name from the group's own list, known also on a
        // cold start when no sender name was seen yet; a former member by the name last seen.
        QHash<QString, QString> names = self->membership_.groupSenderNames;
        try {
            for (const GroupMember& member : group_members::forConversation(id)) names.insert(member.userId, member.label);
        } catch (...) {
            Logger::warning(QStringLiteral("chat: group members for the draft unread: ") + core::currentExceptionText());
        }
        self->opening_.draftKeeper->restore([names](const QString& userId) -> std::optional<QString> {
            auto it = names.constFind(userId);
            if (it == names.constEnd()) return std::nullopt;
            return *it;
        });
    });

    if (previous) chat::ActiveChatManager::instance().popActive(*previous);
    chat::ActiveChatManager::instance().pushActive(id);
    Logger::info(QStringLiteral("🎯 Provider updated to: ") +
                 chat::ActiveChatManager::instance().currentChatId().value_or(QString()));
    s_.sending_.updateComposerContext();
    Q_EMIT s_.changed();
}

QCoro::Task<> ChatScreenOpening::checkPublicKeyVersions(QPointer<ChatScreenState> self) {
    const ScreenScope::Guard guard = self->screen_.guard();
    const ChatScreenServices services = self->services_;
    const std::optional<QString> own = services.currentUserId();
    if (!own) co_return;
    std::optional<QString> failure;
    try {
        auto asking = services.hasOwnKeys(*own);
        const bool hasKeys = co_await std::move(asking);
        if (!alive(self, guard)) co_return;
        if (!hasKeys) {
            Logger::info(QStringLiteral("🔑 CHAT ENTRY: Current user has no encryption keys, skipping version check"));
            co_return;
        }
        const std::optional<QString> id = self->config_.groupId  ? self->config_.groupId
                                          : self->config_.chatId ? self->config_.chatId
                                                                 : self->currentChatId_;
        const std::optional<chat::Chat> row = id ? services.chatRow(*id) : std::nullopt;
        const bool group = self->config_.isGroup || (row && row->type == QLatin1String("group"));
        const std::optional<QString> contact = self->config_.contactId;
        QStringList users;
        if (group && id) {
            std::optional<QString> queryFailure;
            try {
                auto reading = services.serverParticipantIds(*id);
                users = co_await std::move(reading);
            } catch (...) {
                queryFailure = core::currentExceptionText();
            }
            if (queryFailure) {
                Logger::error(QStringLiteral("❌ CHAT ENTRY: Failed to get group participants: ") + *queryFailure);
                co_return;
            }
            users.removeAll(*own);
            users.removeAll(QString());
            Logger::info(QStringLiteral("🔍 CHAT ENTRY: Checking public keys for ") + QString::number(users.size()) +
                         QStringLiteral(" group participants"));
        } else if (!contact) {
            Logger::info(QStringLiteral("🔍 CHAT ENTRY: No contact or conversation ID, skipping key check"));
            co_return;
        } else {
            Logger::info(QStringLiteral("🔍 CHAT ENTRY: Checking public key for direct chat contact: ") + *contact);
            users << *contact;
        }
        if (users.isEmpty()) {
            Logger::info(QStringLiteral("🔍 CHAT ENTRY: No users to check keys for"));
            co_return;
        }
        auto refreshing = services.refreshPublicKeys(users);
        const QMap<QString, bool> refreshed = co_await std::move(refreshing);
        QStringList changed;
        for (auto it = refreshed.constBegin(); it != refreshed.constEnd(); ++it)
            if (it.value()) changed << it.key();
        if (changed.isEmpty()) Logger::info(QStringLiteral("✅ CHAT ENTRY: All public keys are up to date"));
        else
            Logger::info(QStringLiteral("🔄 CHAT ENTRY: Refreshed public keys for: ") +
                         changed.join(QStringLiteral(", ")));
    } catch (...) {
        failure = core::currentExceptionText();
    }
    if (failure) Logger::error(QStringLiteral("❌ CHAT ENTRY: Error checking public key versions: ") + *failure);
}

bool ChatScreenOpening::arrivalsHeldBack() const {
    return s_.window_.unseenIncomingCount != 0 || s_.window_.hasFrozenSnapshot();
}

void ChatScreenOpening::markChatAsRead() {
    if (!s_.currentChatId_) {
        Logger::warning(QStringLiteral("⚠️ No current chat ID"));
        return;
    }
    if (!chat::ActiveChatManager::instance().windowActive()) {
        Logger::info(QStringLiteral("📖 Not marking read: the window is not active"));
        return;
    }
    if (arrivalsHeldBack()) {
        Logger::info(QStringLiteral("📖 Not marking read: new messages are below the visible area"));
        return;
    }
    Logger::info(QStringLiteral("📖 Marking chat as read: ") + *s_.currentChatId_);
    core::start(ChatScreenOpening::markRead(s_.services_, *s_.currentChatId_), QStringLiteral("chat read"));
}

void ChatScreenOpening::startDownloadRefreshes() {
    if (!s_.currentChatId_) return;
    downloadRefresh1_.cancel();
    downloadRefresh3_.cancel();
    const ScreenScope::Guard guard = s_.screen_.guard();
    QPointer<ChatScreenState> self(&s_);
    auto refresh = [self, guard]() {
        if (!alive(self, guard)) return;
        if (auto page = self->page_.value())
            core::start(page->refreshDownloadStatus(), QStringLiteral("chat download refresh"));
    };
    downloadRefresh1_ = core::clock().singleShot(1000, refresh);
    downloadRefresh3_ = core::clock().singleShot(3000, refresh);
}

void ChatScreenOpening::appResumed() {
    Logger::info(QStringLiteral("📱 Chat screen resumed - refreshing messages for chat: ") +
                 s_.currentChatId_.value_or(QString()));
    if (!s_.currentChatId_) return;
    chat::ActiveChatManager::instance().setWindowActive(true);
    chat::ActiveChatManager::instance().pushActive(*s_.currentChatId_);
    Logger::info(QStringLiteral("🔄 Updated active chat on resume"));
    if (auto page = s_.page_.value())
        core::start(page->refreshPreservingLoadedWindow(), QStringLiteral("chat resume refresh"));
    const ScreenScope::Guard guard = s_.screen_.guard();
    QPointer<ChatScreenState> self(&s_);
    const QString id = *s_.currentChatId_;
    s_.screen_.keep(core::clock().singleShot(800, [self, guard, id]() {
        if (!alive(self, guard) || self->currentChatId_ != id) return;
        if (auto page = self->page_.value()) {
            core::start(page->refreshPreservingLoadedWindow(), QStringLiteral("chat delayed resume refresh"));
            Logger::info(QStringLiteral("🔄 DELAYED RESUME REFRESH: Re-synced messages (preserves scroll window)"));
        }
    }));
    markChatAsRead();
    Logger::info(QStringLiteral("✅ Marked messages as read immediately on app resume"));
    syncRecentMessageStatuses();
    core::start(reconcileNow(s_.services_), QStringLiteral("chat reconciliation"));
    startDownloadRefreshes();
    Logger::info(QStringLiteral("🔄 Restarted download progress timer on app resume"));
}

void ChatScreenOpening::windowActivated() {
    chat::ActiveChatManager::instance().setWindowActive(true);
    if (s_.window_.listIsAttached) markChatAsRead();
}

void ChatScreenOpening::appPaused() {
    if (s_.currentChatId_ && s_.window_.atBottom()) scroll_anchor::clear(*s_.currentChatId_);
    Logger::info(QStringLiteral("📱 App state changed to paused (keeping active chat ID for proper unread tracking)"));
}

void ChatScreenOpening::focusChanged(bool focused) {
    if (!focused) {
        focusLostAt_ = core::DateTime::now();
        Logger::info(QStringLiteral("📵 FOCUS LOST: Tracking time for potential status sync"));
        return;
    }
    if (!focusLostAt_) return;
    const qint64 away =
        (core::DateTime::now().millisecondsSinceEpoch() - focusLostAt_->millisecondsSinceEpoch()) / 1000;
    focusLostAt_.reset();
    if (away <= 2) return;
    Logger::info(QStringLiteral("🎯 FOCUS RESTORED: Was away for ") + QString::number(away) +
                 QStringLiteral("s - syncing status"));
    statusSyncPending_ = true;
    const ScreenScope::Guard guard = s_.screen_.guard();
    QPointer<ChatScreenState> self(&s_);
    s_.screen_.keep(core::clock().singleShot(0, [self, guard]() {
        if (!alive(self, guard)) return;
        ChatScreenOpening& opening = self->opening_;
        if (!opening.statusSyncPending_ || !self->currentChatId_) return;
        opening.statusSyncPending_ = false;
        core::start(syncAfterFocus(self), QStringLiteral("chat focus status sync"));
    }));
}

QCoro::Task<> ChatScreenOpening::syncAfterFocus(QPointer<ChatScreenState> self) {
    const ScreenScope::Guard guard = self->screen_.guard();
    const ChatScreenServices services = self->services_;
    if (services.quickRefreshSubscription) {
        try {
            auto refreshing = services.quickRefreshSubscription();
            co_await std::move(refreshing);
        } catch (...) {
            Logger::warning(QStringLiteral("chat: resubscribe after focus failed: ") + core::currentExceptionText());
        }
    }
    if (!alive(self, guard)) co_return;
    const std::optional<QString> own = services.currentUserId();
    if (!self->currentChatId_ || !own) co_return;
    auto syncing = services.syncRecentStatuses(*self->currentChatId_, *own);
    co_await std::move(syncing);
}

void ChatScreenOpening::syncRecentMessageStatuses() {
    const std::optional<QString> own = s_.services_.currentUserId();
    if (!s_.currentChatId_ || !own) return;
    core::start(s_.services_.syncRecentStatuses(*s_.currentChatId_, *own), QStringLiteral("chat recent status sync"));
}

}  // namespace velm::app
