#include "velm_rodavuz/screens/chat/chat_screen_state.h"
#include "velm_rodavuz/screens/calls/call_button.h"
#include "velm_rodavuz/screens/calls/missed_call_badge.h"
#include "velm_rodavuz/screens/chat/reaction_emoji_sheet.h"
#include "velm_rodavuz/screens/chat/composer/composer_extras.h"

#include "core/activity.h"
#include "core/async.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/database/live_query.h"
#include "velm_chat/providers/chat_input.h"
#include "velm_chat/providers/chat_scroll_provider.h"
#include "velm_chat/providers/pending_messages_provider.h"
#include "velm_chat/providers/reply_state_provider.h"
#include "velm_rodavuz/screens/chat/announcements_banner.h"
#include "velm_rodavuz/screens/chat/chat_screen_info_routes.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_rodavuz/screens/chat/chat_screen_parts.h"
#include "velm_rodavuz/screens/chat/chat_screen_selection.h"
#include "velm_rodavuz/screens/chat/forward_sheet.h"
#include "velm_rodavuz/screens/chat/avatar_actions_sheet.h"
#include "velm_rodavuz/screens/chat/bubbles/message_bubble_view_model.h"
#include "velm_rodavuz/screens/chat/reply_thread_sheet.h"
#include "velm_rodavuz/screens/contacts/chat_opener.h"
#include "velm_rodavuz/screens/conversations/avatar_sheet_wiring.h"
#include "velm_rodavuz/screens/conversations/chat_list_person_actions.h"
#include "velm_rodavuz/screens/chat/composer/mention_text_editing_controller.h"
#include "velm_rodavuz/screens/chat/composer/message_input_view_model.h"
#include "velm_rodavuz/screens/chat/scroll_anchor.h"
#include "velm_rodavuz/screens/chat/send_previews.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/frame_scheduler.h"
#include "velm_rodavuz/utils/logger.h"
#include "velm_rodavuz/widgets/retention_marks.h"
#include "velm_rodavuz/screens/contacts/nickname_dialog.h"
#include "velm_rodavuz/widgets/group_avatar.h"
#include "velm_rodavuz/widgets/user_avatar.h"
#include "velm_chat/services/friendship/friendship_service.h"
#include "velm_chat/services/friendship/version_notifier.h"
#include "velm_rodavuz/screens/chat/friendship_banner.h"
#include "velm_rodavuz/screens/chat/group_reinvite_banner.h"

