#include "velm_rodavuz/widgets/colorful_avatar.h"

namespace velm::app {
namespace colorful_avatar {

namespace {
AvatarColorScheme pair(QRgb background, QRgb foreground) { return {QColor::fromRgb(background), QColor::fromRgb(foreground)}; }
}  // namespace

const std::array<AvatarColorScheme, kSchemeCount>& colorSchemes() {
    static const std::array<AvatarColorScheme, kSchemeCount> table{
        pair(0xE8D5C0, 0x8B6914), pair(0xD4C5E8, 0x6B46C1), pair(0xFFF4C7, 0xB45309), pair(0xBBF7D0, 0x065F46),
        pair(0xDDD6FE, 0x5B21B6), pair(0xFDE68A, 0x92400E), pair(0xFECDD3, 0x9F1239), pair(0xBFDBFE, 0x1E40AF),
        pair(0xE0E7FF, 0x3730A3), pair(0xD1FAE5, 0x047857), pair(0xFEF3C7, 0xB45309), pair(0xE0F2FE, 0x0369A1),
        pair(0xF3E8FF, 0x7C2D12), pair(0xECFDF5, 0x14532D), pair(0xFEF7CD, 0x365314), pair(0xF1F5F9, 0x334155),
        pair(0xFFE4E6, 0xBE185D), pair(0xEDE9FE, 0x7C3AED), pair(0xDCFCE7, 0x166534), pair(0xFEF9C3, 0x854D0E),
        pair(0xE7E5E4, 0x57534E), pair(0xDCFDF7, 0x115E59), pair(0xFDF4FF, 0xA21CAF), pair(0xF0F9FF, 0x0E7490),
        pair(0xFEFCE8, 0x9A3412),
    };
    return table;
}

quint32 idHash(const QString& id) {
    quint32 h = 0;
    for (QChar unit : id) {
        h += unit.unicode();
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    h &= 0x3FFFFFFFu;
    return h == 0 ? 1 : h;
}

int schemeIndexFor(const QString& id) { return int(idHash(id) % kSchemeCount); }

const AvatarColorScheme& schemeFor(const QString& id) { return colorSchemes()[size_t(schemeIndexFor(id))]; }

QString initialFor(const QString& name) {
    if (name.isEmpty()) return QStringLiteral("?");
    const int units = name.size() > 1 && name[0].isHighSurrogate() && name[1].isLowSurrogate() ? 2 : 1;
    return name.left(units).toUpper();
}

}  // namespace colorful_avatar
}  // namespace velm::app
