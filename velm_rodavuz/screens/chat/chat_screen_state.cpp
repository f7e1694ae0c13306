#include "velm_rodavuz/screens/chat/chat_screen_state.h"

#include "core/async.h"
#include "core/date_time.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/providers/chat_scroll_provider.h"
#include "velm_chat/providers/encryption_provider.h"
#include "velm_chat/providers/message_service_provider.h"
#include "velm_chat/providers/paginated_messages_provider.h"
#include "velm_chat/providers/pending_messages_provider.h"
#include "velm_chat/providers/reply_state_provider.h"
#include "velm_chat/services/data/active_chat_manager.h"
#include "velm_chat/services/data/local_sends.h"
#include "velm_chat/services/data/profile_lookup.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "supabase/supabase_client.h"
#include "velm_chat/services/data/direct_backend.h"
#include "velm_chat/utils/group_sender_cache.h"
#include "velm_chat/utils/mention_parser.h"
#include "velm_chat/utils/user_display_name.h"
#include "velm_rodavuz/screens/chat/bubbles/link_tap.h"
#include "velm_rodavuz/screens/chat/bubbles/message_bubble_view_model.h"
#include "velm_rodavuz/screens/chat/composer/composer_draft_keeper.h"
#include "velm_rodavuz/screens/chat/composer/message_input_view_model.h"
#include "velm_rodavuz/screens/chat/day_separator.h"
#include "velm_rodavuz/screens/chat/recent_status_sync.h"
#include "velm_rodavuz/screens/chat/scroll_anchor.h"
#include "velm_rodavuz/screens/chat/server_row_stream.h"
#include "velm_rodavuz/screens/chat/send_queue.h"
#include "velm_rodavuz/screens/chat/unread_divider.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/draft_service.h"
#include "velm_rodavuz/utils/frame_scheduler.h"
#include "velm_rodavuz/utils/group_sender_color.h"
#include "velm_rodavuz/utils/link_tracker_preferences.h"
#include "velm_rodavuz/utils/logger.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

#include <algorithm>

namespace velm::app {

namespace {

constexpr qint64 kSnackMs = 3000;
const QString kMember = QStringLiteral("Member");

bool alive(const QPointer<ChatScreenState>& self, const ScreenScope::Guard& guard) { return self && guard.alive(); }

QStringList idList(const QString& json) {
    QStringList out;
    for (const QJsonValue& v : QJsonDocument::fromJson(json.toUtf8()).array()) {
        const QString id = v.isString() ? v.toString() : v.toVariant().toString();
        if (!id.trimmed().isEmpty() && !out.contains(id)) out << id;
    }
    return out;
}

QString labelOf(const chat::User& user) {
    return chat::user_display_name::resolveRenderableUserLabel(user.displayName, user.username, user.nickname)
        .value_or(QString());
}

// The service is held until its answer is in.
QCoro::Task<bool> sendThrough(std::shared_ptr<chat::MessageService> service, QString content, QString conversationId,
                              chat::MessageService::SendOptions options) {
    auto sending = service->sendMessage(std::move(content), std::move(conversationId), std::move(options));
    const bool sent = co_await std::move(sending);
    co_return sent;
}

QCoro::Task<bool> markReadThrough(std::shared_ptr<chat::MessageService> service, QString conversationId) {
    auto marking = service->markConversationAsRead(std::move(conversationId));
    const bool marked = co_await std::move(marking);
    co_return marked;
}

QCoro::Task<QString> createDirectChatThroughDatabase(QString peerId) {
    auto creating = chat::DatabaseService::instance().getOrCreateDirectChat(std::move(peerId));
    const chat::Chat chat = co_await std::move(creating);
    co_return chat.id;
}

QCoro::Task<QHash<QString, QString>> profileLabelsFromServer(QStringList ids) {
    auto fetching = chat::profile_lookup::fetchProfiles(std::move(ids));
    const std::vector<chat::profile_lookup::ProfileRow> rows = co_await std::move(fetching);
    QHash<QString, QString> out;
    for (const auto& row : rows) {
        const QString display = row.displayName.trimmed();
        const QString user = row.username.trimmed();
        out.insert(row.id, !display.isEmpty() ? display : !user.isEmpty() ? user : kMember);
    }
    co_return out;
}

QCoro::Task<bool> hasKeysThrough(std::shared_ptr<chat::EncryptionService> encryption, QString userId) {
    auto asking = encryption->hasUserKeys(std::move(userId));
    const bool has = co_await std::move(asking);
    co_return has;
}

QCoro::Task<QMap<QString, bool>> refreshKeysThrough(std::shared_ptr<chat::EncryptionService> encryption, QStringList ids) {
    auto refreshing = encryption->checkAndRefreshMultiplePublicKeys(std::move(ids));
    const QMap<QString, bool> refreshed = co_await std::move(refreshing);
    co_return refreshed;
}

QCoro::Task<QStringList> participantIdsFromServer(QString conversationId) {
    supabase::PostgrestQuery query = chat::direct_backend::client().from(QStringLiteral("participants"));
    query.select(QStringLiteral("user_id")).eq(QStringLiteral("conversation_id"), conversationId);
    auto reading = chat::direct_backend::execute(std::move(query));
    const QJsonValue answer = co_await std::move(reading);
    QStringList out;
    for (const QJsonValue& v : answer.toArray()) out << v.toObject().value(QStringLiteral("user_id")).toString();
    co_return out;
}

ChatScreenServices withDefaults(ChatScreenServices s, core::ProviderScope* scope) {
    if (!s.currentUserId)
        s.currentUserId = []() -> std::optional<QString> {
            auto session = chat::ChatSession::current();
            if (!session) return std::nullopt;
            return session->account().owner();
        };
    if (!s.sendText)
        s.sendText = [scope](QString content, QString conversationId, chat::MessageService::SendOptions options) {
            return sendThrough(scope->read(chat::messageServiceProvider), std::move(content), std::move(conversationId),
                               std::move(options));
        };
    if (!s.markConversationAsRead)
        s.markConversationAsRead = [scope](QString conversationId) {
            return markReadThrough(scope->read(chat::messageServiceProvider), std::move(conversationId));
        };
    if (!s.markChatReadLocally)
        s.markChatReadLocally = [](const QString& chatId) { chat::DatabaseService::instance().markChatAsRead(chatId); };
    if (!s.createDirectChat) s.createDirectChat = createDirectChatThroughDatabase;
    if (!s.chatRow)
        s.chatRow = [](const QString& chatId) -> std::optional<chat::Chat> {
            if (!chat::ChatSession::current()) return std::nullopt;
            return chat::DatabaseService::instance().getChatById(chatId);
        };
    if (!s.directChatWith)
        s.directChatWith = [](const QString& peerId) -> std::optional<chat::Chat> {
            if (!chat::ChatSession::current()) return std::nullopt;
            return chat::DatabaseService::instance().getExistingDirectChatWithUser(peerId);
        };
    if (!s.usersByIds)
        s.usersByIds = [](const QStringList& ids) -> std::vector<chat::User> {
            if (ids.isEmpty() || !chat::ChatSession::current()) return {};
            return chat::DatabaseService::instance().getUsersByIds(ids);
        };
    if (!s.profileLabels) s.profileLabels = profileLabelsFromServer;
    if (!s.watchRows) s.watchRows = watchServerRows;
    if (!s.hasOwnKeys)
        s.hasOwnKeys = [scope](QString userId) { return hasKeysThrough(scope->read(chat::encryptionServiceProvider), userId); };
    if (!s.refreshPublicKeys)
        s.refreshPublicKeys = [scope](QStringList ids) {
            return refreshKeysThrough(scope->read(chat::encryptionServiceProvider), ids);
        };
    if (!s.serverParticipantIds) s.serverParticipantIds = participantIdsFromServer;
    if (!s.renameLocalChat)
        s.renameLocalChat = [](const QString& chatId, const QString& name, const std::optional<QString>& avatarUrl) {
            if (!chat::ChatSession::current()) return;
            chat::ChatsCompanion change;
            change.name = name;
            if (avatarUrl) change.avatarUrl = *avatarUrl;
            change.updatedAt = core::DateTime::now();
            chat::ChatSession::requireDb().update(change, chat::Filter::raw(QStringLiteral("id = ?"), {chatId}));
        };
    if (!s.syncRecentStatuses)
        s.syncRecentStatuses = [scope](QString chatId, QString ownId) {
            std::shared_ptr<chat::MessageService> service = scope->read(chat::messageServiceProvider);
            auto apply = [service](QString id, QString status) {
                return service->updateMessageStatusDirect(std::move(id), std::move(status));
            };
            return recent_status_sync::run(std::move(chatId), std::move(ownId), recent_status_sync::liveHooks(apply));
        };
    return s;
}

// The optimistic copy of a text on its way out.
chat::Message optimisticText(const QString& id, const QString& conversationId, const QString& senderId,
                             const QString& content, const std::optional<chat::Message>& reply,
                             const std::optional<QString>& replyPreview, bool isAnnouncement, qint64 sequence) {
    chat::Message m;
    m.id = id;
    m.conversationId = conversationId;
    m.senderId = senderId;
    m.type = QStringLiteral("text");
    m.content = content;
    if (reply) {
        m.replyToMessageId = reply->id;
        m.replyPreview = replyPreview;
        m.replyMessageType = reply->type;
    }
    m.status = QStringLiteral("sending");
    m.reactions = QString();
    m.isAnnouncement = isAnnouncement;
    const QStringList mentioned = chat::mention_parser::mentionedUserIds(content);
    m.mentions = mentioned.isEmpty() ? QString()
                                     : QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(mentioned))
                                                             .toJson(QJsonDocument::Compact));
    m.linkPreviews = QString();
    m.createdAt = core::DateTime::now();
    m.updatedAt = m.createdAt;
    m.sequenceNumber = sequence;
    m.uploadProgress = 0.0;
    m.encryptionStatus = QStringLiteral("none");
    return m;
}

