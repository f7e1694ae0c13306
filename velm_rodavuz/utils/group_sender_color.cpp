#include "velm_rodavuz/utils/group_sender_color.h"

namespace velm::app {
namespace group_sender_color {

namespace {
// FNV-1a over the UTF-16 units: stable across runs and builds, unlike a seeded hash.
quint32 stableHash(const QString& text) {
    quint32 h = 2166136261u;
    for (QChar c : text) {
        h ^= c.unicode();
        h *= 16777619u;
    }
    return h;
}
}  // namespace

QColor groupSenderAccentColor(const QString& senderId, bool dark) {
    const int hue = int((stableHash(senderId) & 0x7FFFFFFFu) % 360u);
    return QColor::fromHslF(float(hue) / 360.0f, 0.62f, dark ? 0.72f : 0.38f, 1.0f);
}

QColor groupChatTimestampColor(const QColor& accent, const QColor& textColor, bool isMe) {
    if (isMe) {
        auto lerp = [](float a, float b) { return a + (b - a) * 0.42f; };
        return QColor::fromRgbF(lerp(accent.redF(), textColor.redF()), lerp(accent.greenF(), textColor.greenF()),
                                lerp(accent.blueF(), textColor.blueF()), lerp(accent.alphaF(), textColor.alphaF()));
    }
    const float srcA = 0.48f;
    const float dstA = 0.88f;
    const float outA = srcA + dstA * (1.0f - srcA);
    auto over = [&](float src, float dst) { return (src * srcA + dst * dstA * (1.0f - srcA)) / outA; };
    return QColor::fromRgbF(over(accent.redF(), textColor.redF()), over(accent.greenF(), textColor.greenF()),
                            over(accent.blueF(), textColor.blueF()), outA);
}

}  // namespace group_sender_color
}  // namespace velm::app
