#pragma once

#include "core/clock.h"
#include "core/completer.h"
#include "core/providers.h"
#include "velm_chat/providers/positioned_list_handles.h"
#include "velm_rodavuz/screens/chat/chat_message_rows.h"
#include "velm_rodavuz/screens/chat/chat_screen_blocking.h"
#include "velm_rodavuz/screens/chat/chat_render_model.h"
#include "velm_rodavuz/screens/chat/chat_screen_clearing.h"
#include "velm_rodavuz/screens/chat/chat_screen_config.h"
#include "velm_rodavuz/screens/chat/chat_screen_jump.h"
#include "velm_rodavuz/screens/chat/chat_screen_membership.h"
#include "velm_rodavuz/screens/chat/chat_screen_message_actions.h"
#include "velm_rodavuz/screens/chat/chat_screen_opening.h"
#include "velm_rodavuz/screens/chat/chat_screen_reading_position.h"
#include "velm_rodavuz/screens/chat/chat_screen_reply_edit.h"
#include "velm_rodavuz/screens/chat/chat_screen_reporting.h"
#include "velm_rodavuz/screens/chat/chat_screen_sending.h"
#include "velm_rodavuz/screens/chat/chat_screen_shared_media.h"
#include "velm_rodavuz/screens/chat/chat_screen_services.h"
#include "velm_rodavuz/screens/chat/chat_screen_window.h"
#include "velm_rodavuz/screens/chat/group_reading_aids.h"
#include "velm_rodavuz/utils/screen_scope.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>

#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace velm::chat {
class ChatScroll;
class PaginatedMessagesNotifier;
class PendingMessages;
class ReplyStateNotifier;
template <typename T>
class LiveQuery;
}  // namespace velm::chat

