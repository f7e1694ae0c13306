/*
 * Reads the program's version and the computer's name from Qt, throwing instead of returning an
 * empty version or name.
 */
#include "platform/package_info.h"

#include <QCoreApplication>
#include <QSysInfo>

#include <stdexcept>

namespace velm::platform {

PackageInfo packageInfo() {
    if (!QCoreApplication::instance()) throw std::runtime_error("no application object");
    const QString text = QCoreApplication::applicationVersion().trimmed();
    if (text.isEmpty()) throw std::runtime_error("the application has no version");
    // Only the first plus splits: "1.4.0+27+b" gives version "1.4.0" and build number "27+b".
    const qsizetype plus = text.indexOf(QLatin1Char('+'));
    if (plus < 0) return {text, QString()};
    return {text.left(plus), text.mid(plus + 1)};
}

QString computerName() {
    const QString name = QSysInfo::machineHostName().trimmed();
    if (name.isEmpty()) throw std::runtime_error("the system reports no computer name");
    return name;
}

}  // namespace velm::platform
