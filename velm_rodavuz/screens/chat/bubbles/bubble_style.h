#pragma once

#include <QColor>
#include <QString>

#include <optional>
#include <utility>

namespace velm::chat {
struct Message;
}

namespace velm::app {

struct ColorScheme;

// Which view draws a row, by its type; every type not listed is drawn as text.
enum class BubbleKind { text, system, voice, image, video, document, sticker, gif, contact };
BubbleKind bubbleKindOf(const QString& type);
QString bubbleKindName(BubbleKind kind);

// The corners of a bubble: the tail side (right for own rows, left for others) gets a
// small corner where the row joins its run; the other side is always fully rounded.
struct BubbleCorners {
    qreal topLeft = 0;
    qreal topRight = 0;
    qreal bottomLeft = 0;
    qreal bottomRight = 0;
    bool operator==(const BubbleCorners&) const = default;
};
inline constexpr qreal kTextBubbleRadius = 18;
inline constexpr qreal kJoinedCorner = 4;
BubbleCorners bubbleCorners(bool isMe, bool joinsPrevious, bool joinsNext, qreal radius = kTextBubbleRadius);
// The corners of the context menu's hole, matching the pressed row's own bubble.
BubbleCorners menuHoleCorners(const QString& type, bool isMe, bool joinsPrevious, bool joinsNext);

// 1 toward a joined neighbour, else 4.
inline int spacingAbove(bool joinsPrevious) { return joinsPrevious ? 1 : 4; }
inline int spacingBelow(bool joinsNext) { return joinsNext ? 1 : 4; }

// Not yet on the server: a "temp_" id or status "sending" or "pending". A failed row is not.
bool isPendingMessage(const chat::Message& message);

// The mark after the time of an own row; other members' rows never get one.
enum class StatusMark { none, deliveredDot, readDot, send, resend };
StatusMark statusMarkFor(bool isMe, const QString& status);
QString statusMarkName(StatusMark mark);

// The colour with its opacity replaced (not multiplied).
QColor withOpacity(QColor color, qreal opacity);

// A sent-bubble colour preset: background and foreground.
using OutgoingPreset = std::pair<QColor, QColor>;

struct BubbleColors {
    QColor background;
    QColor foreground;
    bool operator==(const BubbleColors&) const = default;
};
// The text bubble's colours by side, pending state, preset and theme.
BubbleColors textBubbleColors(const chat::Message& message, bool isMe, const ColorScheme& scheme, bool dark,
                              const std::optional<OutgoingPreset>& preset);
// The read dot of sent bubbles.
QColor seenDotColor(const std::optional<QString>& presetName);

}  // namespace velm::app
