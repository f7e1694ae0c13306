#pragma once

#include <QObject>
#include <QPointF>

#include <optional>

namespace velm::app {

// A message row dragged to the right starts a reply: the row follows the pointer up to
// kMaxShift, ticks once each time it passes the trigger distance outward, and on release
// past it asks for the reply while the view springs the row back. The view feeds it the
// raw pointer events it also lets the row's content handle; only a mostly horizontal,
// rightward move of more than kStartSlop becomes a swipe, so the list still scrolls.
class SwipeToReply : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY changed)
    Q_PROPERTY(bool isOwnMessage READ isOwnMessage WRITE setOwnMessage NOTIFY changed)
    Q_PROPERTY(qreal offset READ offset NOTIFY changed)
    Q_PROPERTY(bool dragging READ dragging NOTIFY changed)
    Q_PROPERTY(bool thresholdReached READ thresholdReached NOTIFY changed)

public:
    static constexpr qreal kOwnTrigger = 40;
    static constexpr qreal kOtherTrigger = 60;
    static constexpr qreal kMaxShift = 80;
    static constexpr qreal kStartSlop = 10;

    explicit SwipeToReply(QObject* parent = nullptr) : QObject(parent) {}

    bool enabled() const { return enabled_; }
    void setEnabled(bool enabled);
    bool isOwnMessage() const { return own_; }
    void setOwnMessage(bool own);
    qreal offset() const { return offset_; }
    bool dragging() const { return dragging_; }
    bool thresholdReached() const { return thresholdReached_; }
    qreal triggerThreshold() const { return own_ ? kOwnTrigger : kOtherTrigger; }

    Q_INVOKABLE void pointerDown(qreal x, qreal y);
    Q_INVOKABLE void pointerMove(qreal x, qreal y);
    Q_INVOKABLE void pointerUp();
    Q_INVOKABLE void pointerCancel();

    // A voice note's waveform is being dragged to seek: no row swipes under it.
    static bool voiceWaveformDragging();
    static void setVoiceWaveformDragging(bool dragging);

Q_SIGNALS:
    void changed();
    void replyRequested();
    // The drag passed the trigger distance outward (a light tick where there is haptics).
    void thresholdCrossed();

private:
    void springBack();

    bool enabled_ = true;
    bool own_ = false;
    std::optional<QPointF> start_;
    qreal offset_ = 0;
    bool dragging_ = false;
    bool thresholdReached_ = false;
};

}  // namespace velm::app