namespace velm::app {

class AnnouncementsBanner;
class DialogService;
class FriendshipBanner;
class GroupReinviteBanner;
class FrameScheduler;
class Navigator;
class SnackBarHost;
class RetentionBadge;
class UserAvatarState;
class GroupAvatarState;
class WindowLifecycle;

// The conversation screen, the one object its view binds to. It composes one part per
// concern, each in its own unit: opening and read marking (ChatScreenOpening), the header
// and group membership with the members' names (ChatScreenMembership), the message window
// with its rows and scrolling (ChatScreenWindow), the reading position and the "New
// messages" divider (ChatScreenReadingPosition), and sending with the composer's actions
// (ChatScreenSending). The parts reach each other and the shared subscriptions through it.
class ChatScreenSelection;
class InChatSearch;
class MediaGallery;
class ChatScreenInfoRoutes;
class ReplyThreadSheet;
class ChatAvatarActionsSheet;
class ChatListPersonActions;

class ChatScreenState final : public QObject, public chat::PositionedListView {
    Q_OBJECT
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString avatarLetter READ avatarLetter NOTIFY changed)
    Q_PROPERTY(bool isGroupChat READ isGroupChat NOTIFY changed)
    Q_PROPERTY(bool showBack READ showBack CONSTANT)
    Q_PROPERTY(int memberCount READ memberCount NOTIFY changed)
    Q_PROPERTY(QString messageArea READ messageArea NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)
    Q_PROPERTY(bool loadingOlder READ loadingOlder NOTIFY changed)
    Q_PROPERTY(QString bottomSlot READ bottomSlot NOTIFY changed)
    Q_PROPERTY(QString bottomText READ bottomText NOTIFY changed)
    Q_PROPERTY(bool showScrollToBottom READ showScrollToBottomButton NOTIFY changed)
    // The list is built at the remembered reading position but not drawn until its row is placed.
    Q_PROPERTY(bool listHidden READ listHidden NOTIFY changed)
    Q_PROPERTY(bool rowsAwaitPlacing READ rowsAwaitPlacing NOTIFY rowsAwaitPlacingChanged)
    Q_PROPERTY(QString unseenBadge READ unseenBadge NOTIFY changed)
    Q_PROPERTY(QString floatingHeader READ floatingHeader NOTIFY changed)
    Q_PROPERTY(QString waitingText READ waitingText NOTIFY changed)
    Q_PROPERTY(QObject* rows READ rowsObject CONSTANT)
    Q_PROPERTY(QObject* composer READ composerObject CONSTANT)
    Q_PROPERTY(QObject* composerExtras READ composerExtrasObject CONSTANT)
    Q_PROPERTY(QString longMessageText READ longMessageText NOTIFY changed)
    // The whole text's sheet is drawn in its bubble's colours and direction.
    Q_PROPERTY(QColor longMessageForeground READ longMessageForeground NOTIFY changed)
    Q_PROPERTY(QColor longMessageBackground READ longMessageBackground NOTIFY changed)
    Q_PROPERTY(bool longMessageRightToLeft READ longMessageRightToLeft NOTIFY changed)
    // The person's picture state of a direct chat; null for groups and the notes chat.
    Q_PROPERTY(QObject* peerAvatar READ peerAvatarObject CONSTANT)
    // The header's group picture (a group chat) as the chat row names it.
    Q_PROPERTY(QObject* groupAvatar READ groupAvatarObject CONSTANT)
    // The message context menu of this conversation.
    Q_PROPERTY(QObject* messageMenu READ messageMenuObject CONSTANT)
    Q_PROPERTY(QObject* reactionEmojiSheet READ reactionEmojiSheetObject CONSTANT)
    Q_PROPERTY(QObject* reactorsSheet READ reactorsSheetObject CONSTANT)
    Q_PROPERTY(QObject* longMessageSearch READ longMessageSearchObject CONSTANT)
    // The group's active announcements above the messages.
    Q_PROPERTY(QObject* announcements READ announcementsObject CONSTANT)
    Q_PROPERTY(bool isNoteToSelf READ isNoteToSelf CONSTANT)
    // Selection mode with its bar, and the forward target sheet.
    Q_PROPERTY(QObject* selection READ selectionObject CONSTANT)
    Q_PROPERTY(QObject* forwardSheet READ forwardSheetObject CONSTANT)
    // The header menu's "Auto-delete" sheet of this chat.
    Q_PROPERTY(QObject* retentionSheet READ retentionSheetObject CONSTANT)
    // The title's auto-delete clock (a RetentionBadge) for the current conversation.
    Q_PROPERTY(QObject* retention READ retentionObject CONSTANT)
    // A group's "Jump to mention" button, and the floating name of a run cut off at the top.
    Q_PROPERTY(bool hasPendingMention READ hasPendingMention NOTIFY changed)
    Q_PROPERTY(QString senderPillName READ senderPillName NOTIFY senderPillChanged)
    Q_PROPERTY(QColor senderPillColor READ senderPillColor NOTIFY senderPillChanged)
    // Direct replies per message, and the sheet of one message's thread.
    Q_PROPERTY(QObject* replyThread READ replyThreadObject CONSTANT)
    // The sheet of a person whose mention was tapped.
    Q_PROPERTY(QObject* avatarActions READ avatarActionsObject CONSTANT)
    // The avatar sheet's "Forward" and "Set nickname" views.
    Q_PROPERTY(QObject* personActions READ personActionsObject CONSTANT)
    Q_PROPERTY(bool noteToSelfHidden READ noteToSelfHidden NOTIFY changed)
    // The send preview pushed over the conversation (shared content's).
    Q_PROPERTY(QObject* sendPreviews READ sendPreviewsObject CONSTANT)
    // The search mode over this conversation, and the gallery a tapped image opens.
    Q_PROPERTY(QObject* search READ searchObject CONSTANT)
    Q_PROPERTY(QObject* gallery READ galleryObject CONSTANT)
    // The bottom slot's banners: a chat request with a non-friend, an invitation back into a group.
    Q_PROPERTY(QObject* friendshipBanner READ friendshipBannerObject CONSTANT)
    // The header's voice call of a one-to-one chat; null elsewhere.
    Q_PROPERTY(QObject* callButton READ callButtonObject CONSTANT)
    Q_PROPERTY(bool callOffered READ callOffered NOTIFY changed)
    Q_PROPERTY(QObject* reinviteBanner READ reinviteBannerObject CONSTANT)
    // The header opens the contact's or the group's details.
    Q_PROPERTY(bool hasDetails READ hasDetails NOTIFY changed)
    Q_PROPERTY(bool hasStarredList READ hasStarredList NOTIFY changed)

public:
    static constexpr int kRestorePasses = ChatScreenReadingPosition::kRestorePasses;
    static constexpr int kAttachFrames = ChatScreenReadingPosition::kAttachFrames;
    static constexpr int kUnreadAttachFrames = ChatScreenReadingPosition::kUnreadAttachFrames;
    static constexpr int kMaxUnreadLoad = ChatScreenReadingPosition::kMaxUnreadLoad;
    static constexpr int kNearOldestItems = ChatScreenWindow::kNearOldestItems;
    static constexpr double kUnreadAlignment = ChatScreenReadingPosition::kUnreadAlignment;

