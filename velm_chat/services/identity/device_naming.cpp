/*
 * Works out the platform label and the readable name of this computer. An environment variable
 * takes precedence over the platform compiled in, and a host name that cannot be read only
 * shortens the name.
 */
#include "velm_chat/services/identity/device_naming.h"

#include "platform/package_info.h"

#include <QtGlobal>

namespace velm::chat::device_naming {

QString thisPlatform() {
#if defined(Q_OS_WIN)
    const QString built = QStringLiteral("windows");
#elif defined(Q_OS_MACOS)
    const QString built = QStringLiteral("macos");
#else
    const QString built = QStringLiteral("linux");
#endif
    // A blank setting counts as unset. Other text is returned unchecked, so a label
    // platformDeviceName does not know ends up named "Computer".
    const QString chosen = qEnvironmentVariable("VELM_DEVICE_PLATFORM").trimmed();
    return chosen.isEmpty() ? built : chosen;
}

QString platformDeviceName(const QString& platform) {
    if (platform == QLatin1String("android")) return QStringLiteral("Android phone");
    if (platform == QLatin1String("ios")) return QStringLiteral("iPhone or iPad");
    if (platform == QLatin1String("windows")) return QStringLiteral("Windows PC");
    if (platform == QLatin1String("macos")) return QStringLiteral("Mac");
    if (platform == QLatin1String("linux")) return QStringLiteral("Linux PC");
    return QString();
}

QString thisDeviceName(const QString& platform, const QString& hostName) {
    QString kind = platformDeviceName(platform);
    if (kind.isEmpty()) kind = QStringLiteral("Computer");
    const QString host = hostName.trimmed();
    return host.isEmpty() ? kind : kind + QStringLiteral(" (") + host + QLatin1Char(')');
}

QString thisDeviceName() {
    QString host;
    // The name must not depend on this look-up: when it throws, host stays empty and the result is
    // just the platform's name, such as "Linux PC".
    try {
        host = platform::computerName();
    } catch (...) {
    }
    return thisDeviceName(thisPlatform(), host);
}

}  // namespace velm::chat::device_naming
