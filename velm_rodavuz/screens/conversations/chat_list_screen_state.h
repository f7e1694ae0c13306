#pragma once

#include "core/providers.h"
#include "velm_chat/providers/avatar_provider.h"
#include "velm_chat/providers/database_provider.h"
#include "velm_chat/services/friendship/block_service.h"
#include "velm_rodavuz/providers/hide_note_to_self.h"
#include "velm_rodavuz/screens/chat/avatar_actions_sheet.h"
#include "velm_rodavuz/screens/chat/chat_safety_services.h"
#include "velm_rodavuz/screens/conversations/chat_list_message_search.h"
#include "velm_rodavuz/screens/conversations/chat_list_name_index.h"
#include "velm_rodavuz/screens/conversations/conversation_list_model.h"
#include "velm_rodavuz/theme/outgoing_bubble_presets.h"
#include "velm_rodavuz/utils/screen_scope.h"

#include <QColor>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace velm::app {

class BlockUserDialog;
class ChatListPersonActions;
class ShownConversationRows;
class ContactsAttention;
class FirstFrameWatch;
class DialogService;
class Navigator;
class ReportDialog;
class SnackBarHost;

// How the list screen is placed: the phone layout, or the left pane of the desktop split view.
struct ChatListScreenConfig {
    // Desktop only: the split view's selection, called with {"chatId", "contactName",
    // "contactId", "isGroup", "isNoteToSelf"}.
    std::function<void(const QVariantMap&)> onChatSelected;
    // Desktop only: a chat id, or "contact_" + a user id for a contact without a chat yet.
    std::optional<QString> selectedChatId;
    bool isDesktop = false;
    std::optional<QString> pendingContactName;
    std::optional<QString> pendingContactId;
};

// What the list reads of the services around it. Each has a default that stands when the
// service is absent: the signed-in user is the session's account, no drafts, no mentions,
// nobody blocked, the notes chat hidden by its preference, the friendship cache not loaded.
struct ChatListSources {
    std::function<std::optional<QString>()> currentUserId;
    std::function<std::optional<QString>(const QString& chatId)> draftFor;
    std::function<bool(const QString& chatId)> hasUnreadMention;
    std::function<bool(const QString& userId)> isUserBlocked;
    std::function<bool(const QString& userId)> isMessagesBlocked;
    std::function<bool()> hideNoteToSelf;
    std::function<bool()> friendshipLoaded;
    std::function<int()> friendCount;
    // A chat's mute, as the database holds it; none: the local database.
    std::function<bool(const QString& chatId)> isChatMutedNow;
    std::function<void(const QString& chatId, bool muted, std::optional<core::DateTime> until)> setChatMuted;
    // A short message for the user (none: not shown).
    std::function<void(const QString& text, qint64 durationMs)> showSnack;
    // The avatar catch-up once the list has drawn (none: the avatar sync's pass).
    std::function<void()> avatarCursorSync;
    // Opens an address with the desktop (the invitation); none: the desktop's handler.
    std::function<bool(const QUrl&)> launch;
    // The stored messages' search (none: the chat database's).
    std::function<QCoro::Task<std::vector<chat::Message>>(QString text)> searchMessages;
    // The options sheet's actions; each defaults to the chat management and block services.
    std::function<QCoro::Task<int>(QString chatId)> clearChat;
    std::function<QCoro::Task<int>(QString chatId)> deleteChat;
    std::function<QCoro::Task<int>(QString chatId, QString senderId)> clearMessagesBySender;
    std::function<QCoro::Task<bool>(QString userId, chat::BlockScope scope)> blockUser;
    std::function<QCoro::Task<bool>(QString userId)> unblockUser;
    // "Report": the reporter, the support account and the messaging façade (none: the live ones).
    ChatSafetyServices safety;
    // The confirmations and the actions' snack bars (none: the asking actions do nothing).
    std::function<DialogService*()> dialogs;
    std::function<SnackBarHost*()> snackBars;
    // What a row's avatar sheet reaches; a group's members and information and "Add to
    // group" default to their pages, the snack to showSnack.
    ChatAvatarActionsSheet::Actions avatarActions;
    // The avatar sheet's "Forward" sends the person's card as a text through the forward
    // sheet (none: the session's message service); it and "Set nickname" need snackBars.
    std::function<QCoro::Task<bool>(QString content, QString chatId)> sendText;
};

