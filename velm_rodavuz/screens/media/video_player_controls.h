#pragma once

#include "core/clock.h"

#include <QObject>
#include <QPointF>
#include <QString>

#include <optional>

namespace velm::app {

// The rules of the video player's controls: time labels, the speed presets, the seek bar's
// fractions and the double-tap zones that seek 15 s back or forward.
namespace video_player_controls {

// d formatted against the reference r: MM:SS up to an hour, HH:MM:SS up to a day, else
// DDD:HH:MM:SS (both as absolute values, in milliseconds).
QString formatDuration(qint64 dMs, qint64 referenceMs);
// "--:--" while the duration is not known.
QString totalLabel(qint64 durationMs);
// "1×", "1.5×", "2×", or the rate with one decimal and "×".
QString speedLabel(double rate);
// The next preset after the one matching the rate (1.0 -> 1.5 -> 2.0 -> 1.0); any other
// rate goes to 1.5.
double nextSpeed(double rate);
// position / duration clamped to 0..1; 0 while either is 0.
double fraction(qint64 positionMs, qint64 durationMs);
// position + delta, not below 0 and, when the duration is known, not past it.
qint64 seekTarget(qint64 positionMs, qint64 durationMs, qint64 deltaMs);

// Turns pointer-downs on the left (-1) or right (+1) zone into double taps: a second down on
// the same side within 340 ms and 48 logical pixels of the first. A third quick down starts
// a new pair.
class DoubleTapZones {
public:
    static constexpr qint64 kWindowMs = 340;
    static constexpr qreal kSlop = 48;

    // The side of a double tap this down completes, or none.
    std::optional<int> pointerDown(qint64 nowMs, QPointF position, int side);

private:
    std::optional<qint64> lastDownMs_;
    QPointF lastPosition_;
    int lastSide_ = 0;
};

}  // namespace video_player_controls

// The controls' state for the player page: the double-tap hint ("−15s", "+15s") shown for
// 520 ms, and the label rules for QML. "import velm.widgets 1.0", VideoControls {}.
class VideoControls : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString hint READ hint NOTIFY hintChanged)

public:
    static constexpr qint64 kHintMs = 520;
    static constexpr qint64 kSkipMs = 15000;

    explicit VideoControls(QObject* parent = nullptr);
    ~VideoControls() override;

    QString hint() const { return hint_; }

    // A pointer-down in a zone (side -1 left, +1 right); answers the seek delta in ms of
    // the double tap it completes (and flashes its hint), else 0.
    Q_INVOKABLE qint64 zoneDown(qreal x, qreal y, int side);
    Q_INVOKABLE QString elapsedText(qint64 positionMs, qint64 durationMs) const;
    Q_INVOKABLE QString totalText(qint64 durationMs) const;
    Q_INVOKABLE QString speedText(double rate) const;
    Q_INVOKABLE double nextSpeed(double rate) const;
    Q_INVOKABLE double fraction(qint64 positionMs, qint64 durationMs) const;
    Q_INVOKABLE qint64 seekTarget(qint64 positionMs, qint64 durationMs, qint64 deltaMs) const;

Q_SIGNALS:
    void hintChanged();

private:
    void flashHint(const QString& text);

    video_player_controls::DoubleTapZones zones_;
    QString hint_;
    core::TimerHandle hintTimer_;
};

}  // namespace velm::app