QString sendFailureText(const QString& error) {
    if (error.contains(QLatin1String("Authentication not ready")))
        return QStringLiteral("⏱️ Authentication still loading - please wait and try again");
    return QStringLiteral("❌ Failed to send message: ") + error;
}

// Hands one queued text to the message service; the screen may be gone by now.
QCoro::Task<> sendToBackend(ChatScreenServices services, std::shared_ptr<chat::PendingMessages> pending,
                            QPointer<SnackBarHost> snacks, std::function<void(QString)> restore, QString content,
                            QString conversationId, QString messageId, chat::MessageService::SendOptions options) {
    Logger::info(QStringLiteral("🔍 ChatScreen: Sending message to backend for conversation ") + conversationId +
                 (options.replyToMessageId ? QStringLiteral(" (reply to ") + *options.replyToMessageId + ")" : QString()));
    bool sent = false;
    std::optional<QString> error;
    try {
        auto sending = services.sendText(content, conversationId, options);
        sent = co_await std::move(sending);
    } catch (...) {
        error = core::currentExceptionText();
    }
    if (error) {
        Logger::error(QStringLiteral("💥 ChatScreen: Error sending to backend: ") + *error);
        if (snacks) snacks->show(sendFailureText(*error), kSnackMs);
        if (pending) pending->markAsFailed(messageId, *error);
        if (restore) restore(*error);
        co_return;
    }
    if (sent) {
        Logger::info(QStringLiteral("✅ ChatScreen: Message sent to backend successfully"));
        co_return;
    }
    Logger::error(QStringLiteral("❌ ChatScreen: Message sending failed"));
    if (pending) pending->markAsFailed(messageId, QStringLiteral("Failed to send"));
}

}  // namespace

ChatScreenState::ChatScreenState(Host host, ChatScreenConfig config, ChatScreenServices services, QObject* parent)
    : QObject(parent), host_(host), config_(std::move(config)),
      services_(withDefaults(std::move(services), &host.scope)), sendQueue_(SendQueue::create()),
      controller_(std::make_shared<MentionTextEditingController>()) {
    mountSession_ = core::clock().nowMicros();
    isOtherUserBlocked_ = config_.initiallyBlocked;

    ComposerActions actions;
    actions.sendText = [this](const QString& wire) { sendText(wire, false); };
    actions.sendAsAnnouncement = [this](const QString& wire) { sendText(wire, true); };
    actions.cancelReply = [this]() {
        if (auto reply = reply_.value()) reply->clearReply();
    };
    composer_ = std::make_unique<MessageInputViewModel>(controller_, std::move(actions));

    scroll_ = host_.scope.listen(chat::chatScrollProvider(QStringLiteral("mount_") + QString::number(mountSession_)));
    if (auto scroll = scroll_.value())
        screen_.keep(connect(scroll->state().scrollOffsetChanges.get(), &chat::ScrollOffsetListener::offsetChanged, this,
                             [this](double delta) { scrollOffsetChanged(delta); }));
    pending_ = host_.scope.listen(chat::unifiedPendingMessagesProvider);
    pending_.onChange([this]() { onWindowChanged(); });
    reply_ = host_.scope.listen(chat::replyStateNotifierProvider);
    reply_.onChange([this]() { updateComposerContext(); });

    core::start(initializeChat(QPointer<ChatScreenState>(this)), QStringLiteral("chat screen opening"));

    const ScreenScope::Guard guard = screen_.guard();
    QPointer<ChatScreenState> self(this);
    // A reply chosen in another conversation never carries over.
    host_.frames.afterNextFrame([self, guard]() {
        if (!alive(self, guard)) return;
        if (auto reply = self->reply_.value()) reply->clearReply();
    });
    checkMembership();
    core::start(checkPublicKeyVersions(QPointer<ChatScreenState>(this)), QStringLiteral("chat key check"));
    if (config_.sharedText && !config_.sharedText->trimmed().isEmpty()) {
        screen_.keep(core::clock().singleShot(150, [self, guard]() {
            if (alive(self, guard)) self->controller_->setText(*self->config_.sharedText);
        }));
    }
    updateComposerContext();
}

ChatScreenState::~ChatScreenState() {
    Logger::info(QStringLiteral("🚪 ChatScreen disposing - clearing active chat"));
    try {
        persistAnchorFromLayout();
        if (currentChatId_ && atBottom()) scroll_anchor::clear(*currentChatId_);
    } catch (...) {
        // The reading position is a convenience; closing goes on.
    }
    screen_.close();
    if (auto scroll = scroll_.value()) scroll->state().itemScrollController->detach();
    if (currentChatId_) {
        const QString id = *currentChatId_;
        // A view kept off screen (the split view's cache) was read when it was shown.
        const bool shown = (listAttached_ || leftShownJustNow_) && chat::ActiveChatManager::instance().windowActive();
        if (shown) core::start(markRead(services_, id), QStringLiteral("chat read on exit"));
        draftKeeper_.reset();  // saves the draft
        chat::ActiveChatManager::instance().popActive(id);
        Logger::info(QStringLiteral("🔒 Active chat slot released for ") + id);
    }
}