    struct Host {
        core::ProviderScope& scope;
        Navigator& navigator;
        SnackBarHost& snackBars;
        FrameScheduler& frames;
        // Asks before a tapped link opens; without it links do not open.
        DialogService* dialogs = nullptr;
        // The program window's pauses and returns, which the camera follows (not owned).
        WindowLifecycle* lifecycle = nullptr;
    };

    ChatScreenState(Host host, ChatScreenConfig config, ChatScreenServices services = {}, QObject* parent = nullptr);
    // Persists the reading position, marks the chat read once more, saves the draft and
    // releases the active-chat slot. Queued sends still go out.
    ~ChatScreenState() override;

    const ChatScreenConfig& config() const { return config_; }
    const std::optional<QString>& currentChatId() const { return currentChatId_; }
    bool isGroupChat() const { return membership_.isGroupChat(); }
    bool showBack() const { return !config_.inSplitView; }
    // Completes once the opening sequence has finished, successfully or not.
    QCoro::Task<> initialized();

    QString title() const { return membership_.title(); }
    QString avatarLetter() const { return membership_.avatarLetter(); }
    int memberCount() const { return membership_.memberCount(); }
    // "loading", "warmup", "error", "empty" or "list".
    QString messageArea() const { return window_.messageArea(); }
    QString errorText() const { return window_.errorText(); }
    QString emptyText() const { return QStringLiteral("Send a message to ") + config_.contactName; }
    bool loadingOlder() const { return window_.loadingOlder(); }
    // "none", "composer", "friendship" (a chat request first), "reinvite" (an invitation back
    // into the group), "left" (no longer a member) or "blocked".
    QString bottomSlot() const { return membership_.bottomSlot(); }
    bool callOffered() const { return callButton_ && membership_.callOffered(); }
    QString bottomText() const { return membership_.bottomText(); }
    bool showScrollToBottomButton() const { return window_.showScrollToBottom; }
    bool listHidden() const { return reading_.listHidden(); }
    bool rowsAwaitPlacing() const { return window_.rowsAwaitPlacing(); }
    // The list goes to the row: whatever waited for its placing is placed now.
    void requestJump(int index, double alignment, bool animated);
    QString unseenBadge() const { return window_.unseenBadge(); }
    int unseenCount() const { return window_.unseenIncomingCount; }
    QString floatingHeader() const { return window_.floatingHeader.state().floatingHeaderText; }
    QString waitingText() const { return sending_.waitingText; }
    const ChatRenderModel& renderModel() { return window_.renderModel(); }
    ChatMessageRows& rows() { return window_.rows; }
    // Rows built since the screen opened; a kept row counts once, when it was first made.
    int rowsBuilt() const { return window_.rowsBuilt(); }
    // A jump is running or settling: scrolling keeps its highlight meanwhile.
    bool isJumpingToMessage() const { return jump_.isJumping(); }
    MessageInputViewModel& composer() { return *sending_.composer; }
    MentionTextEditingController& textController() { return *sending_.controller; }
    const QHash<QString, QString>& groupSenderNames() const { return membership_.groupSenderNames; }
    int unreadCountAtOpen() const { return opening_.unreadCountAtOpen; }
    bool isGroupMember() const { return membership_.isGroupMember; }
    std::optional<QString> unreadDividerMessageId() const { return reading_.unreadDividerMessageId; }
    int unreadDividerRow() { return reading_.unreadDividerRow(); }
    // The rows the view last reported visible.
    const std::vector<chat::ItemPosition>& visiblePositions() const { return window_.positions; }
    bool isSending() const { return sending_.creatingChat; }
    ChatScreenMessageActions& messageActions() { return actions_; }
    ChatScreenReplyEdit& replyEdit() { return replyEdit_; }
    AnnouncementsBanner& announcementsBanner() { return *announcements_; }
    ChatScreenSelection& selection() { return *selection_; }
    // Pages older rows in until the message is loaded, goes to it and highlights it.
    Q_INVOKABLE void scrollToMessage(const QString& messageId) { jump_.scrollToMessage(messageId); }
    // The header menu: clearing with the kept categories (their places in the dialog), the
    // per-chat auto-delete rule, and listing or hiding the notes chat.
    Q_INVOKABLE void clearChat(const QVariantList& kept);
    Q_INVOKABLE void openAutoDelete() { clearing_.openAutoDelete(); }
    Q_INVOKABLE void toggleNoteToSelfHidden() { clearing_.toggleNoteToSelfHidden(); }
    bool isNoteToSelf() const { return config_.isNoteToSelf; }
    Q_INVOKABLE void jumpToPendingMention() { aids_.jumpToPendingMention(); }
    // How many replies quote the message; its bubble draws the thread chip from it.
    int replyCountOf(const QString& messageId) const;
    Q_INVOKABLE void openReplyThread(const QString& messageId);
    ReplyThreadSheet& replyThread() { return *thread_; }
    ChatAvatarActionsSheet& avatarActions() { return *avatarSheet_; }
    ChatListPersonActions* personActions() const { return personActions_; }
    // A tapped mention of another person in a group: that person's sheet.
    void handleMentionTap(const QString& userId) { aids_.handleMentionTap(userId); }
    bool hasPendingMention() const { return aids_.pendingMention().has_value(); }
    const std::optional<QString>& pendingMentionId() const { return aids_.pendingMention(); }
    QString senderPillName() const { return aids_.senderPill() ? aids_.senderPill()->name : QString(); }
    QColor senderPillColor() const { return aids_.senderPill() ? aids_.senderPill()->color : QColor(); }
    bool noteToSelfHidden() const { return clearing_.noteToSelfHidden(); }
    ChatScreenSharedMedia& sharedMedia() { return shared_; }
    InChatSearch& search() { return *search_; }
    MediaGallery& gallery() { return *gallery_; }
    // A tapped image of this conversation: the gallery of its images and videos, on it.
    void openMediaGallery(const QString& messageId, const QString& conversationId);
    ChatScreenSending& sending() { return sending_; }
    QCoro::Task<bool> scrollToMessageAndWait(QString messageId);

