#include "velm_rodavuz/widgets/swipe_to_reply.h"

#include <QCoreApplication>
#include <QtQml/qqml.h>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace velm::app {

namespace {
// Rows wrap their content in it: "import velm.widgets 1.0" then "SwipeToReplyGesture {}".
void registerSwipeToReply() { qmlRegisterType<SwipeToReply>("velm.widgets", 1, 0, "SwipeToReplyGesture"); }

std::atomic<bool> waveformDragging{false};
}  // namespace
Q_COREAPP_STARTUP_FUNCTION(registerSwipeToReply)

bool SwipeToReply::voiceWaveformDragging() { return waveformDragging.load(); }
void SwipeToReply::setVoiceWaveformDragging(bool dragging) { waveformDragging.store(dragging); }

void SwipeToReply::setEnabled(bool enabled) {
    if (enabled_ == enabled) return;
    enabled_ = enabled;
    if (!enabled) {
        start_.reset();
        springBack();
    }
    Q_EMIT changed();
}

void SwipeToReply::setOwnMessage(bool own) {
    if (own_ == own) return;
    own_ = own;
    Q_EMIT changed();
}

void SwipeToReply::pointerDown(qreal x, qreal y) {
    if (!enabled_) return;
    start_ = QPointF(x, y);
    dragging_ = false;
}

void SwipeToReply::pointerMove(qreal x, qreal y) {
    if (!enabled_ || !start_) return;
    if (voiceWaveformDragging()) {
        // This gesture belongs to the waveform now.
        if (dragging_ || offset_ > 0) springBack();
        start_.reset();
        dragging_ = false;
        Q_EMIT changed();
        return;
    }
    const qreal dx = x - start_->x();
    const qreal dy = y - start_->y();
    if (!dragging_) {
        if (std::abs(dx) <= kStartSlop || std::abs(dx) <= std::abs(dy) || dx <= 0) return;
        dragging_ = true;
    }
    offset_ = std::clamp(dx, 0.0, kMaxShift);
    if (offset_ >= triggerThreshold()) {
        if (!thresholdReached_) {
            thresholdReached_ = true;
            Q_EMIT thresholdCrossed();
        }
    } else {
        thresholdReached_ = false;
    }
    Q_EMIT changed();
}

void SwipeToReply::pointerUp() {
    if (dragging_) {
        if (offset_ >= triggerThreshold()) Q_EMIT replyRequested();
        springBack();
    }
    start_.reset();
    dragging_ = false;
    Q_EMIT changed();
}

void SwipeToReply::pointerCancel() {
    if (dragging_ && offset_ > 0) springBack();
    start_.reset();
    dragging_ = false;
    Q_EMIT changed();
}

void SwipeToReply::springBack() {
    // The view animates the way back to 0 over 200 ms.
    offset_ = 0;
    thresholdReached_ = false;
}

}  // namespace velm::app