// The one-chat options sheet of a list row, while it is open.
struct ChatOptions {
    QString chatId;
    // The name the row passes: what it shows, "Note to Self" for the notes chat.
    QString name;
    bool isNoteToSelf = false;
    bool isMuted = false;
    // The other user of a one-to-one chat; none for groups and the notes chat.
    std::optional<QString> peerId;
    bool isBlocked = false;
    QString avatarInitial;
    QColor avatarBackground;
    QColor avatarForeground;
};

// The conversation list of the signed-in user: its rows in display order, the filter and
// the row search, the empty states, and opening a conversation.
class ChatListScreenState : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* model READ modelObject CONSTANT)
    // The rows the list draws: those the search leaves shown.
    Q_PROPERTY(QObject* shownRows READ shownRowsObject CONSTANT)
    Q_PROPERTY(bool isDesktop READ isDesktop CONSTANT)
    Q_PROPERTY(bool loading READ loading NOTIFY listChanged)
    Q_PROPERTY(bool hasError READ hasError NOTIFY listChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY listChanged)
    Q_PROPERTY(QString searchQuery READ searchQuery NOTIFY searchChanged)
    Q_PROPERTY(QString filterLabel READ filterLabel NOTIFY filterChanged)
    Q_PROPERTY(bool showingEmptyState READ isShowingEmptyState NOTIFY listChanged)
    Q_PROPERTY(QString noMatchText READ noMatchText NOTIFY listChanged)
    Q_PROPERTY(bool startPanelVisible READ startPanelVisible NOTIFY listChanged)
    Q_PROPERTY(QString startPanelText READ startPanelText NOTIFY listChanged)
    Q_PROPERTY(bool fabVisible READ fabVisible NOTIFY listChanged)
    Q_PROPERTY(QObject* contactsAttention READ contactsAttention CONSTANT)
    Q_PROPERTY(bool optionsOpen READ optionsOpen NOTIFY optionsChanged)
    Q_PROPERTY(QString optionsTitle READ optionsTitle NOTIFY optionsChanged)
    Q_PROPERTY(bool optionsMuted READ optionsMuted NOTIFY optionsChanged)
    Q_PROPERTY(bool optionsIsNoteToSelf READ optionsIsNoteToSelf NOTIFY optionsChanged)
    Q_PROPERTY(QString optionsAvatarInitial READ optionsAvatarInitial NOTIFY optionsChanged)
    Q_PROPERTY(QColor optionsAvatarBackground READ optionsAvatarBackground NOTIFY optionsChanged)
    Q_PROPERTY(QColor optionsAvatarForeground READ optionsAvatarForeground NOTIFY optionsChanged)
    Q_PROPERTY(bool muteDurationsOpen READ muteDurationsOpen NOTIFY optionsChanged)
    Q_PROPERTY(bool optionsIsDirect READ optionsIsDirect NOTIFY optionsChanged)
    Q_PROPERTY(bool optionsBlocked READ optionsBlocked NOTIFY optionsChanged)
    Q_PROPERTY(bool blocking READ isBlocking NOTIFY blockingChanged)
    Q_PROPERTY(QObject* blockDialog READ blockDialogObject CONSTANT)
    Q_PROPERTY(QObject* avatarActions READ avatarActionsObject CONSTANT)
    // The avatar sheet's forward sheet and nickname dialog (null without a snack bar host).
    Q_PROPERTY(QObject* personActions READ personActionsObject CONSTANT)
    Q_PROPERTY(QObject* messageSearch READ messageSearchObject CONSTANT)
    Q_PROPERTY(bool messageSectionVisible READ messageSectionVisible NOTIFY messageSectionChanged)
    // The read dot of the user's own last message: the seen colour of their sent-bubble preset.
    Q_PROPERTY(QColor seenDotColor READ seenDotColor NOTIFY seenDotColorChanged)

