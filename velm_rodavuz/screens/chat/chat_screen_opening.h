#pragma once

#include "core/clock.h"
#include "core/date_time.h"

#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::app {

class ChatScreenState;
class ComposerDraftKeeper;
struct ChatScreenServices;

// Opening a conversation and keeping it read: which conversation the screen shows, its
// unread count and draft at opening, the first window (read around the remembered
// reading position when it lies outside it), read marking on opening, resuming and closing,
// the peers' key check, and the refreshes of downloads and of the user's own marks.
class ChatScreenOpening {
public:
    explicit ChatScreenOpening(ChatScreenState& screen);
    ~ChatScreenOpening();

    static QCoro::Task<> initialize(QPointer<ChatScreenState> self);
    // The screen shows this conversation from now: its window, its draft, the active chat.
    void setCurrentChatId(const QString& id);
    void markChatAsRead();
    // The window became the active one again: a chat on screen is read now.
    void windowActivated();
    static QCoro::Task<> markRead(ChatScreenServices services, QString chatId);
    static QCoro::Task<> checkPublicKeyVersions(QPointer<ChatScreenState> self);
    void startDownloadRefreshes();
    void syncRecentMessageStatuses();
    // The messaging service's one-shot reconciliation of the own rows' marks.
    static QCoro::Task<> reconcileNow(ChatScreenServices services);
    void appResumed();
    void appPaused();
    void focusChanged(bool focused);
    // The screen closes: its chat is read, its draft saved, its active-chat slot released.
    void close();

    std::unique_ptr<ComposerDraftKeeper> draftKeeper;
    int unreadCountAtOpen = 0;
    bool unreadCountLoaded = true;
    bool anchorWarmupActive = false;
    bool initialScrollPending = false;

private:
    // Messages arrived while the list showed older rows and the user has not scrolled down
    // to them: they were never on screen.
    bool arrivalsHeldBack() const;

    ChatScreenState& s_;
    static QCoro::Task<> syncAfterFocus(QPointer<ChatScreenState> self);

    std::optional<core::DateTime> focusLostAt_;
    bool statusSyncPending_ = false;
    core::TimerHandle downloadRefresh1_;
    core::TimerHandle downloadRefresh3_;
};

}  // namespace velm::app
