#pragma once

#include "core/clock.h"
#include "core/completer.h"
#include "core/providers.h"
#include "velm_chat/providers/database_provider.h"
#include "velm_chat/providers/positioned_list_handles.h"
#include "velm_chat/services/messaging/message_service.h"
#include "velm_rodavuz/screens/chat/chat_message_rows.h"
#include "velm_rodavuz/screens/chat/chat_render_model.h"
#include "velm_rodavuz/screens/chat/chat_screen_config.h"
#include "velm_rodavuz/utils/screen_scope.h"

#include <QHash>
#include <QJsonArray>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QVariantList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace velm::chat {
class ChatScroll;
class PaginatedMessagesNotifier;
class PendingMessages;
class ReplyStateNotifier;
}  // namespace velm::chat

namespace velm::app {

class ComposerDraftKeeper;
class DialogService;
class FrameScheduler;
class MentionTextEditingController;
class MessageInputViewModel;
class Navigator;
class SendQueue;
class SnackBarHost;
class ThemeColors;

// What the conversation screen asks of the services around it. Each has a default that
// reaches the real thing; tests replace what they need.
struct ChatScreenServices {
    std::function<std::optional<QString>()> currentUserId;
    // The message service's text send (it stores the row first); true when on the server.
    std::function<QCoro::Task<bool>(QString content, QString conversationId, chat::MessageService::SendOptions options)>
        sendText;
    std::function<QCoro::Task<bool>(QString conversationId)> markConversationAsRead;
    // The local unread count to 0 and the last-opened time to now.
    std::function<void(const QString& chatId)> markChatReadLocally;
    // The conversation with the peer, made on the server when missing; throws on failure.
    std::function<QCoro::Task<QString>(QString peerId)> createDirectChat;
    std::function<std::optional<chat::Chat>(const QString& chatId)> chatRow;
    std::function<std::optional<chat::Chat>(const QString& peerId)> directChatWith;
    std::function<std::vector<chat::User>(const QStringList& ids)> usersByIds;
    // Labels of users from the server's profiles; throws on failure.
    std::function<QCoro::Task<QHash<QString, QString>>(QStringList ids)> profileLabels;
    // Follows the rows of a backend table whose column equals a value (the whole list at
    // once and after every change); dropping the handle stops it.
    std::function<std::shared_ptr<void>(const QString& channel, const QString& table, const QString& column,
                                        const QString& value, std::function<void(const QJsonArray&)> deliver)>
        watchRows;
    // The local chat row's name (and avatar, when given) as the server now has them.
    std::function<void(const QString& chatId, const QString& name, const std::optional<QString>& avatarUrl)>
        renameLocalChat;
    // Whether this device holds the user's identity key.
    std::function<QCoro::Task<bool>(QString userId)> hasOwnKeys;
    // The user ids of every participant row of a conversation on the server; throws on failure.
    std::function<QCoro::Task<QStringList>(QString conversationId)> serverParticipantIds;
    // Refreshes the public keys that changed; user id to "refreshed".
    std::function<QCoro::Task<QMap<QString, bool>>(QStringList userIds)> refreshPublicKeys;
    // Pulls the server's marks of the user's own recent rows; answers how many moved.
    std::function<QCoro::Task<int>(QString chatId, QString ownId)> syncRecentStatuses;
};

// The conversation screen: opening a conversation (its id, unread count, reading position,
// draft, read marking), the merged message window and its rows, live arrivals with the
// unseen count and the "New messages" divider, group sender names, and text sending
// through a serial queue with optimistic rows.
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
    Q_PROPERTY(QString unseenBadge READ unseenBadge NOTIFY changed)
    Q_PROPERTY(QString floatingHeader READ floatingHeader NOTIFY changed)
    Q_PROPERTY(QString waitingText READ waitingText NOTIFY changed)
    Q_PROPERTY(QObject* rows READ rowsObject CONSTANT)
    Q_PROPERTY(QObject* composer READ composerObject CONSTANT)

public:
    static constexpr int kWarmupPages = 14;
    static constexpr int kRestorePasses = 22;
    static constexpr int kAttachFrames = 32;
    static constexpr int kUnreadAttachFrames = 24;
    static constexpr int kMaxUnreadLoad = 500;
    static constexpr int kNearOldestItems = 5;
    static constexpr double kUnreadAlignment = 0.33;

    struct Host {
        core::ProviderScope& scope;
        Navigator& navigator;
        SnackBarHost& snackBars;
        FrameScheduler& frames;
        // Asks before a tapped link opens; without it links do not open.
        DialogService* dialogs = nullptr;
    };

