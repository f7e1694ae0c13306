#pragma once

#include "core/clock.h"
#include "velm_chat/providers/chat_ui.h"
#include "velm_chat/providers/database_provider.h"
#include "velm_chat/providers/positioned_list_handles.h"
#include "velm_rodavuz/screens/chat/chat_message_rows.h"
#include "velm_rodavuz/screens/chat/chat_render_model.h"
#include "velm_rodavuz/screens/chat/reply_quote.h"
#include "velm_rodavuz/theme/outgoing_bubble_presets.h"

#include <QColor>
#include <QPointer>
#include <QString>
#include <QVariantList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace velm::app {

class ChatScreenState;
class ReplyParentCache;
struct BubbleActions;
struct BubbleTheme;
struct LongMessageView;

// The conversation's message window: the stored page merged with the unconfirmed sends,
// the rows drawn from it, live arrivals held back (with the unseen count) while the user
// reads older rows, older pages as the list nears its end, and the list's scrolling.
class ChatScreenWindow {
public:
    static constexpr int kNearOldestItems = 5;

    explicit ChatScreenWindow(ChatScreenState& screen);
    ~ChatScreenWindow();

    // Follows the current conversation's page.
    void subscribeMessages();
    const ChatRenderModel& renderModel();
    // The model the rows were last built from, if any.
    const ChatRenderModel* model() const { return model_ ? &*model_ : nullptr; }
    // Something the rows are made of changed; the rows follow once, even when the view
    // reports back while they are being rebuilt.
    void onWindowChanged();
    bool atBottom() const;
    // The window holds the conversation's newest row (it may have been read around an
    // older one instead).
    bool newestLoaded() const;
    qint64 nextOptimisticSequenceNumber() const;

    QString messageArea() const;
    QString errorText() const;
    bool loadingOlder() const;
    QString unseenBadge() const;

    // The colours and width the rows are drawn with now.
    BubbleTheme bubbleTheme();
    void setDark(bool dark);
    bool isDark() const { return dark_; }
    void setViewWidth(qreal width);
    void reportPositions(const QVariantList& reported);
    void scrollOffsetChanged(double delta);
    void listAttached(bool attached);
    void scrollToBottom(bool animated);
    // "Read more": the whole text of the message, shown over the list until closed.
    void openLongMessage(const LongMessageView& view);
    // A link tapped in the whole text ("link:" + the matched text).
    void longMessageLinkActivated(const QString& href) const;
    // The rows held back while the user reads older ones.
    bool hasFrozenSnapshot() const { return frozenMessages_.has_value(); }
    void dropFrozenSnapshot();
    void closeLongMessage();
    // A read of another stretch of the conversation is on its way, and a jump will place
    // the list in it: when it replaces the rows, the list builds none at its old place
    // (the start) first, only to let them go at the jump. Until placementDone(), which
    // the jump and every way out of the task that expected it call.
    void expectPlacement() { placementExpected_ = true; }
    void placementDone();
    bool rowsAwaitPlacing() const { return rowsAwaitPlacing_; }
    // How many rows were built since the screen opened: a row whose messages, neighbours
    // and marks did not change keeps what it was built from.
    int rowsBuilt() const { return rowsBuilt_; }

    ChatMessageRows rows;
    std::vector<chat::ItemPosition> positions;
    bool showScrollToBottom = false;
    bool listIsAttached = false;
    // The view left the screen in this turn of the event loop, shown in an active window:
    // closing now still reads the chat.
    bool leftShownJustNow = false;
    // The date over the list, hidden while the newest message shows.
    chat::ChatUI floatingHeader;
    int unseenIncomingCount = 0;
    std::optional<QString> unseenBoundaryMessageId;
    QString longMessageText;
    QColor longMessageForeground;
    QColor longMessageBackground;
    bool longMessageRightToLeft = false;

private:
    core::TimerHandle leftShownReset_;
    void updateWindow();
    void runMessageWindowScans();
    void detectNewIncoming(const std::vector<chat::Message>& stored);
    void rebuildRows();
    // Older rows as the list nears its oldest row, newer ones as it nears its head in a
    // window away from the newest rows.
    void maybeLoadPages(int smallestIndex, int largestIndex);
    static QCoro::Task<> returnToNewest(QPointer<ChatScreenState> self);
    void addMessageActions(BubbleActions& actions, QPointer<ChatScreenState> self) const;
    // The quote of a replying row: the quoted row from the window, else from the database.
    ReplyQuote replyQuoteOf(const ChatRenderModel& model, const chat::Message& replying, const std::optional<QString>& own,
                            bool group);

    struct RowCache;

    ChatScreenState& s_;
    std::unique_ptr<RowCache> rowCache_;
    std::unique_ptr<ReplyParentCache> replyParents_;
    int rowsBuilt_ = 0;
    bool placementExpected_ = false;
    bool rowsAwaitPlacing_ = false;
    std::function<void(const QString& href)> longMessageLinkTap_;
    std::optional<ChatRenderModel> model_;
    chat::MessageList modelStored_;
    chat::MessageList modelPending_;
    const void* modelFrozen_ = nullptr;
    std::optional<std::vector<chat::Message>> frozenMessages_;
    bool unseenBoundaryRevealed_ = false;
    std::optional<QString> newestMessageId_;
    chat::MessageList scannedStored_;
    bool scannedGroup_ = false;
    // The page's window ends before the newest row, as last read from it (the page is not
    // reached for again while the screen closes).
    bool pageHasNewer_ = false;
    bool updatingWindow_ = false;
    bool windowChangedAgain_ = false;
    bool userHasScrolled_ = false;
    bool dark_ = false;
    qreal viewWidth_ = 800;
    // The sent-bubble colour: a new choice redraws the rows at once.
    core::Subscription<core::NotifierElement<OutgoingBubblePresetNotifier>> bubblePreset_;
};

}  // namespace velm::app
