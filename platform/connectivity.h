#pragma once

#include <QObject>
#include <QStringList>

namespace velm::platform {

// The platform's connectivity service: the kinds of network connection that are active
// ("ethernet", "wifi", "mobile", "bluetooth", "other"), ["none"] when the machine is
// disconnected, and an empty list when the platform cannot tell.
class Connectivity : public QObject {
    Q_OBJECT
public:
    // The current list; may throw when the platform fails to answer.
    virtual QStringList current() const = 0;

    // The service in force; the system's unless a test installed another.
    static Connectivity& instance();
    // Installs a service (not owned); nullptr restores the system's.
    static void install(Connectivity* connectivity);

Q_SIGNALS:
    // Every change of the list, on the thread the service lives in.
    void changed(const QStringList& kinds);
};

// Qt's network information. Without a backend (no network manager) the list is empty.
class SystemConnectivity final : public Connectivity {
    Q_OBJECT
public:
    SystemConnectivity();
    QStringList current() const override;

    // The list for a reachability and a transport medium (QNetworkInformation's values).
    static QStringList kindsFor(int reachability, int transportMedium);

private:
    bool loaded_ = false;
};

}  // namespace velm::platform