QCoro::Task<> ChatScreenState::markRead(ChatScreenServices services, QString chatId) {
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

QCoro::Task<> ChatScreenState::initialized() {
    auto done = initDone_;
    co_await done->wait();
}

QObject* ChatScreenState::composerObject() { return composer_.get(); }

// ---- Opening -------------------------------------------------------------------------

QCoro::Task<> ChatScreenState::initializeChat(QPointer<ChatScreenState> self) {
    const ScreenScope::Guard guard = self->screen_.guard();
    auto done = self->initDone_;
    Logger::info(QStringLiteral("Initializing chat screen..."));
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
            self->setCurrentChatId(*id);
            self->chat_ = self->services_.chatRow(*id);
            self->unreadCountAtOpen_ = self->chat_ ? int(self->chat_->unreadCount) : 0;
            self->unreadCountLoaded_ = true;
            std::optional<QString> anchor;
            if (!config.scrollToMessageId) anchor = scroll_anchor::read(*id);
            if (!config.scrollToMessageId && self->unreadCountAtOpen_ < 1 && anchor &&
                self->renderModel().displayIndexOf(*anchor) < 0)
                self->anchorWarmupActive_ = true;
            self->markChatAsRead();
            if (auto session = chat::ChatSession::current()) session->db().notifyTablesChanged();
            std::shared_ptr<chat::PaginatedMessagesNotifier> page = self->page_.value();
            if (page) {
                auto refreshing = page->refreshPreservingLoadedWindow();
                co_await std::move(refreshing);
            }
            if (!alive(self, guard)) co_return;
            Logger::info(QStringLiteral("✅ CROSS-ISOLATE FIX: notifyTablesChanged + message re-sync (preserves scroll window)"));

            // Older pages until the remembered reading position is in the window.
            if (!config.scrollToMessageId && self->unreadCountAtOpen_ < 1 && anchor && page &&
                self->renderModel().displayIndexOf(*anchor) < 0) {
                Logger::info(QStringLiteral("BLINK_DEBUG_WARMUP: warmupActive true (anchor not in initial 50, will load more) chat=") + *id);
                self->anchorWarmupActive_ = true;
                Q_EMIT self->changed();
                for (int pass = 0; pass < kWarmupPages; ++pass) {
                    if (!alive(self, guard)) co_return;
                    if (self->currentChatId_ == id && self->renderModel().displayIndexOf(*anchor) >= 0) break;
                    if (page->state().isLoadingMore || !page->state().hasMore) break;
                    auto loading = page->loadMore();
                    co_await std::move(loading);
                }
                if (!alive(self, guard)) co_return;
                self->anchorWarmupActive_ = false;
                Logger::info(QStringLiteral("BLINK_DEBUG_WARMUP: warmupActive false (warmup loop done) chat=") + *id);
            } else if (self->anchorWarmupActive_) {
                self->anchorWarmupActive_ = false;
                Logger::info(QStringLiteral("BLINK_DEBUG_WARMUP: warmupActive false (anchor already in window) chat=") + *id);
            }
            self->startDownloadRefreshes();
        }
        Logger::info(QStringLiteral("Chat screen initialization complete!"));
    } catch (...) {
        failure = core::currentExceptionText();
    }
    if (failure) Logger::error(QStringLiteral("Error initializing chat screen: ") + *failure);
    done->complete();
    if (!alive(self, guard)) co_return;
    if (!config.scrollToMessageId) self->initialScrollPending_ = true;
    if (self->anchorWarmupActive_) {
        self->anchorWarmupActive_ = false;
        Logger::info(QStringLiteral("BLINK_DEBUG_WARMUP: warmupActive false (init finished) chat=") +
                     self->currentChatId_.value_or(QString()));
    }
    self->onWindowChanged();
}

void ChatScreenState::setCurrentChatId(const QString& id) {
    if (currentChatId_ == id) return;
    const std::optional<QString> previous = currentChatId_;
    currentChatId_ = id;
    unreadCountLoaded_ = false;
    unreadCountAtOpen_ = 0;
    unreadDividerMessageId_.reset();
    unreadDividerLocked_ = false;
    unreadScrollScheduled_ = false;
    initialScrollPending_ = false;
    anchorRestoreRunning_ = false;
    anchorWarmupActive_ = false;
    lastPersistedAnchorKey_.reset();
    groupSenderNames_ = chat::GroupSenderCache::get(id);
    senderHydrationKey_.reset();
    subscribeMessages();

    // The draft of the conversation, or an empty field; the previous one's is saved. What
    // was typed while a first conversation was being made stays.
    const bool keepTyped = !previous && !controller_->text().isEmpty();
    draftKeeper_ = std::make_unique<ComposerDraftKeeper>(DraftService::instance(), id, controller_);
    const ScreenScope::Guard guard = screen_.guard();
    QPointer<ChatScreenState> self(this);
    host_.frames.afterNextFrame([self, guard, keepTyped]() {
        if (!alive(self, guard) || keepTyped || !self->draftKeeper_) return;
        const QHash<QString, QString> names = self->groupSenderNames_;
        self->draftKeeper_->restore([names](const QString& userId) -> std::optional<QString> {
            auto it = names.constFind(userId);
            if (it == names.constEnd()) return std::nullopt;
            return *it;
        });
    });

    if (previous) chat::ActiveChatManager::instance().popActive(*previous);
    chat::ActiveChatManager::instance().pushActive(id);
    Logger::info(QStringLiteral("🎯 Provider updated to: ") +
                 chat::ActiveChatManager::instance().currentChatId().value_or(QString()));
    updateComposerContext();
    Q_EMIT changed();
}

void ChatScreenState::setWireText(const QString& draft) {
    if (chat::mention_parser::hasMentions(draft)) {
        const QHash<QString, QString> names = groupSenderNames_;
        controller_->setFromWireText(draft, [names](const QString& userId) -> std::optional<QString> {
            auto it = names.constFind(userId);
            if (it == names.constEnd()) return std::nullopt;
            return *it;
        });
        return;
    }
    controller_->setText(draft);
}

void ChatScreenState::checkMembership() {
    const std::optional<QString> id = config_.groupId ? config_.groupId : config_.chatId;
    const std::optional<chat::Chat> row = id ? services_.chatRow(*id) : std::nullopt;
    if (!row || row->type != QLatin1String("group")) {
        membershipChecked_ = true;
        return;
    }
    if (!config_.isGroup) groupDetected_ = true;
    const QStringList members = idList(row->participantIds);
    if (const auto own = services_.currentUserId()) isGroupMember_ = members.contains(*own);
    membershipChecked_ = true;
    memberIds_ = members;
    updateComposerMembers();
    QStringList others = members;
    if (const auto own = services_.currentUserId()) others.removeAll(*own);
    if (!others.isEmpty())
        core::start(mergeGroupSenderNames(QPointer<ChatScreenState>(this), others), QStringLiteral("chat group names"));
    listenForParticipantChanges(*id);
    listenForConversationChanges(*id);
}

void ChatScreenState::listenForConversationChanges(const QString& conversationId) {
    QPointer<ChatScreenState> self(this);
    const ScreenScope::Guard guard = screen_.guard();
    conversationSubscription_ = services_.watchRows(
        QStringLiteral("chat-conversation-") + conversationId, QStringLiteral("conversations"), QStringLiteral("id"),
        conversationId, [self, guard](const QJsonArray& rows) {
            if (alive(self, guard)) self->onConversation(rows);
        });
}

void ChatScreenState::listenForParticipantChanges(const QString& conversationId) {
    QPointer<ChatScreenState> self(this);
    const ScreenScope::Guard guard = screen_.guard();
    participantsSubscription_ = services_.watchRows(
        QStringLiteral("chat-participants-") + conversationId, QStringLiteral("participants"),
        QStringLiteral("conversation_id"), conversationId, [self, guard](const QJsonArray& rows) {
            if (alive(self, guard)) self->onParticipants(rows);
        });
}

void ChatScreenState::onConversation(const QJsonArray& rows) {
    if (rows.isEmpty()) return;
    const QJsonObject row = rows.first().toObject();
    const QJsonValue name = row.value(QStringLiteral("name"));
    if (!name.isString()) return;
    const QJsonValue avatar = row.value(QStringLiteral("avatar_url"));
    const std::optional<QString> avatarUrl = avatar.isString() ? std::optional<QString>(avatar.toString()) : std::nullopt;
    const QString id = config_.groupId.value_or(config_.chatId.value_or(QString()));
    try {
        services_.renameLocalChat(id, name.toString(), avatarUrl);
        Logger::info(QStringLiteral("✅ ChatScreen local database updated"));
    } catch (...) {
        Logger::error(QStringLiteral("❌ Error updating ChatScreen local database: ") + core::currentExceptionText());
        return;
    }
    if (currentChatId_ == id) chat_ = services_.chatRow(id);
    Logger::info(QStringLiteral("🔄 Chat header updated via real-time: ") + name.toString());
    Q_EMIT changed();
}