    ChatScreenState(Host host, ChatScreenConfig config, ChatScreenServices services = {}, QObject* parent = nullptr);
    // Persists the reading position, marks the chat read once more, saves the draft and
    // releases the active-chat slot. Queued sends still go out.
    ~ChatScreenState() override;

    const ChatScreenConfig& config() const { return config_; }
    const std::optional<QString>& currentChatId() const { return currentChatId_; }
    bool isGroupChat() const { return config_.isGroup || groupDetected_; }
    bool showBack() const { return !config_.inSplitView; }
    // Completes once the opening sequence has finished, successfully or not.
    QCoro::Task<> initialized();

    QString title() const;
    QString avatarLetter() const;
    int memberCount() const;
    // "loading", "warmup", "error", "empty" or "list".
    QString messageArea() const;
    QString errorText() const;
    QString emptyText() const;
    bool loadingOlder() const;
    // "none", "composer", "left" (no longer a member) or "blocked".
    QString bottomSlot() const;
    QString bottomText() const;
    bool showScrollToBottomButton() const { return showScrollToBottom_; }
    QString unseenBadge() const;
    int unseenCount() const { return unseenIncomingCount_; }
    QString floatingHeader() const { return floatingHeader_; }
    QString waitingText() const { return waitingText_; }
    const ChatRenderModel& renderModel();
    ChatMessageRows& rows() { return rows_; }
    MessageInputViewModel& composer() { return *composer_; }
    MentionTextEditingController& textController() { return *controller_; }
    const QHash<QString, QString>& groupSenderNames() const { return groupSenderNames_; }
    int unreadCountAtOpen() const { return unreadCountAtOpen_; }
    bool isGroupMember() const { return isGroupMember_; }
    std::optional<QString> unreadDividerMessageId() const { return unreadDividerMessageId_; }
    int unreadDividerRow();
    // The rows the view last reported visible.
    const std::vector<chat::ItemPosition>& visiblePositions() const { return positions_; }
    bool isSending() const { return creatingChat_; }

    // The composer's send action: the wire text of the field.
    void sendText(const QString& wireText, bool isAnnouncement = false);
    // The first optimistic message of an empty list is 1, else the newest shown + 1.
    qint64 nextOptimisticSequenceNumber() const;

    // From the view.
    Q_INVOKABLE void setDark(bool dark);
    Q_INVOKABLE void setViewWidth(qreal width);
    // The visible rows: [index, leading edge, trailing edge] each, edges as fractions of
    // the viewport from its bottom.
    Q_INVOKABLE void reportPositions(const QVariantList& positions);
    Q_INVOKABLE void scrollOffsetChanged(double delta);
    Q_INVOKABLE void listAttached(bool attached);
    Q_INVOKABLE void scrollToBottom(bool animated = true);
    Q_INVOKABLE bool back();
    Q_INVOKABLE void focusChanged(bool focused);
    // The application came back to the foreground, or went to the background.
    Q_INVOKABLE void appResumed();
    // The window became the active one again: a chat on screen is read now.
    Q_INVOKABLE void windowActivated();
    Q_INVOKABLE void appPaused();

    // PositionedListView: the list adapter is the view, which follows these requests.
    void jumpTo(int index, double alignment) override;
    void scrollTo(int index, int durationMs, chat::ScrollCurve curve, double alignment) override;
    void scrollBy(double offset, int durationMs) override;

Q_SIGNALS:
    void changed();
    // The view moves its list: the row's bottom edge at `alignment` of the height.
    void jumpRequested(int index, double alignment, bool animated);
    // The first text to a contact made the conversation (the split view re-keys its view).
    void conversationCreated(const QString& peerId, const QString& chatId);

private:
    QObject* rowsObject() { return &rows_; }
    QObject* composerObject();

    // Opening.
    static QCoro::Task<> initializeChat(QPointer<ChatScreenState> self);
    void setCurrentChatId(const QString& id);
    // The field holds this wire text, mentions under the members' names.
    void setWireText(const QString& draft);
    void checkMembership();
    void listenForConversationChanges(const QString& conversationId);
    void listenForParticipantChanges(const QString& conversationId);
    void onParticipants(const QJsonArray& rows);
    void onConversation(const QJsonArray& rows);
    void markChatAsRead();
    static QCoro::Task<> markRead(ChatScreenServices services, QString chatId);
    static QCoro::Task<> checkPublicKeyVersions(QPointer<ChatScreenState> self);
    void startDownloadRefreshes();
    void syncRecentMessageStatuses();

