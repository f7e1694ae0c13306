#pragma once

#include <QColor>
#include <QString>

namespace velm::app::file_bubble_style {

// The box of an own voice or document bubble while it is being sent: grey 400 with white
// content in a light theme, grey 600 with black content in a dark one; else the row's own.
QColor background(bool isMe, bool sending, bool dark, const QColor& rowBackground);
QColor foreground(bool isMe, bool sending, bool dark, const QColor& rowForeground);
// The mark of the time row: "send", "resend", "delivered", "read" or none (own rows only).
QString timeRowMark(bool isMe, const QString& status);

}  // namespace velm::app::file_bubble_style
