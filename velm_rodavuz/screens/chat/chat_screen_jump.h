#pragma once

#include "core/clock.h"
#include "velm_chat/providers/positioned_list_handles.h"

#include <QPointer>
#include <QString>

#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace velm::app {

class ChatScreenState;

// The one way to a message of the open conversation (a quote, the pending mention, a reply
// thread, a search hit): a message outside the window has the window read around it, at
// any depth; the list goes to it and the row is highlighted, or the user is told it was
// not found.
class ChatScreenJump {
public:
    static constexpr int kAttachFrames = 24;
    static constexpr int kAnimationMs = 300;
    static constexpr double kAlignment = 0.3;
    static constexpr qint64 kNotFoundMs = 1000;
    static constexpr qint64 kOpenDelayMs = 500;
    static constexpr qint64 kSettleMs = 100;

    explicit ChatScreenJump(ChatScreenState& screen) : s_(screen) {}

    // Starts a jump; the answer says whether the message was reached.
    void scrollToMessage(const QString& messageId);
    static QCoro::Task<bool> run(QPointer<ChatScreenState> self, QString messageId);
    // The jump the screen was opened for, once the opening has settled.
    void scrollToMessageOnOpen(const QString& messageId);
    bool isJumping() const { return jumping_ > 0 || settling_ || listScrolling_; }
    // The list's own scroll to a near row runs longer than the settling: pages read
    // meanwhile would move the row it is scrolling to.
    void setListScrolling(bool scrolling) { listScrolling_ = scrolling; }

    // Near rows are animated to, far ones jumped to.
    static bool targetIsLikelyLaidOut(const std::vector<chat::ItemPosition>& positions, int index);

private:
    ChatScreenState& s_;
    int jumping_ = 0;
    bool settling_ = false;
    bool listScrolling_ = false;
    core::TimerHandle settle_;
    core::TimerHandle openDelay_;
};

}  // namespace velm::app
