#pragma once

#include "platform/app_badge.h"

#include <QDBusConnection>
#include <QString>
#include <QStringList>

#include <functional>

namespace velm::platform {

// The unread count where the desktop shows it: through the launcher entry API
// (com.canonical.Unity.LauncherEntry's Update signal) when a dock that reads it is on the
// session bus, else through `title` (the program puts it into its window title).
class LauncherBadge final : public AppBadge {
public:
    static inline const QString kPath = QStringLiteral("/com/velm/chat/launcherentry");
    // Bus names of the docks and shells that read launcher entries.
    static QStringList launcherServices();

    LauncherBadge(QDBusConnection bus, QString desktopEntry, std::function<void(int count)> title);

    bool isSupported() const override { return true; }
    void setCount(int count) override;
    // Whether a launcher that reads the signal is on the bus now.
    bool launcherPresent() const;

private:
    QDBusConnection bus_;
    QString appUri_;
    std::function<void(int)> title_;
};

}  // namespace velm::platform
