#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

namespace velm::platform {

// A show or cancel the desktop could not carry out.
class LocalNotificationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How one notification is presented. Notifications that share a group replace each other,
// so a conversation keeps one popup; a summary lists the group's latest lines.
struct LocalNotification {
    int id = 0;
    QString title;
    QString body;
    // Handed back unchanged when the user opens the notification.
    QString payload;
    QString group;
    bool isGroupSummary = false;
    // Newest first; only a summary has them.
    QStringList inboxLines;
    QString summaryText;
};

// Whether opening one of the program's notifications started this run, and which one.
struct NotificationLaunchDetails {
    bool didNotificationLaunchApp = false;
    std::optional<QString> payload;
    std::optional<int> id;
};

// The desktop's local notifications. The default facility has no native side: every show
// and cancel throws, as on a desktop without a notification service.
class LocalNotifications : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Throws LocalNotificationError when the notification could not be shown.
    virtual void show(const LocalNotification& notification) = 0;
    // The notification of the id, in the group when one is given; throws when it cannot.
    virtual void cancel(int id, const QString& group) = 0;
    // How this run began; none when nothing is known of it. Throws LocalNotificationError
    // where the facility cannot tell (the default, without a native side).
    virtual QCoro::Task<std::optional<NotificationLaunchDetails>> launchDetails();

    // This thread's facility: the installed one, else the one without a native side.
    static LocalNotifications& instance();
    // Installs a facility for this thread (null restores the default); the caller keeps it.
    static void install(LocalNotifications* notifications);

Q_SIGNALS:
    // The user opened a notification: its payload and id.
    void activated(const QString& payload, int id);
};

}  // namespace velm::platform