void ChatScreenState::onParticipants(const QJsonArray& rows) {
    const std::optional<QString> own = services_.currentUserId();
    if (!own) return;
    auto active = [](const QJsonObject& row) {
        const QJsonValue status = row.value(QStringLiteral("invite_status"));
        return row.value(QStringLiteral("left_at")).isNull() &&
               (!status.isString() || status.toString() == QLatin1String("accepted"));
    };
    QStringList members;
    bool member = false;
    for (const QJsonValue& v : rows) {
        const QJsonObject row = v.toObject();
        if (!active(row)) continue;
        const QString user = row.value(QStringLiteral("user_id")).toString();
        if (user.isEmpty()) continue;
        if (user == *own) member = true;
        if (!members.contains(user)) members << user;
    }
    bool dirty = false;
    if (liveMemberCount_ != int(members.size())) {
        liveMemberCount_ = int(members.size());
        dirty = true;
    }
    if (memberIds_ != members) {
        memberIds_ = members;
        updateComposerMembers();
    }
    QStringList others = members;
    others.removeAll(*own);
    if (!others.isEmpty())
        core::start(mergeGroupSenderNames(QPointer<ChatScreenState>(this), others), QStringLiteral("chat group names"));
    if (member != isGroupMember_ || !membershipChecked_) {
        if (!member && isGroupMember_) {
            Logger::info(QStringLiteral("🚫 User was removed from group: ") +
                         config_.groupId.value_or(config_.chatId.value_or(QString())));
        }
        isGroupMember_ = member;
        membershipChecked_ = true;
        dirty = true;
    }
    if (dirty) Q_EMIT changed();
}

QCoro::Task<> ChatScreenState::checkPublicKeyVersions(QPointer<ChatScreenState> self) {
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
        const std::optional<QString> id =
            self->config_.groupId ? self->config_.groupId : self->config_.chatId ? self->config_.chatId : self->currentChatId_;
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
        else Logger::info(QStringLiteral("🔄 CHAT ENTRY: Refreshed public keys for: ") + changed.join(QStringLiteral(", ")));
    } catch (...) {
        failure = core::currentExceptionText();
    }
    if (failure) Logger::error(QStringLiteral("❌ CHAT ENTRY: Error checking public key versions: ") + *failure);
}

void ChatScreenState::markChatAsRead() {
    if (!currentChatId_) {
        Logger::warning(QStringLiteral("⚠️ No current chat ID"));
        return;
    }
    if (!chat::ActiveChatManager::instance().windowActive()) {
        Logger::info(QStringLiteral("📖 Not marking read: the window is not active"));
        return;
    }
    Logger::info(QStringLiteral("📖 Marking chat as read: ") + *currentChatId_);
    core::start(markRead(services_, *currentChatId_), QStringLiteral("chat read"));
}

void ChatScreenState::startDownloadRefreshes() {
    if (!currentChatId_) return;
    downloadRefresh1_.cancel();
    downloadRefresh3_.cancel();
    const ScreenScope::Guard guard = screen_.guard();
    QPointer<ChatScreenState> self(this);
    auto refresh = [self, guard]() {
        if (!alive(self, guard)) return;
        if (auto page = self->page_.value())
            core::start(page->refreshDownloadStatus(), QStringLiteral("chat download refresh"));
    };
    downloadRefresh1_ = core::clock().singleShot(1000, refresh);
    downloadRefresh3_ = core::clock().singleShot(3000, refresh);
}

void ChatScreenState::appResumed() {
    Logger::info(QStringLiteral("📱 Chat screen resumed - refreshing messages for chat: ") +
                 currentChatId_.value_or(QString()));
    if (!currentChatId_) return;
    chat::ActiveChatManager::instance().setWindowActive(true);
    chat::ActiveChatManager::instance().pushActive(*currentChatId_);
    Logger::info(QStringLiteral("🔄 Updated active chat on resume"));
    if (auto page = page_.value()) core::start(page->refreshPreservingLoadedWindow(), QStringLiteral("chat resume refresh"));
    const ScreenScope::Guard guard = screen_.guard();
    QPointer<ChatScreenState> self(this);
    const QString id = *currentChatId_;
    screen_.keep(core::clock().singleShot(800, [self, guard, id]() {
        if (!alive(self, guard) || self->currentChatId_ != id) return;
        if (auto page = self->page_.value()) {
            core::start(page->refreshPreservingLoadedWindow(), QStringLiteral("chat delayed resume refresh"));
            Logger::info(QStringLiteral("🔄 DELAYED RESUME REFRESH: Re-synced messages (preserves scroll window)"));
        }
    }));
    markChatAsRead();
    Logger::info(QStringLiteral("✅ Marked messages as read immediately on app resume"));
    syncRecentMessageStatuses();
    startDownloadRefreshes();
    Logger::info(QStringLiteral("🔄 Restarted download progress timer on app resume"));
}

void ChatScreenState::windowActivated() {
    chat::ActiveChatManager::instance().setWindowActive(true);
    if (listAttached_) markChatAsRead();
}

void ChatScreenState::appPaused() {
    if (currentChatId_ && atBottom()) scroll_anchor::clear(*currentChatId_);
    Logger::info(QStringLiteral("📱 App state changed to paused (keeping active chat ID for proper unread tracking)"));
}

void ChatScreenState::focusChanged(bool focused) {
    if (!focused) {
        focusLostAt_ = core::DateTime::now();
        Logger::info(QStringLiteral("📵 FOCUS LOST: Tracking time for potential status sync"));
        return;
    }
    if (!focusLostAt_) return;
    const qint64 away = (core::DateTime::now().millisecondsSinceEpoch() - focusLostAt_->millisecondsSinceEpoch()) / 1000;
    focusLostAt_.reset();
    if (away > 2) {
        Logger::info(QStringLiteral("🎯 FOCUS RESTORED: Was away for ") + QString::number(away) + QStringLiteral("s - syncing status"));
        syncRecentMessageStatuses();
    }
}

void ChatScreenState::syncRecentMessageStatuses() {
    const std::optional<QString> own = services_.currentUserId();
    if (!currentChatId_ || !own) return;
    core::start(services_.syncRecentStatuses(*currentChatId_, *own), QStringLiteral("chat recent status sync"));
}

// ---- The window ----------------------------------------------------------------------

void ChatScreenState::subscribeMessages() {
    page_ = host_.scope.listen(chat::paginatedMessagesProvider(*currentChatId_));
    page_.onChange([this]() { onWindowChanged(); });
    model_.reset();
    onWindowChanged();
}

std::vector<chat::Message> ChatScreenState::storedMessages() const {
    if (!page_) return {};
    auto page = page_.value();
    return page ? *page->state().messages : std::vector<chat::Message>{};
}

bool ChatScreenState::atBottom() const {
    auto scroll = scroll_ ? scroll_.value() : nullptr;
    return !scroll || scroll->state().isAtBottom;
}

const ChatRenderModel& ChatScreenState::renderModel() {
    chat::MessageList stored = core::emptySharedList<chat::Message>();
    if (page_)
        if (auto page = page_.value()) stored = page->state().messages;
    std::shared_ptr<chat::PendingMessages> pending = pending_ ? pending_.value() : nullptr;
    chat::MessageList pendingList = pending ? pending->state() : core::emptySharedList<chat::Message>();
    const void* frozen = frozenMessages_ ? static_cast<const void*>(&*frozenMessages_) : nullptr;
    if (model_ && modelStored_ == stored && modelPending_ == pendingList && modelFrozen_ == frozen) return *model_;

    std::vector<chat::Message> unconfirmed;
    if (pending) {
        const std::vector<chat::Message> merged = pending->combineWithDbMessages(*stored);
        unconfirmed.assign(merged.begin() + qsizetype(stored->size()), merged.end());
    }
    model_ = buildChatRenderModel(*stored, unconfirmed, currentChatId_, config_.contactId, frozenMessages_);
    modelStored_ = stored;
    modelPending_ = pendingList;
    modelFrozen_ = frozen;
    return *model_;
}

void ChatScreenState::onWindowChanged() {
    if (!screen_.alive()) return;
    // A view that reacts to the rows at once may report back inside the update: that one
    // runs right after, never inside it.
    if (updatingWindow_) {
        windowChangedAgain_ = true;
        return;
    }
    updatingWindow_ = true;
    do {
        windowChangedAgain_ = false;
        updateWindow();
    } while (windowChangedAgain_ && screen_.alive());
    updatingWindow_ = false;
}

void ChatScreenState::updateWindow() {
    runMessageWindowScans();
    renderModel();
    tryLockUnreadDivider();
    maybeScheduleUnreadScroll();
    if (initialScrollPending_ && !model_->displayItems.empty()) {
        initialScrollPending_ = false;
        if (!config_.scrollToMessageId && unreadCountAtOpen_ < 1) {
            anchorRestoreRunning_ = true;
            core::start(restoreAnchor(QPointer<ChatScreenState>(this)), QStringLiteral("chat anchor restore"));
        }
    }
    rebuildRows();
    Q_EMIT changed();
}

