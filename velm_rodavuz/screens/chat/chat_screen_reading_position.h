#pragma once

#include <QPointer>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::app {

class ChatScreenState;

// Where the user was reading and where the unread rows begin: the remembered reading
// position (written from the layout, restored on opening), the "New messages" divider
// locked on the oldest unread row, and the scroll to it on opening.
class ChatScreenReadingPosition {
public:
    static constexpr int kRestorePasses = 22;
    static constexpr int kAttachFrames = 32;
    static constexpr int kUnreadAttachFrames = 24;
    static constexpr int kMaxUnreadLoad = 500;
    static constexpr double kUnreadAlignment = 0.33;

    explicit ChatScreenReadingPosition(ChatScreenState& screen) : s_(screen) {}

    // A new conversation starts with no position or divider of its own.
    void reset();
    // Reopening at a remembered position: the list stays hidden until its row is placed,
    // so the newest rows are never drawn first and then left.
    void hideListUntilPlaced();
    // Two frames after the list was sent to `index` (or at once without one), it shows.
    void revealList(int index);
    bool listHidden() const { return listHidden_; }
    void persistAnchorFromLayout();
    void forgetPersistedAnchor() { lastPersistedAnchorKey_.reset(); }
    static QCoro::Task<> restoreAnchor(QPointer<ChatScreenState> self);
    int unreadDividerRow();
    void tryLockUnreadDivider();
    void maybeScheduleUnreadScroll();

    std::optional<QString> unreadDividerMessageId;
    bool anchorRestoreRunning = false;

private:
    static QCoro::Task<> unreadScroll(QPointer<ChatScreenState> self);

    ChatScreenState& s_;
    std::optional<QString> lastPersistedAnchorKey_;
    bool listHidden_ = false;
    bool revealScheduled_ = false;
    bool unreadDividerLocked_ = false;
    bool unreadScrollScheduled_ = false;
};

}  // namespace velm::app
