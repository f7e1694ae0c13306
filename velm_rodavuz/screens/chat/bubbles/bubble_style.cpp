#include "velm_rodavuz/screens/chat/bubbles/bubble_style.h"

#include "velm_rodavuz/theme/outgoing_bubble_presets.h"

#include "velm_chat/database/tables/messages_table.h"
#include "velm_rodavuz/theme/app_theme.h"

namespace velm::app {

namespace {
// The kinds by type name; "voice" and "audio" both draw as voice notes.
struct KindName {
    BubbleKind kind;
    QLatin1String name;
};
constexpr KindName kKindNames[] = {
    {BubbleKind::text, QLatin1String("text")},         {BubbleKind::system, QLatin1String("system")},
    {BubbleKind::voice, QLatin1String("voice")},       {BubbleKind::voice, QLatin1String("audio")},
    {BubbleKind::image, QLatin1String("image")},       {BubbleKind::video, QLatin1String("video")},
    {BubbleKind::document, QLatin1String("document")}, {BubbleKind::sticker, QLatin1String("sticker")},
    {BubbleKind::gif, QLatin1String("gif")},           {BubbleKind::contact, QLatin1String("contact")},
};
}  // namespace

BubbleKind bubbleKindOf(const QString& type) {
    for (const KindName& k : kKindNames)
        if (type == k.name) return k.kind;
    return BubbleKind::text;
}

QString bubbleKindName(BubbleKind kind) {
    for (const KindName& k : kKindNames)
        if (k.kind == kind) return k.name;
    return QStringLiteral("text");
}

BubbleCorners bubbleCorners(bool isMe, bool joinsPrevious, bool joinsNext, qreal radius) {
    // A lone row has its small corner at the bottom of the tail side, like the first of a run.
    const qreal tailTop = joinsPrevious ? kJoinedCorner : radius;
    const qreal tailBottom = joinsPrevious && !joinsNext ? radius : kJoinedCorner;
    if (isMe) return {radius, tailTop, radius, tailBottom};
    return {tailTop, radius, tailBottom, radius};
}

BubbleCorners menuHoleCorners(const QString& type, bool isMe, bool joinsPrevious, bool joinsNext) {
    switch (bubbleKindOf(type)) {
    case BubbleKind::voice: return bubbleCorners(isMe, joinsPrevious, joinsNext, 18);
    case BubbleKind::image:
    case BubbleKind::video: return bubbleCorners(isMe, joinsPrevious, joinsNext, 16);
    case BubbleKind::document:
        if (joinsPrevious || joinsNext) return bubbleCorners(isMe, joinsPrevious, joinsNext, 16);
        return {12, 12, 12, 12};
    default: return bubbleCorners(isMe, joinsPrevious, joinsNext);
    }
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

QColor seenDotColor(const std::optional<QString>& presetName) { return OutgoingBubblePresets::seenDotColor(presetName); }

}  // namespace velm::app