void ChatScreenState::runMessageWindowScans() {
    if (!page_) return;
    auto page = page_.value();
    if (!page) return;
    const chat::MessageList stored = page->state().messages;
    if (stored == scannedStored_ && scannedGroup_ == isGroupChat()) return;
    scannedStored_ = stored;
    scannedGroup_ = isGroupChat();
    scheduleGroupSenderHydration(*stored);
    detectNewIncoming(*stored);
}

void ChatScreenState::detectNewIncoming(const std::vector<chat::Message>& stored) {
    if (stored.empty()) return;
    const QString newest = stored.front().id;
    if (!newestMessageId_) {
        // The first window never counts.
        newestMessageId_ = newest;
        return;
    }
    if (newest == *newestMessageId_) return;
    const QString previous = *newestMessageId_;
    newestMessageId_ = newest;
    if (atBottom()) return;
    if (!frozenMessages_) frozenMessages_ = model_ ? model_->messages : std::vector<chat::Message>{};
    if (!unseenBoundaryMessageId_) unseenBoundaryMessageId_ = previous;
    const bool own = stored.front().senderId == services_.currentUserId().value_or(QString());
    const ScreenScope::Guard guard = screen_.guard();
    QPointer<ChatScreenState> self(this);
    host_.frames.endOfFrame([self, guard, own]() {
        if (!alive(self, guard)) return;
        if (own) {
            // The user's own message, from this device or another, shows at once.
            self->frozenMessages_.reset();
            self->unseenBoundaryMessageId_.reset();
            self->unseenBoundaryRevealed_ = false;
        } else {
            ++self->unseenIncomingCount_;
        }
        self->onWindowChanged();
    });
}

void ChatScreenState::rebuildRows() {
    const ChatRenderModel& model = *model_;
    const std::optional<QString> own = services_.currentUserId();
    const bool group = isGroupChat();
    const int divider = unreadCountAtOpen_ > 0 ? unread_divider::bannerIndex(model.displayItems, unreadCountAtOpen_,
                                                                             unreadDividerMessageId_)
                                               : -1;
    BubbleTheme theme;
    theme.dark = dark_;
    theme.scheme = dark_ ? AppTheme::dark() : AppTheme::light();
    theme.windowWidth = viewWidth_;
    const QString width = QString::number(qRound(viewWidth_));
    QPointer<ChatScreenState> self(this);

    std::vector<ChatRowInput> inputs;
    inputs.reserve(model.displayItems.size());
    const auto& items = model.displayItems;
    for (size_t i = 0; i < items.size(); ++i) {
        const chat::Message& m = items[i].primaryMessage();
        const bool system = m.type == QLatin1String("system") || m.isSystemMessage;
        const chat::Message* older = i + 1 < items.size() ? &items[i + 1].messages.front() : nullptr;
        const chat::Message* newer = i > 0 ? &items[i - 1].primaryMessage() : nullptr;
        auto sameSender = [&](const chat::Message* n) {
            return !system && n && n->type != QLatin1String("system") && !n->isSystemMessage && n->senderId == m.senderId;
        };

        MessageBubbleParams p;
        p.message = m;
        p.isMe = own && m.senderId == *own;
        p.isGroup = group;
        p.currentUserId = own;
        p.joinsPrevious = sameSender(older);
        p.joinsNext = sameSender(newer);
        if (group && !p.isMe) p.senderName = groupSenderNames_.value(m.senderId, kMember);
        if (group && !system) p.senderAccentColor = group_sender_color::groupSenderAccentColor(m.senderId, dark_);
        if (group && m.type == QLatin1String("text")) {
            for (const QString& id : chat::mention_parser::mentionedUserIds(m.content.value_or(QString())))
                if (id != QLatin1String("all") && groupSenderNames_.contains(id)) p.mentionNames.insert(id, groupSenderNames_.value(id));
        }
        p.showAccentBar = unseenBoundaryMessageId_ && older && items[i + 1].contains(*unseenBoundaryMessageId_) &&
                          !items[i].grouped;

        QString day;
        if (!older || formatDateSeparator(older->createdAt) != formatDateSeparator(m.createdAt))
            day = formatDateSeparator(m.createdAt);

        QStringList sig{m.id, m.status, m.content.value_or(QString()), m.failureReason.value_or(QString()),
                        QString::number(m.isEdited), QString::number(m.isStarred), QString::number(m.isDeleted),
                        QString::number(p.joinsPrevious), QString::number(p.joinsNext), p.senderName.value_or(QString()),
                        QString::number(p.showAccentBar), QString::number(dark_), width,
                        QStringList(p.mentionNames.values()).join(QLatin1Char(','))};
        BubbleActions actions;
        actions.resendText = [self](const QString& content, const QString& conversationId, const QString& messageId) {
            if (self) self->resendFailed(content, conversationId, messageId);
        };
        SnackBarHost* snacks = &host_.snackBars;
        if (QPointer<DialogService> dialogs = host_.dialogs) {
            QPointer<SnackBarHost> bars(snacks);
            actions.linkTapped = [dialogs, bars](const QString& link) {
                if (dialogs) core::start(handleLinkTap(link, dialogs, bars, launchWithDesktop), QStringLiteral("chat link"));
            };
        }
        inputs.push_back(ChatRowInput{
            QStringLiteral("display_") + m.id, sig.join(QChar(0x1F)), day, int(i) == divider,
            [p, theme, actions, snacks]() -> QObject* { return new MessageBubbleViewModel(p, theme, actions, snacks); }});
    }
    rows_.apply(std::move(inputs));
}

void ChatScreenState::maybeLoadOlder(int largestIndex) {
    if (!currentChatId_ || !page_ || !model_) return;
    auto page = page_.value();
    if (!page) return;
    const int count = int(model_->displayItems.size());
    if (count == 0 || largestIndex < count - kNearOldestItems) return;
    if (!page->state().hasMore || page->state().isLoadingMore) return;
    Logger::debug(QStringLiteral("📜 PAGINATION: Near end (visible=") + QString::number(largestIndex) +
                  QStringLiteral(", total=") + QString::number(count) + QStringLiteral("), loading more"));
    core::start(page->loadMore(), QStringLiteral("chat older page"));
}

void ChatScreenState::reportPositions(const QVariantList& positions) {
    std::vector<chat::ItemPosition> next;
    for (const QVariant& entry : positions) {
        const QVariantList p = entry.toList();
        if (p.size() < 3) continue;
        next.push_back(chat::ItemPosition{p[0].toInt(), p[1].toDouble(), p[2].toDouble()});
    }
    positions_ = next;
    if (auto scroll = scroll_.value()) scroll->state().itemPositionsListener->setPositions(next);
    if (next.empty() || !model_ || model_->displayItems.empty()) return;

    int largest = next.front().index;
    for (const auto& p : next) largest = std::max(largest, p.index);
    maybeLoadOlder(largest);

    // The floating date of the lowest fully shown row, hidden at the newest row.
    QString header = floatingHeader_;
    bool newestShown = false;
    for (const auto& p : next) newestShown = newestShown || (p.index == 0 && p.itemLeadingEdge >= -0.1);
    if (newestShown) {
        header.clear();
    } else {
        const chat::ItemPosition* lowest = nullptr;
        for (const auto& p : next)
            if (p.itemLeadingEdge >= 0 && (!lowest || p.itemLeadingEdge < lowest->itemLeadingEdge)) lowest = &p;
        if (lowest && lowest->index < int(model_->displayItems.size()))
            header = formatDateSeparator(model_->displayItems[size_t(lowest->index)].primaryMessage().createdAt);
    }

    const bool bottom = atBottom();
    const bool button = showScrollToBottom(next, bottom, unseenIncomingCount_);
    bool dirty = header != floatingHeader_ || button != showScrollToBottom_;
    floatingHeader_ = header;
    showScrollToBottom_ = button;

    if (bottom && (unseenIncomingCount_ != 0 || frozenMessages_ || (unseenBoundaryMessageId_ && !unseenBoundaryRevealed_))) {
        unseenIncomingCount_ = 0;
        frozenMessages_.reset();
        if (unseenBoundaryMessageId_) unseenBoundaryRevealed_ = true;
        onWindowChanged();
        dirty = false;
    } else if (!bottom && unseenBoundaryMessageId_ && unseenBoundaryRevealed_) {
        unseenBoundaryMessageId_.reset();
        unseenBoundaryRevealed_ = false;
        onWindowChanged();
        dirty = false;
    }
    persistAnchorFromLayout();
    if (dirty) Q_EMIT changed();
}

