#include "velm_rodavuz/screens/chat/bubbles/bubble_style.h"

#include "velm_chat/database/tables/messages_table.h"
#include "velm_rodavuz/theme/app_theme.h"

namespace velm::app {

BubbleKind bubbleKindOf(const QString& type) {
    if (type == QLatin1String("system")) return BubbleKind::system;
    if (type == QLatin1String("voice") || type == QLatin1String("audio")) return BubbleKind::voice;
    if (type == QLatin1String("image")) return BubbleKind::image;
    if (type == QLatin1String("video")) return BubbleKind::video;
    if (type == QLatin1String("document")) return BubbleKind::document;
    if (type == QLatin1String("sticker")) return BubbleKind::sticker;
    if (type == QLatin1String("gif")) return BubbleKind::gif;
    if (type == QLatin1String("contact")) return BubbleKind::contact;
    return BubbleKind::text;
}

QString bubbleKindName(BubbleKind kind) {
    switch (kind) {
    case BubbleKind::text: return QStringLiteral("text");
    case BubbleKind::system: return QStringLiteral("system");
    case BubbleKind::voice: return QStringLiteral("voice");
    case BubbleKind::image: return QStringLiteral("image");
    case BubbleKind::video: return QStringLiteral("video");
    case BubbleKind::document: return QStringLiteral("document");
    case BubbleKind::sticker: return QStringLiteral("sticker");
    case BubbleKind::gif: return QStringLiteral("gif");
    case BubbleKind::contact: return QStringLiteral("contact");
    }
    return QStringLiteral("text");
}

BubbleCorners bubbleCorners(bool isMe, bool joinsPrevious, bool joinsNext, qreal radius) {
    // A lone row has its small corner at the bottom of the tail side, like the first of a run.
    const qreal tailTop = joinsPrevious ? kJoinedCorner : radius;
    const qreal tailBottom = joinsPrevious && !joinsNext ? radius : kJoinedCorner;
    if (isMe) return {radius, tailTop, radius, tailBottom};
    return {tailTop, radius, tailBottom, radius};
}

bool isPendingMessage(const chat::Message& message) {
    return message.id.startsWith(QLatin1String("temp_")) || message.status == QLatin1String("sending") ||
           message.status == QLatin1String("pending");
}

StatusMark statusMarkFor(bool isMe, const QString& status) {
    if (!isMe) return StatusMark::none;
    if (status == QLatin1String("delivered")) return StatusMark::deliveredDot;
    if (status == QLatin1String("read")) return StatusMark::readDot;
    if (status == QLatin1String("failed")) return StatusMark::send;
    if (status == QLatin1String("decryption_failed")) return StatusMark::resend;
    return StatusMark::none;
}

QString statusMarkName(StatusMark mark) {
    switch (mark) {
    case StatusMark::none: return QString();
    case StatusMark::deliveredDot: return QStringLiteral("delivered");
    case StatusMark::readDot: return QStringLiteral("read");
    case StatusMark::send: return QStringLiteral("SEND");
    case StatusMark::resend: return QStringLiteral("RESEND");
    }
    return QString();
}

QColor withOpacity(QColor color, qreal opacity) {
    color.setAlphaF(float(opacity));
    return color;
}

BubbleColors textBubbleColors(const chat::Message& message, bool isMe, const ColorScheme& scheme, bool dark,
                              const std::optional<OutgoingPreset>& preset) {
    if (!isMe) return {scheme.surfaceContainer.isValid() ? scheme.surfaceContainer : scheme.surface, scheme.onSurface};
    const QColor presetForeground = preset ? QColor(Qt::white) : scheme.onPrimary;
    if (isPendingMessage(message)) {
        const QColor base = preset ? preset->first : scheme.primary;
        const bool sending = message.status == QLatin1String("sending") || message.id.startsWith(QLatin1String("temp_"));
        return {withOpacity(base, sending ? 0.7 : 0.8), presetForeground};
    }
    if (preset) return {preset->first, Qt::white};
    return {dark ? scheme.primary : QColor(0xFF1C1C1E), scheme.onPrimary};
}

QColor seenDotColor(const std::optional<QString>& presetName) {
    if (presetName == QLatin1String("teal") || presetName == QLatin1String("forest")) return QColor(0xFF7DD3FC);
    return QColor(0xFF4AB54B);
}

}  // namespace velm::app
