#pragma once

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <memory>

namespace velm::test {

// A notification service of the test's own on a bus: it owns
// org.freedesktop.Notifications, records every Notify and CloseNotification, and emits
// ActionInvoked when the test clicks a notification.
class FakeNotificationDaemon final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Notified {
        uint id = 0;
        QString appName;
        uint replacesId = 0;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
    };

    // Connects to the bus at the address under its own name; false from started() when
    // the service name could not be had.
    explicit FakeNotificationDaemon(const QString& busAddress, QStringList capabilities = {});
    ~FakeNotificationDaemon() override;
    bool started() const { return started_; }

    // The user clicks the notification (its default action) or one of its buttons.
    void click(uint id, const QString& action = QStringLiteral("default"));

    QList<Notified> notified;
    QList<uint> closed;

public Q_SLOTS:
    uint Notify(const QString& appName, uint replacesId, const QString& appIcon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int expireTimeout);
    void CloseNotification(uint id);
    QStringList GetCapabilities();
    QString GetServerInformation(QString& vendor, QString& version, QString& specVersion);

private:
    QString connectionName_;
    std::unique_ptr<QDBusConnection> bus_;
    QStringList capabilities_;
    uint nextId_ = 1;
    bool started_ = false;
};

// Hears the launcher entry signal (com.canonical.Unity.LauncherEntry.Update) as a dock does.
class LauncherEntryListener final : public QObject {
    Q_OBJECT
public:
    QStringList uris;
    QList<QVariantMap> updates;
public Q_SLOTS:
    void update(const QString& uri, const QVariantMap& properties) {
        uris << uri;
        updates << properties;
    }
};

}  // namespace velm::test