public:
    static constexpr qint64 kTimeRefreshMs = 60000;
    static constexpr qint64 kMuteSnackMs = 2000;
    // The mute durations offered, in seconds; 0 is "Always", with no expiry.
    static constexpr qint64 kMuteEightHours = 28800;
    static constexpr qint64 kMuteOneWeek = 604800;

    ChatListScreenState(core::ProviderScope& scope, Navigator& navigator, ChatListScreenConfig config = {},
                        ChatListSources sources = {}, QObject* parent = nullptr);
    ~ChatListScreenState() override;

    ConversationListModel& model() { return model_; }
    ShownConversationRows& shownRows() { return *shownRows_; }
    bool isDesktop() const { return config_.isDesktop; }
    bool loading() const;
    bool hasError() const;
    QString errorText() const;
    QString searchQuery() const { return searchQuery_; }
    ConversationFilter conversationFilter() const { return filter_; }
    QString filterLabel() const { return conversationFilterLabel(filter_); }
    // The chats in display order: the notes chat first, or left out while it is hidden.
    chat::ChatRows displayedChats() const;
    bool isShowingEmptyState() const;
    // "No " + kind + " to show" when chats exist but none matches the filter (no search).
    QString noMatchText() const;
    bool startPanelVisible() const;
    QString startPanelText() const;
    bool fabVisible() const;
    // The phone layout's Contacts button carries its dot while this is on.
    QObject* contactsAttention() const;

    // The notes chat, standing at `notesAt` of the list (-1: not listed), moved to the front,
    // or left out when hidden; the other rows and most chunks stay the list's.
    static chat::ChatRows withNoteToSelfFirst(const chat::ChatRows& chats, qsizetype notesAt, bool hideNoteToSelf);
    bool hasPendingChatRow(const core::SharedRows<chat::Chat>& chats) const;
    // What the pending contact's row needs besides its chat being absent from the list.
    bool mayShowPendingChatRow() const;

    // The search field's text as typed; the rows filter on its lower-cased form.
    // The list's first frame is drawn: friends' pictures are caught up once.
    Q_INVOKABLE void firstFrameDrawn();
    // Calls firstFrameDrawn after the first frame the window shows from now on, and logs
    // that frame's rows with its swap's time.
    Q_INVOKABLE void watchFirstFrame(QObject* window);
    Q_INVOKABLE void setSearchText(const QString& text);
    // A message result: its conversation opens at that message.
    Q_INVOKABLE void openMessageResult(int index);
    ChatListMessageSearch& messageSearch() { return *messageSearch_; }
    // The "Messages" header and its rows: a query, and kept results or a search running.
    bool messageSectionVisible() const;
    Q_INVOKABLE void clearSearch();
    QColor seenDotColor() const;
    Q_INVOKABLE void cycleConversationFilter();
    // Re-reads the list from the database (pull-to-refresh, "Retry").
    Q_INVOKABLE void refreshChats();
    // Opens the conversation of a row (ignored for rows that take no input).
    Q_INVOKABLE void openChat(int row);
    Q_INVOKABLE void openStartPanel();
    Q_INVOKABLE void openNewChat();
    // Phone layout: the contacts button, and the overflow menu's "new_group",
    // "link_device" and "settings" entries.
    Q_INVOKABLE void openContacts();
    Q_INVOKABLE void openMenuEntry(const QString& value);
    // The application came back to the foreground.
    Q_INVOKABLE void appResumed();
    // Desktop: the split view's selection changed.
    void setSelection(std::optional<QString> selectedChatId, std::optional<QString> pendingContactName,
                      std::optional<QString> pendingContactId);
    // A source of the rows (drafts, the friendship cache) changed.
    void sourcesChanged();
    // The row whose options are open is drawn highlighted (none: no row).
    void setOptionsChatId(std::optional<QString> chatId);
    // Conversation rows the list's updates worked out since the screen opened: a change of
    // one chat costs one.
    qint64 rowsBuilt() const { return rowsBuilt_; }
    // Rows built when the view first read them.
    qint64 rowsBuiltOnRead() const { return rowsBuiltOnRead_; }
    // Chats whose rows the updates looked at (built, or compared with the row kept).
    qint64 rowsVisited() const { return rowsVisited_; }
    // The people whose rows the built rows follow.
    qsizetype usersObserved() const { return qsizetype(users_.size()); }

    // A row's avatar: the sheet about the person or group (none for the notes row and a row
    // that cannot name its peer).
    Q_INVOKABLE void showAvatarActions(int row);
    ChatAvatarActionsSheet& avatarActions() { return *avatarSheet_; }

    // A row's long press (or right click): its options sheet opens, the row drawn highlighted.
    Q_INVOKABLE void showChatOptions(int row);
    // The sheet closed, by an entry or without one.
    Q_INVOKABLE void closeChatOptions();
    // The sheet's mute entry: unmutes a muted chat, else asks for a duration.
    Q_INVOKABLE void toggleChatMute();
    // The duration sheet's answer in seconds (0: "Always"); negative: closed without a choice.
    Q_INVOKABLE void muteFor(qint64 seconds);
    bool optionsOpen() const { return options_.has_value(); }
    QString optionsTitle() const;
    bool optionsMuted() const { return options_ && options_->isMuted; }
    bool optionsIsNoteToSelf() const { return options_ && options_->isNoteToSelf; }
    QString optionsAvatarInitial() const { return options_ ? options_->avatarInitial : QString(); }
    QColor optionsAvatarBackground() const { return options_ ? options_->avatarBackground : QColor(); }
    QColor optionsAvatarForeground() const { return options_ ? options_->avatarForeground : QColor(); }
    bool muteDurationsOpen() const { return muting_.has_value(); }
    bool optionsIsDirect() const { return options_ && options_->peerId.has_value(); }
    bool optionsBlocked() const { return options_ && options_->isBlocked; }
    bool isBlocking() const { return isBlocking_; }

    // The sheet's other entries; each closes the sheet first.
    Q_INVOKABLE void clearChatFromOptions();
    Q_INVOKABLE void deleteChatFromOptions();
    // The notes chat only: it leaves the list, with an "Undo" for 4 seconds.
    Q_INVOKABLE void hideNoteToSelfFromOptions();
    // One-to-one chats only: "Block" or "Unblock" as the sheet offered.
    Q_INVOKABLE void blockFromOptions();
    // One-to-one chats only: the report to the support account, after its dialog.
    Q_INVOKABLE void reportFromOptions();
    ChatListPersonActions* personActions() const { return personActions_; }
    // "muted", "muted for 8 hours", "muted for 7 days", "muted for 1 day".
    static QString mutedSuffix(qint64 seconds);