void ChatScreenState::scrollOffsetChanged(double delta) {
    if (std::abs(delta) > 0.5) userHasScrolled_ = true;
}

void ChatScreenState::listAttached(bool attached) {
    leftShownJustNow_ = listAttached_ && !attached && chat::ActiveChatManager::instance().windowActive();
    if (leftShownJustNow_) {
        QPointer<ChatScreenState> self(this);
        leftShownReset_ = core::clock().singleShot(0, [self] {
            if (self) self->leftShownJustNow_ = false;
        });
    }
    listAttached_ = attached;
    // A view kept for later in the split view is not the open chat while it is not drawn.
    if (currentChatId_) {
        if (attached) chat::ActiveChatManager::instance().pushActive(*currentChatId_);
        else chat::ActiveChatManager::instance().popActive(*currentChatId_);
    }
    auto scroll = scroll_.value();
    if (!scroll) return;
    if (attached) scroll->state().itemScrollController->attach(this);
    else scroll->state().itemScrollController->detach();
}

void ChatScreenState::jumpTo(int index, double alignment) { Q_EMIT jumpRequested(index, alignment, false); }
void ChatScreenState::scrollTo(int index, int, chat::ScrollCurve, double alignment) {
    Q_EMIT jumpRequested(index, alignment, true);
}
void ChatScreenState::scrollBy(double, int) {}

void ChatScreenState::scrollToBottom(bool animated) {
    const ScreenScope::Guard guard = screen_.guard();
    QPointer<ChatScreenState> self(this);
    host_.frames.afterNextFrame([self, guard, animated]() {
        if (!alive(self, guard)) return;
        if (auto scroll = self->scroll_.value()) scroll->scrollToBottom(animated);
        if (self->currentChatId_) {
            self->lastPersistedAnchorKey_.reset();
            scroll_anchor::clear(*self->currentChatId_);
        }
    });
}

bool ChatScreenState::back() {
    if (config_.inSplitView) return false;
    return host_.navigator.pop();
}

void ChatScreenState::setDark(bool dark) {
    if (dark_ == dark) return;
    dark_ = dark;
    if (model_) rebuildRows();
}

void ChatScreenState::setViewWidth(qreal width) {
    if (width <= 0 || qAbs(width - viewWidth_) < 1) return;
    viewWidth_ = width;
    if (model_) rebuildRows();
}

// ---- Reading position and divider ----------------------------------------------------

void ChatScreenState::persistAnchorFromLayout() {
    if (!currentChatId_ || anchorRestoreRunning_ || !initDone_->isCompleted() || !model_) return;
    const scroll_anchor::Decision decision = scroll_anchor::fromLayout(positions_, model_->displayItems);
    if (decision.kind == scroll_anchor::Decision::Kind::clear) {
        lastPersistedAnchorKey_.reset();
        scroll_anchor::clear(*currentChatId_);
    } else if (decision.kind == scroll_anchor::Decision::Kind::write) {
        const QString key = *currentChatId_ + QLatin1Char('|') + decision.messageId;
        if (key == lastPersistedAnchorKey_) return;
        lastPersistedAnchorKey_ = key;
        scroll_anchor::write(*currentChatId_, decision.messageId);
    }
}

QCoro::Task<> ChatScreenState::frame(FrameScheduler& frames) {
    auto drawn = std::make_shared<core::Completer<void>>();
    frames.afterNextFrame([drawn]() { drawn->complete(); });
    co_await drawn->wait();
}

QCoro::Task<> ChatScreenState::restoreAnchor(QPointer<ChatScreenState> self) {
    const ScreenScope::Guard guard = self->screen_.guard();
    FrameScheduler& frames = self->host_.frames;
    auto done = self->initDone_;
    co_await done->wait();
    if (!alive(self, guard)) co_return;
    const std::optional<QString> id = self->currentChatId_;
    const std::optional<QString> anchor = id ? scroll_anchor::read(*id) : std::nullopt;
    if (!anchor) {
        self->anchorRestoreRunning_ = false;
        co_return;
    }
    for (int i = 0; i < kAttachFrames && !self->listAttached_; ++i) {
        co_await frame(frames);
        if (!alive(self, guard)) co_return;
    }
    for (int i = 0; i < 2; ++i) {
        co_await frame(frames);
        if (!alive(self, guard)) co_return;
    }
    bool found = false;
    for (int pass = 0; pass < kRestorePasses && !found; ++pass) {
        const int index = self->renderModel().displayIndexOf(*anchor);
        if (index >= 0) {
            found = true;
            if (!self->listAttached_) {
                self->anchorRestoreRunning_ = false;
                co_return;
            }
            const int last = int(self->renderModel().displayItems.size()) - 1;
            Q_EMIT self->jumpRequested(std::clamp(index, 0, std::max(0, last)), scroll_anchor::kRestoreAlignment, false);
            break;
        }
        auto page = self->page_.value();
        if (!page || !page->state().hasMore || page->state().isLoadingMore) break;
        auto loading = page->loadMore();
        co_await std::move(loading);
        if (!alive(self, guard)) co_return;
        co_await frame(frames);
        if (!alive(self, guard)) co_return;
    }
    if (id) scroll_anchor::clear(*id);
    self->lastPersistedAnchorKey_.reset();
    self->anchorRestoreRunning_ = false;
}

int ChatScreenState::unreadDividerRow() {
    if (unreadCountAtOpen_ <= 0) return -1;
    return unread_divider::bannerIndex(renderModel().displayItems, unreadCountAtOpen_, unreadDividerMessageId_);
}

void ChatScreenState::tryLockUnreadDivider() {
    if (unreadCountAtOpen_ <= 0 || unreadDividerMessageId_ || unreadDividerLocked_ || model_->displayItems.empty()) return;
    const std::optional<QString> oldest = unread_divider::oldestUnreadMessageId(model_->displayItems, unreadCountAtOpen_);
    if (!oldest) return;
    unreadDividerLocked_ = true;
    const ScreenScope::Guard guard = screen_.guard();
    QPointer<ChatScreenState> self(this);
    const QString chosen = *oldest;
    host_.frames.endOfFrame([self, guard, chosen]() {
        if (!alive(self, guard) || self->unreadDividerMessageId_) return;
        self->unreadDividerMessageId_ = chosen;
        self->onWindowChanged();
    });
}

void ChatScreenState::maybeScheduleUnreadScroll() {
    if (unreadScrollScheduled_ || !unreadCountLoaded_ || unreadCountAtOpen_ <= 0 || config_.scrollToMessageId) return;
    if (model_->displayItems.empty()) return;
    lastPersistedAnchorKey_.reset();
    if (currentChatId_) scroll_anchor::clear(*currentChatId_);
    unreadScrollScheduled_ = true;
    core::start(unreadScroll(QPointer<ChatScreenState>(this)), QStringLiteral("chat unread scroll"));
}

QCoro::Task<> ChatScreenState::unreadScroll(QPointer<ChatScreenState> self) {
    const ScreenScope::Guard guard = self->screen_.guard();
    FrameScheduler& frames = self->host_.frames;
    co_await frame(frames);
    if (!alive(self, guard)) co_return;
    auto done = self->initDone_;
    co_await done->wait();
    if (!alive(self, guard)) co_return;
    for (int i = 0; i < kUnreadAttachFrames && !self->listAttached_; ++i) {
        co_await frame(frames);
        if (!alive(self, guard)) co_return;
    }
    if (!self->listAttached_) co_return;
    auto page = self->page_ ? self->page_.value() : nullptr;
    if (page && int(self->renderModel().displayItems.size()) < self->unreadCountAtOpen_) {
        auto loading = page->loadUpToCount(std::clamp(self->unreadCountAtOpen_, 0, kMaxUnreadLoad));
        co_await std::move(loading);
        if (!alive(self, guard)) co_return;
        co_await frame(frames);
        if (!alive(self, guard)) co_return;
    }
    if (page && page->state().hasMore && !page->state().isLoadingMore) {
        auto loading = page->loadMore();
        co_await std::move(loading);
        if (!alive(self, guard)) co_return;
        co_await frame(frames);
        if (!alive(self, guard)) co_return;
    }
    const int index = unread_divider::scrollIndex(self->renderModel().displayItems, self->unreadCountAtOpen_,
                                                  self->unreadDividerMessageId_);
    Q_EMIT self->jumpRequested(index, kUnreadAlignment, false);
}