    // The composer's send action: the wire text of the field.
    void sendText(const QString& wireText, bool isAnnouncement = false) { sending_.send(wireText, isAnnouncement); }
    // The first optimistic message of an empty list is 1, else the newest shown + 1.
    qint64 nextOptimisticSequenceNumber() const { return window_.nextOptimisticSequenceNumber(); }

    // From the view.
    Q_INVOKABLE void setDark(bool dark) { window_.setDark(dark); }
    Q_INVOKABLE void setViewWidth(qreal width) { window_.setViewWidth(width); }
    // The visible rows: [index, leading edge, trailing edge] each, edges as fractions of
    // the viewport from its bottom.
    Q_INVOKABLE void reportPositions(const QVariantList& positions) { window_.reportPositions(positions); }
    Q_INVOKABLE void scrollOffsetChanged(double delta) { window_.scrollOffsetChanged(delta); }
    Q_INVOKABLE void jumpScrollRunning(bool running) { jump_.setListScrolling(running); }
    Q_INVOKABLE void listAttached(bool attached) { window_.listAttached(attached); }
    Q_INVOKABLE void scrollToBottom(bool animated = true) { window_.scrollToBottom(animated); }
    Q_INVOKABLE bool back();
    // The conversation is gone (its chat deleted): its page goes, or beside the list the
    // split view closes it.
    void leave();
    Q_INVOKABLE void unblock() { blocking_.unblock(); }
    // The header menu's "Block User".
    Q_INVOKABLE void showBlockUserDialog() { blocking_.showBlockUserDialog(); }
    // The header menu's "Report User", and a message's "Report".
    Q_INVOKABLE void showReportUserDialog() { reporting_.showReportUserDialog(); }
    void reportMessage(const chat::Message& message) { reporting_.handleReportMessage(message); }
    Q_INVOKABLE void openInfo() { membership_.openInfo(); }
    // The header's details page, the chat's starred messages (header menu).
    Q_INVOKABLE void openDetails();
    Q_INVOKABLE void openStarredMessages();
    bool hasDetails() const;
    bool hasStarredList() const;
    ChatScreenInfoRoutes& infoRoutes() { return *infoRoutes_; }
    // A row swiped to the right: a reply to its message.
    Q_INVOKABLE void swipeReply(const QString& messageId) { replyEdit_.replyToShown(messageId); }
    // The whole text "Read more" opened, empty when the long-message view is closed.
    QString longMessageText() const { return window_.longMessageText; }
    Q_INVOKABLE void closeLongMessage() { window_.closeLongMessage(); }
    QColor longMessageForeground() const { return window_.longMessageForeground; }
    QColor longMessageBackground() const { return window_.longMessageBackground; }
    bool longMessageRightToLeft() const { return window_.longMessageRightToLeft; }
    // A link tapped in the whole text opens as the bubble's links do.
    Q_INVOKABLE void longMessageLinkActivated(const QString& href) { window_.longMessageLinkActivated(href); }
    Q_INVOKABLE void focusChanged(bool focused) { opening_.focusChanged(focused); }
    // The application came back to the foreground, or went to the background.
    Q_INVOKABLE void appResumed() { opening_.appResumed(); }
    // The window became the active one again: a chat on screen is read now.
    Q_INVOKABLE void windowActivated() { opening_.windowActivated(); }
    Q_INVOKABLE void appPaused() { opening_.appPaused(); }