Q_SIGNALS:
    void listChanged();
    void searchChanged();
    void filterChanged();
    void optionsChanged();
    void blockingChanged();
    void messageSectionChanged();
    void seenDotColorChanged();

private:
    bool firstFrameDrawn_ = false;
    FirstFrameWatch* firstFrameWatch_ = nullptr;
    QObject* modelObject() { return &model_; }
    QObject* shownRowsObject() const;
    std::optional<QString> currentUserId() const;
    void subscribeChats();
    // Every row anew: what all rows read changed (the search, the selection).
    void rebuildRows();
    // The minute's refresh: the built rows' times moved on, so they are built again when read.
    void refreshTimes();
    // Users whose rows changed: the built rows that read them are built again when read. False
    // when the rows must be worked out from the whole list.
    bool applyChangedUsers(const chat::ChatListUpdate& update);
    // The rows of chats that changed, and of those that read a user whose row changed,
    // anew; the others as they were built.
    void updateRows();
    // A change the stream followed row by row: only the rows of the chats it names are
    // built and placed. False when the rows must be worked out from the whole list.
    bool applyChangedChats(const chat::ChatListUpdate& update);
    RowContext rowContext();
    void queueUserUpdate(const QString& userId);
    // A new query over the same rows: only their shown flags are worked out again. False
    // when the rows must be built anew (the pending row comes or goes, the list moved).
    bool applyQueryToRows();
    ObservedUser observeUser(const QString& userId);
    void dropUnusedUserSubscriptions(const QSet<QString>& used);
    void watchReturnFrom(int handle);
    // The split view's selection, or the conversation page on the phone layout.
    void openConversation(const ChatToOpen& chat, bool notes, bool initialBlocked);
    QObject* avatarActionsObject() { return avatarSheet_.get(); }
    QObject* messageSearchObject() { return messageSearch_.get(); }
    QObject* personActionsObject() const;
    ChatAvatarActionsSheet::Actions avatarSheetActions();
    void withDefaultActions();
    QObject* blockDialogObject();
    void snack(const QString& text, qint64 ms, int tone);
    void hideSnack();
    void setBlocking(bool on);
    std::optional<ChatOptions> takeOptions();
    static QCoro::Task<> clearSteps(QPointer<ChatListScreenState> self, QString chatId, QString name);
    static QCoro::Task<> deleteSteps(QPointer<ChatListScreenState> self, QString chatId, QString name);
    static QCoro::Task<> blockSteps(QPointer<ChatListScreenState> self, QString chatId, QString peerId, QString name);
    static QCoro::Task<> unblockSteps(QPointer<ChatListScreenState> self, QString peerId, QString name);
    static QCoro::Task<> reportSteps(QPointer<ChatListScreenState> self, QString peerId, QString name);

    core::ProviderScope& scope_;
    Navigator& navigator_;
    ChatListScreenConfig config_;
    ChatListSources sources_;
    ConversationListModel model_;
    ShownConversationRows* shownRows_ = nullptr;
    core::Subscription<core::StreamElement<chat::ChatListUpdate>> chats_;
    core::Subscription<core::NotifierElement<HideNoteToSelfNotifier>> hideNotes_;
    core::Subscription<core::NotifierElement<chat::AvatarRefreshNotifier>> avatarStamps_;
    core::Subscription<core::NotifierElement<OutgoingBubblePresetNotifier>> bubblePreset_;
    std::map<QString, core::Subscription<core::FutureElement<std::optional<chat::User>>>> users_;
    QString searchQuery_;
    QString searchText_;
    ConversationFilter filter_ = ConversationFilter::all;
    std::optional<QString> optionsChatId_;
    std::optional<ChatOptions> options_;
    // The chat whose mute duration is being asked for, with its name.
    std::optional<ChatOptions> muting_;
    bool rebuildQueued_ = false;
    using SharedChat = core::SharedRows<chat::Chat>::Row;
    // A built row with the chat it was built from (the stream's own row, not a copy) and the
    // users it read.
    struct BuiltRow {
        SharedChat chat;
        ChatListTileData row;
        QStringList users;
        RowSearchKeys keys;
    };
    // The row's shown flag under the filter and the query of now.
    bool passes(const BuiltRow& built) const;
    // Builds the chat's row and keeps it.
    const BuiltRow& buildRow(const SharedChat& c, const RowContext& context);
    // The row the view reads first at a place of the model, built from its chat of now.
    std::optional<ChatListTileData> buildDrawnRow(int at, const QString& chatId);
    // A row the view has not read: its id and its shown flag, by the names index under a query.
    ListedRow unbuiltRow(const chat::Chat& c) const;
    // The shown flag of a chat whose row is not built.
    bool passesUnbuilt(const chat::Chat& c) const;
    // Under a query: the names index covers every chat listed.
    void fillNames(const core::SharedRows<chat::Chat>& chats);
    // Whether the row was built from this chat as it reads now.
    static bool builtFrom(const BuiltRow& built, const SharedChat& c) { return built.chat == c || *built.chat == *c; }
    QHash<QString, BuiltRow> built_;
    // What a query matches the rows not built by; kept while a query stands.
    ChatListNameIndex names_;
    // The stream's list the model's rows stand for, so the next one can come as a change.
    chat::ChatRows rowsFrom_;
    // The displayed order of the stream's list, kept per list: with the notes chat further
    // down it is a copy of the list with that row moved. The notes chat's place follows a
    // change that does not name it.
    struct Displayed {
        chat::ChatRows from;
        std::optional<QString> userId;
        bool hide = false;
        qsizetype notesAt = -1;
        chat::ChatRows chats;
    };
    mutable Displayed displayed_;
    qint64 rowsVisited_ = 0;
    QSet<QString> changedUsers_;
    qint64 rowsBuilt_ = 0;
    qint64 rowsBuiltOnRead_ = 0;
    ScreenScope screen_;
    core::TimerHandle rebuildTimer_;
    ContactsAttention* attention_ = nullptr;
    std::unique_ptr<ChatAvatarActionsSheet> avatarSheet_;
    std::unique_ptr<BlockUserDialog> blockDialog_;
    std::unique_ptr<ReportDialog> reportDialog_;
    ChatListPersonActions* personActions_ = nullptr;
    std::unique_ptr<ChatListMessageSearch> messageSearch_;
    // Answers that came back per peer: a row's key changes, so it reads its block anew.
    std::map<QString, int> blockRefreshCounts_;
    bool isBlocking_ = false;
};

}  // namespace velm::app
