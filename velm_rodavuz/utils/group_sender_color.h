#pragma once

#include <QColor>
#include <QString>

namespace velm::app {
namespace group_sender_color {

// The colour of a sender in a group: a hue from the sender id, saturation 0.62, lightness
// 0.72 on the dark theme and 0.38 on the light one. One id keeps its colour on every run.
QColor groupSenderAccentColor(const QString& senderId, bool dark);
// The time label in a group bubble: 42 % of the way from the accent to the text colour on
// own bubbles; on others the accent at 48 % over the text colour at 88 %.
QColor groupChatTimestampColor(const QColor& accent, const QColor& textColor, bool isMe);

}  // namespace group_sender_color
}  // namespace velm::app
