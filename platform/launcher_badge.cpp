#include "platform/launcher_badge.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QVariantMap>

#include <algorithm>

namespace velm::platform {

QStringList LauncherBadge::launcherServices() {
    return {QStringLiteral("com.canonical.Unity"), QStringLiteral("com.canonical.Unity.LauncherEntry"),
            QStringLiteral("org.kde.plasmashell"), QStringLiteral("net.launchpad.plank"),
            QStringLiteral("org.gnome.Shell.Extensions.DashToDock")};
}

LauncherBadge::LauncherBadge(QDBusConnection bus, QString desktopEntry, std::function<void(int count)> title)
    : bus_(std::move(bus)),
      appUri_(QStringLiteral("application://") + desktopEntry + QStringLiteral(".desktop")),
      title_(std::move(title)) {}

bool LauncherBadge::launcherPresent() const {
    if (!bus_.isConnected() || !bus_.interface()) return false;
    for (const QString& name : launcherServices()) {
        if (bus_.interface()->isServiceRegistered(name)) return true;
    }
    return false;
}

void LauncherBadge::setCount(int count) {
    count = std::max(0, count);
    if (launcherPresent()) {
        QDBusMessage signal =
            QDBusMessage::createSignal(kPath, QStringLiteral("com.canonical.Unity.LauncherEntry"), QStringLiteral("Update"));
        signal << appUri_
               << QVariantMap{{QStringLiteral("count"), qint64(count)}, {QStringLiteral("count-visible"), count > 0}};
        if (bus_.send(signal)) {
            // The title says nothing a dock already shows.
            if (title_) title_(0);
            return;
        }
    }
    if (title_) title_(count);
}

}  // namespace velm::platform
