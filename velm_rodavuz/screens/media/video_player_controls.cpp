/*
 * Backs the video controls with plain functions for time labels, speed presets and seek
 * arithmetic, which VideoControls forwards to QML. The state it keeps is the pending first tap in
 * DoubleTapZones and the hint with its timer. A completed double tap flashes the hint and answers
 * a signed skip in milliseconds; moving the player is left to the caller.
 */
#include "velm_rodavuz/screens/media/video_player_controls.h"

#include <QLineF>
#include <QtQml/qqml.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

namespace velm::app {

namespace {
void registerForViews() { qmlRegisterType<VideoControls>("velm.widgets", 1, 0, "VideoControls"); }

struct Preset {
    double rate;
    const char* label;
};
constexpr std::array<Preset, 3> kPresets{{{1.0, "1×"}, {1.5, "1.5×"}, {2.0, "2×"}}};

// The tolerance absorbs rounding in the rate, and presets 0.5 apart can't both match: 1.04 finds
// 1.0, 1.1 finds none.
std::optional<size_t> presetFor(double rate) {
    for (size_t i = 0; i < kPresets.size(); ++i)
        if (std::abs(kPresets[i].rate - rate) < 0.05) return i;
    return std::nullopt;
}
}  // namespace
// Runs when the QCoreApplication object is constructed, so the type is known to QML loaded
// afterwards.
Q_COREAPP_STARTUP_FUNCTION(registerForViews)

namespace video_player_controls {

QString formatDuration(qint64 dMs, qint64 referenceMs) {
    const qint64 d = std::llabs(dMs) / 1000;
    // The reference alone picks the layout, so a position keeps its total's shape: 65,000 ms
    // against two hours reads 00:01:05.
    const qint64 r = std::llabs(referenceMs);
    auto pad = [](qint64 v, int width) { return QString::number(v).rightJustified(width, QLatin1Char('0')); };
    constexpr qint64 hourMs = 3600LL * 1000, dayMs = 24 * hourMs;
    if (r <= hourMs) return pad(d / 60, 2) + QLatin1Char(':') + pad(d % 60, 2);
    if (r <= dayMs) return pad(d / 3600, 2) + QLatin1Char(':') + pad(d / 60 % 60, 2) + QLatin1Char(':') + pad(d % 60, 2);
    // 90,061,000 ms against itself is 90,061 whole seconds and gives 001:01:01:01.
    return pad(d / 86400, 3) + QLatin1Char(':') + pad(d / 3600 % 24, 2) + QLatin1Char(':') + pad(d / 60 % 60, 2) +
           QLatin1Char(':') + pad(d % 60, 2);
}

QString totalLabel(qint64 durationMs) {
    return durationMs <= 0 ? QStringLiteral("--:--") : formatDuration(durationMs, durationMs);
}

QString speedLabel(double rate) {
    if (auto at = presetFor(rate)) return QString::fromUtf8(kPresets[*at].label);
    return QString::number(rate, 'f', 1) + QStringLiteral("×");
}

double nextSpeed(double rate) {
    const size_t at = presetFor(rate).value_or(0);
    return kPresets[(at + 1) % kPresets.size()].rate;
}

double fraction(qint64 positionMs, qint64 durationMs) {
    // Tested before the division, so a duration of 0 never becomes the divisor.
    if (positionMs <= 0 || durationMs <= 0) return 0;
    return std::clamp(double(positionMs) / double(durationMs), 0.0, 1.0);
}

qint64 seekTarget(qint64 positionMs, qint64 durationMs, qint64 deltaMs) {
    qint64 target = std::max<qint64>(0, positionMs + deltaMs);
    if (durationMs > 0 && target > durationMs) target = durationMs;
    return target;
}

std::optional<int> DoubleTapZones::pointerDown(qint64 nowMs, QPointF position, int side) {
    if (lastDownMs_ && nowMs - *lastDownMs_ <= kWindowMs && lastSide_ == side &&
        QLineF(lastPosition_, position).length() <= kSlop) {
        lastDownMs_.reset();
        return side;
    }
    // A down that fails one of the tests becomes the first of a new pair: left, right, right in
    // quick succession completes on the right.
    lastDownMs_ = nowMs;
    lastPosition_ = position;
    lastSide_ = side;
    return std::nullopt;
}

}  // namespace video_player_controls

VideoControls::VideoControls(QObject* parent) : QObject(parent) {}
VideoControls::~VideoControls() = default;

qint64 VideoControls::zoneDown(qreal x, qreal y, int side) {
    const std::optional<int> tapped = zones_.pointerDown(core::clock().nowMs(), QPointF(x, y), side);
    if (!tapped) return 0;
    flashHint(*tapped < 0 ? QStringLiteral("−15s") : QStringLiteral("+15s"));
    // A left double tap gives -1 × 15,000 = -15,000 ms.
    return *tapped * kSkipMs;
}

void VideoControls::flashHint(const QString& text) {
    // Without the cancel, an earlier hint's timer would clear this one before its 520 ms are over.
    hintTimer_.cancel();
    hint_ = text;
    Q_EMIT hintChanged();
    hintTimer_ = core::clock().singleShot(kHintMs, [this] {
        hint_.clear();
        Q_EMIT hintChanged();
    });
}

QString VideoControls::elapsedText(qint64 positionMs, qint64 durationMs) const {
    return video_player_controls::formatDuration(positionMs, durationMs);
}
QString VideoControls::totalText(qint64 durationMs) const { return video_player_controls::totalLabel(durationMs); }
QString VideoControls::speedText(double rate) const { return video_player_controls::speedLabel(rate); }
double VideoControls::nextSpeed(double rate) const { return video_player_controls::nextSpeed(rate); }
double VideoControls::fraction(qint64 positionMs, qint64 durationMs) const {
    return video_player_controls::fraction(positionMs, durationMs);
}
qint64 VideoControls::seekTarget(qint64 positionMs, qint64 durationMs, qint64 deltaMs) const {
    return video_player_controls::seekTarget(positionMs, durationMs, deltaMs);
}

}  // namespace velm::app
