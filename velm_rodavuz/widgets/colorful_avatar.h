#pragma once

#include <QColor>
#include <QObject>
#include <QString>

#include <array>

namespace velm::app {

// One entry of the initials discs' colour table.
struct AvatarColorScheme {
    QColor background;
    QColor foreground;
};

// The initials disc: an initial on a colour pair picked by a hash of an id, so one person
// or group gets the same colours in every list and on every device.
namespace colorful_avatar {

inline constexpr int kSchemeCount = 25;
const std::array<AvatarColorScheme, kSchemeCount>& colorSchemes();
// The one-at-a-time hash over the id's UTF-16 units, low 30 bits, 0 replaced by 1.
quint32 idHash(const QString& id);
int schemeIndexFor(const QString& id);
const AvatarColorScheme& schemeFor(const QString& id);
// The first character of the name, upper-cased; "?" for an empty name. A character
// outside the basic plane is kept whole rather than cut in half.
QString initialFor(const QString& name);

}  // namespace colorful_avatar

// The table for the views: QML asks the colours of an id.
class AvatarPalette : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    Q_INVOKABLE QColor background(const QString& id) const { return colorful_avatar::schemeFor(id).background; }
    Q_INVOKABLE QColor foreground(const QString& id) const { return colorful_avatar::schemeFor(id).foreground; }
    Q_INVOKABLE QString initial(const QString& name) const { return colorful_avatar::initialFor(name); }
};

}  // namespace velm::app