// ---- Group names ---------------------------------------------------------------------

void ChatScreenState::scheduleGroupSenderHydration(const std::vector<chat::Message>& messages) {
    if (!isGroupChat() || messages.empty()) return;
    QSet<QString> ids;
    for (const chat::Message& m : messages) {
        ids.insert(m.senderId);
        if (m.type != QLatin1String("system")) continue;
        const QString content = m.content.value_or(QString()).trimmed();
        if (!content.startsWith(QLatin1Char('{'))) continue;
        const QJsonObject notice = QJsonDocument::fromJson(content.toUtf8()).object();
        if (notice.value(QStringLiteral("k")).toString() != QLatin1String("group_member_added")) continue;
        if (notice.value(QStringLiteral("by")).isString()) ids.insert(notice.value(QStringLiteral("by")).toString());
        for (const QJsonValue& added : notice.value(QStringLiteral("added")).toArray())
            if (added.isString()) ids.insert(added.toString());
    }
    if (const auto own = services_.currentUserId()) ids.remove(*own);
    QStringList sorted(ids.begin(), ids.end());
    sorted.sort();
    const QString key = sorted.join(QLatin1Char(','));
    if (key == senderHydrationKey_) return;
    senderHydrationKey_ = key;
    const ScreenScope::Guard guard = screen_.guard();
    QPointer<ChatScreenState> self(this);
    host_.frames.afterNextFrame([self, guard, sorted]() {
        if (alive(self, guard))
            core::start(mergeGroupSenderNames(self, sorted), QStringLiteral("chat group names"));
    });
}

QCoro::Task<> ChatScreenState::mergeGroupSenderNames(QPointer<ChatScreenState> self, QStringList ids) {
    if (!self) co_return;
    const ScreenScope::Guard guard = self->screen_.guard();
    QStringList missing;
    for (const QString& id : ids)
        if (!id.isEmpty() && !self->groupSenderNames_.contains(id) && !missing.contains(id)) missing << id;
    if (missing.isEmpty()) co_return;
    const QString conversation =
        self->config_.groupId.value_or(self->config_.chatId.value_or(self->currentChatId_.value_or(QString())));

    QHash<QString, QString> found;
    for (const chat::User& user : self->services_.usersByIds(missing)) {
        const QString label = labelOf(user);
        if (!label.isEmpty()) found.insert(user.id, label);
    }
    QStringList unnamed;
    for (const QString& id : missing)
        if (!found.contains(id)) unnamed << id;
    if (!unnamed.isEmpty()) {
        std::optional<QString> error;
        QHash<QString, QString> server;
        try {
            auto fetching = self->services_.profileLabels(unnamed);
            server = co_await std::move(fetching);
        } catch (...) {
            error = core::currentExceptionText();
        }
        if (!alive(self, guard)) co_return;
        if (error) {
            Logger::warning(QStringLiteral("[DIAG_TRACE] group_names conv=") + conversation +
                                QStringLiteral(" profiles_fetch_failed ids=") + QString::number(unnamed.size()) +
                                QStringLiteral(" — will retry on next hydration"),
                            std::nullopt, error);
            // The next window looks them up again.
            self->senderHydrationKey_.reset();
        } else {
            int fallback = 0;
            for (const QString& id : unnamed) {
                QString label = server.value(id);
                if (label.isEmpty()) label = kMember;
                if (label == kMember) ++fallback;
                found.insert(id, label);
            }
            Logger::info(QStringLiteral("[DIAG_TRACE] group_names conv=") + conversation +
                         QStringLiteral(" profiles_ok ids_queried=") + QString::number(unnamed.size()) +
                         QStringLiteral(" member_fallback=") + QString::number(fallback));
        }
    }
    if (found.isEmpty()) co_return;
    for (auto it = found.constBegin(); it != found.constEnd(); ++it) self->groupSenderNames_.insert(it.key(), it.value());
    if (self->currentChatId_) chat::GroupSenderCache::putAll(*self->currentChatId_, found);
    self->updateComposerMembers();
    self->onWindowChanged();
}

// ---- Sending -------------------------------------------------------------------------

qint64 ChatScreenState::nextOptimisticSequenceNumber() const {
    if (!model_ || model_->messages.empty()) return 1;
    qint64 largest = model_->messages.front().sequenceNumber;
    for (const chat::Message& m : model_->messages) largest = std::max(largest, m.sequenceNumber);
    return largest + 1;
}

std::optional<chat::Message> ChatScreenState::replyForThisChat() const {
    auto reply = reply_ ? reply_.value() : nullptr;
    if (!reply || !reply->state().replyingTo || !currentChatId_) return std::nullopt;
    if (reply->state().conversationId != currentChatId_) return std::nullopt;
    return reply->state().replyingTo;
}

void ChatScreenState::updateComposerContext() {
    ComposerContext context;
    context.conversationId = currentChatId_;
    context.isGroupChat = isGroupChat();
    auto reply = reply_ ? reply_.value() : nullptr;
    if (const auto replying = replyForThisChat(); replying && reply) {
        context.isReplying = true;
        context.replyPreviewText = reply->state().replyPreviewText();
        context.replySenderName = reply->state().senderLabel;
    }
    composer_->setContext(context);
}

void ChatScreenState::updateComposerMembers() {
    if (!isGroupChat()) return;
    QList<GroupMember> members;
    for (const QString& id : memberIds_) members.append(GroupMember{id, groupSenderNames_.value(id, kMember), QString()});
    std::sort(members.begin(), members.end(),
              [](const GroupMember& a, const GroupMember& b) { return a.label.localeAwareCompare(b.label) < 0; });
    composer_->setGroupMembers(members, services_.currentUserId().value_or(QString()));
}

void ChatScreenState::sendText(const QString& wireText, bool isAnnouncement) {
    core::start(sendTextSteps(QPointer<ChatScreenState>(this), wireText, isAnnouncement), QStringLiteral("chat send"));
}