    // PositionedListView: the list adapter is the view, which follows these requests.
    void jumpTo(int index, double alignment) override;
    void scrollTo(int index, int durationMs, chat::ScrollCurve curve, double alignment) override;
    void scrollBy(double offset, int durationMs) override;

Q_SIGNALS:
    void changed();
    // The view moves its list: the row's bottom edge at `alignment` of the height.
    void jumpRequested(int index, double alignment, bool animated);
    void rowsAwaitPlacingChanged();
    void senderPillChanged();
    // The first text to a contact made the conversation (the split view re-keys its view).
    void conversationCreated(const QString& peerId, const QString& chatId);
    // Beside the list the view closes through the split view, which holds no route for it.
    void closeRequested();

private:
    // The voice player asks the chat on screen which note plays next (voice_autoplay_order.cpp):
    // a screen registers itself each time it is shown and clears only its own registration.
    void setupVoiceAutoPlay();
    void setUpBanners();
    void clearVoiceAutoPlay();
    static QCoro::Task<std::optional<QString>> nextVoiceFor(QPointer<ChatScreenState> self, QString finishedId);
    friend class ChatScreenOpening;
    friend class ChatScreenMembership;
    friend class ChatScreenBlocking;
    friend class ChatScreenReporting;
    friend class ChatScreenWindow;
    friend class ChatScreenReadingPosition;
    friend class ChatScreenSending;
    friend class ChatScreenMessageActions;
    friend class ChatScreenReplyEdit;
    friend class ChatScreenJump;
    friend class ChatScreenClearing;
    friend class ChatScreenSelection;
    friend class GroupReadingAids;
    friend class ChatScreenSharedMedia;
    friend class ChatScreenInfoRoutes;