namespace velm::app {

namespace {
// The header's disc is 32 pixels wide.
constexpr double kHeaderAvatarRadius = 16;
}  // namespace

using namespace chat_screen;

ChatScreenState::ChatScreenState(Host host, ChatScreenConfig config, ChatScreenServices services, QObject* parent)
    : QObject(parent), host_(host), config_(std::move(config)),
      services_(withDefaultServices(std::move(services), &host.scope)) {
    mountSession_ = core::clock().nowMicros();
    selection_ = std::make_unique<ChatScreenSelection>(*this, services_.forwarding);
    thread_ = std::make_unique<ReplyThreadSheet>();
    groupAvatar_ = std::make_unique<GroupAvatarState>();
    connect(this, &ChatScreenState::changed, this, &ChatScreenState::configureGroupAvatar);
    makeSearchAndGallery();
    QPointer<ChatScreenState> screen(this);
    avatarSheet_ = std::make_unique<ChatAvatarActionsSheet>(host_.scope, [screen](const ChatToOpen& chat) {
        if (screen) screen->host_.navigator.push(QStringLiteral("chat"), ChatOpener::pageArgumentsFor(chat));
    });
    {
        personActions_ = new ChatListPersonActions(host_.scope, host_.snackBars, {}, this);
        Navigator* navigator = &host_.navigator;
        SnackBarHost* snackBars = &host_.snackBars;
        DialogService* dialogs = host_.dialogs;
        avatar_sheet_wiring::Hosts hosts;
        hosts.navigator = [navigator]() -> Navigator& { return *navigator; };
        hosts.snackBars = [snackBars]() -> SnackBarHost& { return *snackBars; };
        if (dialogs) hosts.dialogs = [dialogs]() -> DialogService& { return *dialogs; };
        hosts.scope = &host_.scope;
        ChatAvatarActionsSheet::Actions actions;
        avatar_sheet_wiring::addFriendshipHooks(actions);
        avatarSheet_->setActions(avatar_sheet_wiring::withProgramDoors(std::move(actions), std::move(hosts), personActions_));
    }
    if (config_.contactId && !config_.contactId->isEmpty() && !config_.isNoteToSelf && !config_.groupId) {
        CallPlacementRequest call;
        call.navigator = &host_.navigator;
        call.snackBars = &host_.snackBars;
        call.conversationId = config_.chatId;
        call.peerId = *config_.contactId;
        call.peerName = config_.contactName;
        const QString peer = *config_.contactId;
        call.resolveConversation = [peer]() { return call_placement::directChatId(peer); };
        callButton_ = new CallButton(std::move(call), std::nullopt, this);
        // Opening the chat is looking at its caller's missed calls.
        MissedCallBadge::instance().markSeenForPeer(peer);
    }
    retention_ = std::make_unique<RetentionBadge>(host_.scope, true);
    membership_.isOtherUserBlocked = config_.initiallyBlocked;
    if (config_.contactId && !config_.contactId->isEmpty() && !config_.isNoteToSelf) {
        // The header's disc follows the peer's refresh stamp: a new picture shows live.
        auto avatar = std::make_unique<RefreshingUserAvatar>(host_.scope);
        avatar->show(*config_.contactId, config_.contactName, kHeaderAvatarRadius);
        peerAvatar_ = std::move(avatar);
    }

    scroll_ = host_.scope.listen(chat::chatScrollProvider(QStringLiteral("mount_") + QString::number(mountSession_)));
    if (auto scroll = scroll_.value())
        screen_.keep(connect(scroll->state().scrollOffsetChanges.get(), &chat::ScrollOffsetListener::offsetChanged,
                             this, [this](double delta) { window_.scrollOffsetChanged(delta); }));
    pending_ = host_.scope.listen(chat::unifiedPendingMessagesProvider);
    pending_.onChange([this]() { window_.onWindowChanged(); });
    reply_ = host_.scope.listen(chat::replyStateNotifierProvider);
    reply_.onChange([this]() { sending_.updateComposerContext(); });

    core::start(QStringLiteral("chat screen opening"),
                [this] { return ChatScreenOpening::initialize(QPointer<ChatScreenState>(this)); });

    const ScreenScope::Guard guard = screen_.guard();
    QPointer<ChatScreenState> self(this);
    host_.frames.afterNextFrame([self, guard]() {
        if (alive(self, guard)) self->replyEdit_.settleReplyOnOpen();
    });
    membership_.check();
    blocking_.checkIfUserIsBlocked();
    setUpBanners();
    core::start(ChatScreenOpening::checkPublicKeyVersions(QPointer<ChatScreenState>(this)),
                QStringLiteral("chat key check"));
    if (config_.sharedText && !config_.sharedText->trimmed().isEmpty()) {
        screen_.keep(core::clock().singleShot(150, [self, guard]() {
            if (alive(self, guard)) self->sending_.input->setText(*self->config_.sharedText);
        }));
    }
    sending_.updateComposerContext();
    shared_.schedule();
    setupVoiceAutoPlay();

    infoRoutes_ = std::make_unique<ChatScreenInfoRoutes>(*this);
    AnnouncementsBanner::Hooks banner;
    banner.isAdmin = [self]() { return self && self->sending_.isGroupAdmin(); };
    banner.open = [self](const QString& id) {
        if (self) self->infoRoutes_->openAnnouncement(id);
    };
    banner.dismiss = [self](const QString& id) {
        if (!self) return;
        core::start(dismissAnnouncementAndTell(self->services_.messageActions.dismissAnnouncement, id,
                                               QPointer<SnackBarHost>(&self->host_.snackBars)),
                    QStringLiteral("announcement dismiss"));
    };
    announcements_ = std::make_unique<AnnouncementsBanner>(std::move(banner));
    // Followed once the conversation is known to be a group.
    connect(this, &ChatScreenState::changed, announcements_.get(), [this]() {
        announcements_->follow(isGroupChat() ? currentChatId_ : std::nullopt);
    });
}

ChatScreenState::~ChatScreenState() {
    Logger::info(QStringLiteral("🚪 ChatScreen disposing - clearing active chat"));
    replyEdit_.keepReplyForReopening();
    clearVoiceAutoPlay();
    try {
        reading_.persistAnchorFromLayout();
        if (currentChatId_ && window_.atBottom()) scroll_anchor::clear(*currentChatId_);
    } catch (...) {
        // The reading position is a convenience; closing goes on.
    }
    screen_.close();
    if (auto scroll = scroll_.value()) scroll->state().itemScrollController->detach();
    opening_.close();
}

QCoro::Task<> ChatScreenState::initialized() {
    auto done = initDone_;
    co_await done->wait();
}

void ChatScreenState::clearChat(const QVariantList& kept) {
    QList<int> places;
    for (const QVariant& v : kept) places << v.toInt();
    clearing_.clearKeeping(places);
}

QCoro::Task<bool> ChatScreenState::scrollToMessageAndWait(QString messageId) {
    auto jumping = ChatScreenJump::run(QPointer<ChatScreenState>(this), std::move(messageId));
    const bool reached = co_await std::move(jumping);
    co_return reached;
}

QObject* ChatScreenState::selectionObject() { return selection_.get(); }
QObject* ChatScreenState::reactionEmojiSheetObject() { return &actions_.emojiSheet(); }
QObject* ChatScreenState::forwardSheetObject() { return &selection_->sheet(); }

QObject* ChatScreenState::replyThreadObject() { return thread_.get(); }
QObject* ChatScreenState::avatarActionsObject() { return avatarSheet_.get(); }
QObject* ChatScreenState::personActionsObject() const { return personActions_; }

void ChatScreenState::followReplyCounts(const QString& chatId) {
    replyCounts_.reset();
    if (!chat::ChatSession::current()) return;
    try {
        replyCounts_ = chat::DatabaseService::instance().watchReplyCounts(chatId);
    } catch (...) {
        Logger::warning(QStringLiteral("Reply counts unavailable: ") + core::currentExceptionText());
        return;
    }
    // The bubbles carry their thread chips: a new count redraws the rows it changes.
    connect(replyCounts_.get(), &chat::LiveQueryBase::changed, this, [this]() {
        if (window_.model()) window_.onWindowChanged();
    });
    if (window_.model()) window_.onWindowChanged();
}

int ChatScreenState::replyCountOf(const QString& messageId) const {
    return replyCounts_ ? replyCounts_->value().value(messageId) : 0;
}

void ChatScreenState::openReplyThread(const QString& messageId) {
    if (!currentChatId_) return;
    ReplyThreadSheet::Opening o;
    o.messageId = messageId;
    o.conversationId = *currentChatId_;
    const std::optional<chat::Chat> row = services_.chatRow(*currentChatId_);
    o.title = row && row->name && !row->name->isEmpty() ? *row->name : config_.contactName;
    o.isGroup = isGroupChat();
    if (o.isGroup) o.senderNames = membership_.groupSenderNames;
    o.ownId = services_.currentUserId();
    o.theme = std::make_shared<const BubbleTheme>(window_.bubbleTheme());
    QPointer<ChatScreenState> self(this);
    o.onJumpToMessage = [self](const QString& id) {
        if (self) self->jump_.scrollToMessage(id);
    };
    thread_->show(std::move(o));
}

QObject* ChatScreenState::composerObject() { return sending_.composer.get(); }
QObject* ChatScreenState::composerExtrasObject() { return sending_.extras.get(); }

QObject* ChatScreenState::peerAvatarObject() const { return peerAvatar_.get(); }
QObject* ChatScreenState::groupAvatarObject() const { return groupAvatar_.get(); }

void ChatScreenState::configureGroupAvatar() {
    if (!isGroupChat()) return;
    const QString id = membership_.groupConversationId();
    if (id.isEmpty()) return;
    std::optional<QString> url;
    const std::optional<chat::Chat>& row = membership_.localChat;
    if (row && row->avatarUrl && !row->avatarUrl->trimmed().isEmpty()) url = row->avatarUrl;
    groupAvatar_->configure(id, title(), url, 16);
}
QObject* ChatScreenState::retentionObject() const { return retention_.get(); }

void ChatScreenState::setUpBanners() {
    friendshipBanner_ = std::make_unique<FriendshipBanner>(services_.safety, host_.snackBars, host_.dialogs);
    if (config_.contactId) friendshipBanner_->show(*config_.contactId, membership_.title());
    QPointer<ChatScreenState> self(this);
    reinviteBanner_ = std::make_unique<GroupReinviteBanner>(services_.safety, host_.snackBars, [self]() {
        return ChatScreenMembership::recheckLocalMembership(self);
    });
    reinviteBanner_->show(membership_.groupConversationId(), config_.contactName);
    // The bottom slot follows the friendship cache (requests, invitations).
    screen_.keep(connect(&NicknameRevisionProvider::instance(), &NicknameRevisionProvider::changed, this, [this]() {
        const std::optional<NicknameRevision>& revision = NicknameRevisionProvider::instance().value();
        if (screen_.alive() && revision) membership_.nicknameChanged(revision->userId);
    }));
    screen_.keep(connect(&chat::FriendshipService::cacheVersion(), &chat::VersionNotifier::changed, this, [this]() {
        if (!screen_.alive() || !friendshipBanner_) return;
        friendshipBanner_->refresh();
        Q_EMIT changed();
    }));
    screen_.keep(connect(this, &ChatScreenState::changed, reinviteBanner_.get(), [this]() {
        reinviteBanner_->show(membership_.groupConversationId(), config_.contactName);
    }));
}

QObject* ChatScreenState::friendshipBannerObject() const { return friendshipBanner_.get(); }
QObject* ChatScreenState::reinviteBannerObject() const { return reinviteBanner_.get(); }

QObject* ChatScreenState::announcementsObject() const { return announcements_.get(); }

void ChatScreenState::openDetails() { infoRoutes_->openDetails(); }
void ChatScreenState::openStarredMessages() { infoRoutes_->openStarredMessagesList(); }
bool ChatScreenState::hasStarredList() const { return infoRoutes_->starredConversationId().has_value(); }
bool ChatScreenState::hasDetails() const {
    return isGroupChat() || (!config_.isNoteToSelf && !config_.contactId.value_or(QString()).isEmpty());
}

QObject* ChatScreenState::sendPreviewsObject() { return &shared_.previews(); }

bool ChatScreenState::back() {
    // While searching, back leaves the search first.
    if (search_->active()) {
        search_->exit();
        return true;
    }
    if (config_.inSplitView) return false;
    return host_.navigator.pop();
}

void ChatScreenState::leave() {
    if (config_.inSplitView) {
        Q_EMIT closeRequested();
        return;
    }
    host_.navigator.pop();
}

void ChatScreenState::requestJump(int index, double alignment, bool animated) {
    window_.placementDone();
    Q_EMIT jumpRequested(index, alignment, animated);
}
void ChatScreenState::jumpTo(int index, double alignment) { requestJump(index, alignment, false); }
// Only a row likely laid out already is scrolled to: a far one's place is an estimate that
// the scroll itself changes, so it is jumped to.
void ChatScreenState::scrollTo(int index, int, chat::ScrollCurve, double alignment) {
    requestJump(index, alignment, ChatScreenJump::targetIsLikelyLaidOut(window_.positions, index));
}
void ChatScreenState::scrollBy(double, int) {}

}  // namespace velm::app