QCoro::Task<> ChatScreenState::sendTextSteps(QPointer<ChatScreenState> self, QString wireText, bool isAnnouncement) {
    if (!self) co_return;
    const ScreenScope::Guard guard = self->screen_.guard();
    QString text = wireText.trimmed();
    if (text.isEmpty()) co_return;
    if (!self->isGroupChat() && !self->config_.contactId) co_return;
    const std::optional<QString> own = self->services_.currentUserId();
    if (!own) co_return;
    // A second press while the conversation is being created is not a second message.
    if (self->creatingChat_) co_return;
    // Tracking parameters of its links; a dismissed question keeps the text unsent.
    const std::optional<QString> checked = co_await applySenderTrackerRule(text, self->host_.dialogs);
    if (!checked || !alive(self, guard)) co_return;
    text = *checked;

    const std::optional<chat::Message> reply = self->replyForThisChat();
    std::optional<QString> replyPreview;
    if (auto notifier = self->reply_.value(); notifier && reply) replyPreview = notifier->state().replyPreviewText();
    self->controller_->clear();
    if (auto notifier = self->reply_.value()) notifier->clearReply();
    if (self->draftKeeper_) self->draftKeeper_->textSent();

    if (self->config_.isNoteToSelf && self->currentChatId_) {
        chat::NoteToSelf note;
        note.messageId = QUuid::createUuid().toString(QUuid::WithoutBraces);
        note.senderId = *own;
        note.content = text;
        if (reply) {
            note.replyToMessageId = reply->id;
            note.replyPreview = replyPreview;
            note.replyMessageType = reply->type;
        }
        try {
            chat::DatabaseService::instance().sendNoteToSelfMessage(*self->currentChatId_, note);
        } catch (...) {
            self->restoreUnsent(wireText, reply, core::currentExceptionText());
        }
        co_return;
    }

    const QString messageId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    std::optional<QString> conversationId = self->currentChatId_;
    const std::optional<QString> groupTarget = self->config_.groupId ? self->config_.groupId : self->config_.chatId;
    if (!conversationId && self->isGroupChat() && groupTarget) {
        conversationId = groupTarget;
        self->setCurrentChatId(*groupTarget);
    }
    if (!conversationId) {
        if (!self->config_.contactId) co_return;
        const QString peer = *self->config_.contactId;
        QString name = QStringLiteral("your contact");
        for (const chat::User& user : self->services_.usersByIds({peer}))
            name = chat::user_display_name::resolveSafeUserLabel(user.displayName, name, user.username, user.nickname);
        self->creatingChat_ = true;
        self->waitingText_ = QStringLiteral("Creating encrypted chat with ") + name + QStringLiteral("...");
        QPointer<Navigator> navigator(&self->host_.navigator);
        const int dialog = navigator->showDialog(QStringLiteral("creating_chat"),
                                                 {{"message", self->waitingText_}, {"dismissible", false}});
        Q_EMIT self->changed();
        std::optional<QString> error;
        QString created;
        try {
            auto creating = self->services_.createDirectChat(peer);
            created = co_await std::move(creating);
        } catch (...) {
            error = core::currentExceptionText();
        }
        if (navigator) navigator->close(dialog);
        if (!alive(self, guard)) {
            if (error) Logger::error(QStringLiteral("💥 ChatScreen: Error in optimistic UI update: ") + *error);
            else if (!created.isEmpty()) DraftService::instance().saveDraft(created, wireText);
            co_return;
        }
        self->creatingChat_ = false;
        self->waitingText_.clear();
        if (error || created.isEmpty()) {
            const QString why = error.value_or(QStringLiteral("no conversation"));
            Logger::error(QStringLiteral("💥 ChatScreen: Error in optimistic UI update: ") + why);
            self->restoreUnsent(wireText, reply, why);
            Q_EMIT self->changed();
            co_return;
        }
        conversationId = created;
        self->setCurrentChatId(created);
        chat::ActiveChatManager::instance().pushActive(created);
        Q_EMIT self->conversationCreated(peer, created);
    }

    if (auto pending = self->pending_.value())
        pending->addPendingMessage(optimisticText(messageId, *conversationId, *own, text, reply, replyPreview,
                                                  isAnnouncement, self->nextOptimisticSequenceNumber()));
    self->scrollToBottom(false);

    chat::MessageService::SendOptions options;
    options.providedMessageId = messageId;
    if (reply) {
        options.replyToMessageId = reply->id;
        options.replyPreviewContent = replyPreview;
        options.replyMessageType = reply->type;
    }
    options.recipientId = self->isGroupChat() ? std::nullopt : self->config_.contactId;
    options.isAnnouncement = isAnnouncement;
    self->enqueueSend(text, messageId, *conversationId, std::move(options));
}

void ChatScreenState::restoreUnsent(const QString& wireText, const std::optional<chat::Message>& reply,
                                    const QString& error) {
    // Never over what the user typed since.
    if (controller_->text().isEmpty()) {
        setWireText(wireText);
        if (reply && currentChatId_)
            if (auto notifier = reply_.value()) notifier->setReplyingTo(*reply, *currentChatId_, QString());
    }
    if (currentChatId_) DraftService::instance().saveDraft(*currentChatId_, controller_->wireText());
    host_.snackBars.show(sendFailureText(error), kSnackMs);
}

void ChatScreenState::enqueueSend(QString content, QString messageId, QString conversationId,
                                  chat::MessageService::SendOptions options) {
    std::shared_ptr<chat::PendingMessages> pending = pending_.value();
    QPointer<SnackBarHost> snacks(&host_.snackBars);
    QPointer<ChatScreenState> self(this);
    const ScreenScope::Guard guard = screen_.guard();
    // A send that failed outright gives its text back: to the field when the screen is
    // still open and the field is empty, else to the conversation's draft.
    std::function<void(QString)> restore = [self, guard, pending, content, messageId, conversationId](QString) {
        if (alive(self, guard) && self->controller_->text().isEmpty()) {
            if (pending) pending->removePendingMessages({messageId});
            self->setWireText(content);
            DraftService::instance().saveDraft(conversationId, content);
            return;
        }
        if (!DraftService::instance().getDraft(conversationId)) {
            if (pending) pending->removePendingMessages({messageId});
            DraftService::instance().saveDraft(conversationId, content);
        }
    };
    ChatScreenServices services = services_;
    sendQueue_->enqueue([services, pending, snacks, restore, content, conversationId, messageId, options]() {
        return sendToBackend(services, pending, snacks, restore, content, conversationId, messageId, options);
    });
}

void ChatScreenState::resendFailed(const QString& content, const QString& conversationId, const QString& messageId) {
    chat::MessageService::SendOptions options;
    options.providedMessageId = messageId;
    options.recipientId = isGroupChat() ? std::nullopt : config_.contactId;
    ChatScreenServices services = services_;
    std::shared_ptr<chat::PendingMessages> pending = pending_.value();
    QPointer<SnackBarHost> snacks(&host_.snackBars);
    sendQueue_->enqueue([services, pending, snacks, content, conversationId, messageId, options]() {
        return sendToBackend(services, pending, snacks, {}, content, conversationId, messageId, options);
    });
}

// ---- Header and slots ----------------------------------------------------------------

QString ChatScreenState::title() const {
    if (config_.isNoteToSelf) return QStringLiteral("my notes");
    if (chat_ && chat_->name && !chat_->name->trimmed().isEmpty()) return chat_->name->trimmed();
    if (!isGroupChat() && config_.contactId)
        for (const chat::User& user : services_.usersByIds({*config_.contactId})) {
            const QString label = labelOf(user);
            if (!label.isEmpty()) return label;
        }
    return config_.contactName;
}

QString ChatScreenState::avatarLetter() const {
    const QString t = title().trimmed();
    return t.isEmpty() ? QStringLiteral("?") : t.left(1).toUpper();
}

int ChatScreenState::memberCount() const {
    if (!isGroupChat()) return 0;
    if (liveMemberCount_) return *liveMemberCount_;
    if (chat_) {
        const int n = int(idList(chat_->participantIds).size());
        if (n > 0) return n;
    }
    return int(groupSenderNames_.size());
}

QString ChatScreenState::messageArea() const {
    auto page = page_ ? page_.value() : nullptr;
    const bool hasRows = rows_.rowCount() > 0;
    if (page && page->state().isLoading && !hasRows) return QStringLiteral("loading");
    if (anchorWarmupActive_) return QStringLiteral("warmup");
    if (page && page->state().error) return QStringLiteral("error");
    if (!hasRows) return QStringLiteral("empty");
    return QStringLiteral("list");
}

QString ChatScreenState::errorText() const {
    auto page = page_ ? page_.value() : nullptr;
    if (!page || !page->state().error) return {};
    return QStringLiteral("Error loading messages: ") + *page->state().error;
}

QString ChatScreenState::emptyText() const { return QStringLiteral("Send a message to ") + config_.contactName; }

bool ChatScreenState::loadingOlder() const {
    auto page = page_ ? page_.value() : nullptr;
    return page && page->state().isLoadingMore;
}

QString ChatScreenState::bottomSlot() const {
    if (isGroupChat() && !membershipChecked_) return QStringLiteral("none");
    if (isGroupChat() && !isGroupMember_) return QStringLiteral("left");
    if (isOtherUserBlocked_) return QStringLiteral("blocked");
    return QStringLiteral("composer");
}

QString ChatScreenState::bottomText() const {
    const QString slot = bottomSlot();
    if (slot == QLatin1String("left")) return QStringLiteral("You can no longer send messages to this group.");
    if (slot == QLatin1String("blocked")) return QStringLiteral("You blocked ") + config_.contactName;
    return {};
}

QString ChatScreenState::unseenBadge() const {
    if (unseenIncomingCount_ <= 0) return {};
    return unseenIncomingCount_ > 9 ? QStringLiteral("9+") : QString::number(unseenIncomingCount_);
}

}  // namespace velm::app