    // The window.
    void subscribeMessages();
    void onWindowChanged();
    void updateWindow();
    void runMessageWindowScans();
    void detectNewIncoming(const std::vector<chat::Message>& stored);
    void rebuildRows();
    void maybeLoadOlder(int largestIndex);
    std::vector<chat::Message> storedMessages() const;
    bool atBottom() const;

    // Reading position and divider.
    void persistAnchorFromLayout();
    static QCoro::Task<> restoreAnchor(QPointer<ChatScreenState> self);
    void tryLockUnreadDivider();
    void maybeScheduleUnreadScroll();
    static QCoro::Task<> unreadScroll(QPointer<ChatScreenState> self);
    static QCoro::Task<> frame(FrameScheduler& frames);

    // Group names.
    void scheduleGroupSenderHydration(const std::vector<chat::Message>& messages);
    static QCoro::Task<> mergeGroupSenderNames(QPointer<ChatScreenState> self, QStringList ids);

    // Sending.
    static QCoro::Task<> sendTextSteps(QPointer<ChatScreenState> self, QString text, bool isAnnouncement);
    void restoreUnsent(const QString& wireText, const std::optional<chat::Message>& reply, const QString& error);
    void enqueueSend(QString content, QString messageId, QString conversationId,
                     chat::MessageService::SendOptions options);
    void resendFailed(const QString& content, const QString& conversationId, const QString& messageId);
    std::optional<chat::Message> replyForThisChat() const;
    void updateComposerContext();
    void updateComposerMembers();

    Host host_;
    ChatScreenConfig config_;
    ChatScreenServices services_;
    ScreenScope screen_;
    std::shared_ptr<core::Completer<void>> initDone_ = std::make_shared<core::Completer<void>>();

    // Identity and opening.
    std::optional<QString> currentChatId_;
    qint64 mountSession_ = 0;
    bool groupDetected_ = false;
    std::unique_ptr<ComposerDraftKeeper> draftKeeper_;
    int unreadCountAtOpen_ = 0;
    bool unreadCountLoaded_ = true;
    bool anchorWarmupActive_ = false;
    bool initialScrollPending_ = false;
    bool isGroupMember_ = true;
    bool membershipChecked_ = false;
    bool isOtherUserBlocked_ = false;
    std::optional<chat::Chat> chat_;
    std::optional<int> liveMemberCount_;
    std::shared_ptr<void> participantsSubscription_;
    std::shared_ptr<void> conversationSubscription_;

    // The window.
    core::Subscription<core::NotifierElement<chat::PaginatedMessagesNotifier>> page_;
    core::Subscription<core::NotifierElement<chat::PendingMessages>> pending_;
    core::Subscription<core::NotifierElement<chat::ReplyStateNotifier>> reply_;
    core::Subscription<core::NotifierElement<chat::ChatScroll>> scroll_;
    std::optional<ChatRenderModel> model_;
    chat::MessageList modelStored_;
    chat::MessageList modelPending_;
    const void* modelFrozen_ = nullptr;
    std::optional<std::vector<chat::Message>> frozenMessages_;
    std::optional<QString> unseenBoundaryMessageId_;
    bool unseenBoundaryRevealed_ = false;
    int unseenIncomingCount_ = 0;
    std::optional<QString> newestMessageId_;
    chat::MessageList scannedStored_;
    bool scannedGroup_ = false;
    std::vector<chat::ItemPosition> positions_;
    bool updatingWindow_ = false;
    bool windowChangedAgain_ = false;
    ChatMessageRows rows_;
    bool dark_ = false;
    qreal viewWidth_ = 800;

    // Reading position and divider.
    std::optional<QString> lastPersistedAnchorKey_;
    bool anchorRestoreRunning_ = false;
    bool userHasScrolled_ = false;
    bool showScrollToBottom_ = false;
    bool listAttached_ = false;
    // The view left the screen in this turn of the event loop, shown in an active window:
    // closing now still reads the chat.
    bool leftShownJustNow_ = false;
    core::TimerHandle leftShownReset_;
    QString floatingHeader_;
    std::optional<QString> unreadDividerMessageId_;
    bool unreadDividerLocked_ = false;
    bool unreadScrollScheduled_ = false;
    std::optional<core::DateTime> focusLostAt_;

    // Group names.
    QHash<QString, QString> groupSenderNames_;
    std::optional<QString> senderHydrationKey_;
    QStringList memberIds_;

    // Sending.
    std::shared_ptr<SendQueue> sendQueue_;
    bool creatingChat_ = false;
    QString waitingText_;
    std::shared_ptr<MentionTextEditingController> controller_;
    std::unique_ptr<MessageInputViewModel> composer_;
    core::TimerHandle downloadRefresh1_;
    core::TimerHandle downloadRefresh3_;
};

}  // namespace velm::app