    QObject* rowsObject() { return &window_.rows; }
    QObject* composerObject();
    QObject* composerExtrasObject();
    QObject* peerAvatarObject() const;
    QObject* groupAvatarObject() const;
    void configureGroupAvatar();
    QObject* messageMenuObject() { return &actions_.menu(); }
    QObject* reactionEmojiSheetObject();
    QObject* reactorsSheetObject() { return &actions_.reactors(); }
    QObject* selectionObject();
    QObject* replyThreadObject();
    QObject* avatarActionsObject();
    QObject* personActionsObject() const;
    void followReplyCounts(const QString& chatId);
    QObject* forwardSheetObject();
    QObject* retentionSheetObject() { return clearing_.retentionSheet(); }
    QObject* retentionObject() const;
    QObject* longMessageSearchObject() { return &actions_.longMessage(); }
    QObject* announcementsObject() const;
    QObject* sendPreviewsObject();
    QObject* searchObject();
    QObject* galleryObject();
    void makeSearchAndGallery();
    // The gallery's confirmed delete: the row goes from this device and the list follows.
    static QCoro::Task<> handleDeleteMessageFromViewer(QPointer<ChatScreenState> self, QString messageId);
    QObject* friendshipBannerObject() const;
    QObject* callButtonObject() const { return callButton_; }
    QObject* reinviteBannerObject() const;

    Host host_;
    ChatScreenConfig config_;
    ChatScreenServices services_;
    ScreenScope screen_;
    std::shared_ptr<core::Completer<void>> initDone_ = std::make_shared<core::Completer<void>>();
    std::optional<QString> currentChatId_;
    qint64 mountSession_ = 0;

    core::Subscription<core::NotifierElement<chat::PaginatedMessagesNotifier>> page_;
    core::Subscription<core::NotifierElement<chat::PendingMessages>> pending_;
    core::Subscription<core::NotifierElement<chat::ReplyStateNotifier>> reply_;
    core::Subscription<core::NotifierElement<chat::ChatScroll>> scroll_;

    ChatScreenMembership membership_{*this};
    ChatScreenBlocking blocking_{*this};
    ChatScreenReporting reporting_{*this};
    ChatScreenOpening opening_{*this};
    ChatScreenWindow window_{*this};
    ChatScreenReadingPosition reading_{*this};
    ChatScreenSending sending_{*this};
    ChatScreenMessageActions actions_{*this};
    ChatScreenReplyEdit replyEdit_{*this};
    ChatScreenJump jump_{*this};
    ChatScreenClearing clearing_{*this};
    std::unique_ptr<ChatScreenSelection> selection_;
    GroupReadingAids aids_{*this};
    ChatScreenSharedMedia shared_{*this};
    std::unique_ptr<ReplyThreadSheet> thread_;
    std::unique_ptr<InChatSearch> search_;
    std::unique_ptr<MediaGallery> gallery_;
    std::unique_ptr<ChatAvatarActionsSheet> avatarSheet_;
    ChatListPersonActions* personActions_ = nullptr;
    std::shared_ptr<chat::LiveQuery<QHash<QString, int>>> replyCounts_;
    std::unique_ptr<UserAvatarState> peerAvatar_;
    std::unique_ptr<GroupAvatarState> groupAvatar_;
    std::unique_ptr<RetentionBadge> retention_;
    std::unique_ptr<AnnouncementsBanner> announcements_;
    std::unique_ptr<FriendshipBanner> friendshipBanner_;
    QObject* callButton_ = nullptr;
    std::unique_ptr<GroupReinviteBanner> reinviteBanner_;
    std::unique_ptr<ChatScreenInfoRoutes> infoRoutes_;
};

}  // namespace velm::app
