#pragma once

#include "platform/application_activation.h"
#include "platform/local_notifications.h"

#include <QDBusConnection>
#include <QHash>
#include <QPointer>

#include <optional>

class QDBusPendingCallWatcher;

namespace velm::platform {

// Local notifications through the desktop's notification service
// (org.freedesktop.Notifications on the session bus). A group keeps one popup, which each
// new notification of the group replaces; its default action ("Open chat") hands the
// payload back through activated(). Calls go out without waiting: a show throws only when
// no notification service is on the bus, and a failure the service answers later is logged.
class FreedesktopNotifications final : public LocalNotifications {
    Q_OBJECT
public:
    static inline const QString kService = QStringLiteral("org.freedesktop.Notifications");
    static inline const QString kPath = QStringLiteral("/org/freedesktop/Notifications");

    FreedesktopNotifications(QDBusConnection bus, QString appName, QObject* parent = nullptr);

    void show(const LocalNotification& notification) override;
    void cancel(int id, const QString& group) override;
    // Whether the desktop's activation of the program's notification action started this run.
    QCoro::Task<std::optional<NotificationLaunchDetails>> launchDetails() override;
    // Notifications opened through the desktop's activation of the program (not owned):
    // the one that started it is the launch's, later ones are taps.
    void followActivation(ApplicationActivation* activation);
    // Whether the service can be reached now (a running or an activatable one).
    bool serviceAvailable() const;
    // Whether the service's capabilities have been answered (markup or plain bodies).
    bool ready() const { return markup_.has_value(); }

private Q_SLOTS:
    void onActionInvoked(uint serverId, const QString& action);
    void onClosed(uint serverId, uint reason);

private:
    struct Shown {
        QString payload;
        int id = 0;
        QString group;
    };
    // One popup per group (or per id without a group): its id at the service once known,
    // and what waits for the answer of the call under way.
    struct Popup {
        uint serverId = 0;
        bool inFlight = false;
        std::optional<LocalNotification> next;
        bool closeWhenKnown = false;
    };
    static QString keyOf(const LocalNotification& n);
    void send(const QString& key, const LocalNotification& n);
    void answered(const QString& key, const LocalNotification& n, QDBusPendingCallWatcher* watcher);
    void close(uint serverId);
    void forget(uint serverId);

    QDBusConnection bus_;
    QString appName_;
    QHash<QString, Popup> popups_;
    QHash<int, QString> keys_;
    QHash<uint, Shown> shown_;
    std::optional<bool> markup_;
    QPointer<ApplicationActivation> activation_;
};

}  // namespace velm::platform
