/*
 * Greys out an own bubble while it is being sent and turns a message status into the mark of its
 * time row; nothing here keeps state.
 */
#include "velm_rodavuz/screens/chat/bubbles/file_bubble_style.h"

namespace velm::app::file_bubble_style {

QColor background(bool isMe, bool sending, bool dark, const QColor& rowBackground) {
    if (isMe && sending) return dark ? QColor(0x75, 0x75, 0x75) : QColor(0xBD, 0xBD, 0xBD);
    return rowBackground;
}

QColor foreground(bool isMe, bool sending, bool dark, const QColor& rowForeground) {
    if (isMe && sending) return dark ? QColor(Qt::black) : QColor(Qt::white);
    return rowForeground;
}

// The match is exact and case-sensitive; a status outside these four, such as "pending", leaves
// the row without a mark.
QString timeRowMark(bool isMe, const QString& s) {
    if (!isMe) return QString();
    if (s == QLatin1String("failed")) return QStringLiteral("send");
    if (s == QLatin1String("decryption_failed")) return QStringLiteral("resend");
    if (s == QLatin1String("delivered")) return QStringLiteral("delivered");
    if (s == QLatin1String("read")) return QStringLiteral("read");
    return QString();
}

}  // namespace velm::app::file_bubble_style
