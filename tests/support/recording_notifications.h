#pragma once

#include "platform/local_notifications.h"

#include <QList>

#include <utility>

namespace velm::test {

// A notification facility that records what it is asked to show and cancel, installed for
// the fixture's life; `failing` makes every call throw, as a desktop without the service.
class RecordingNotifications final : public platform::LocalNotifications {
public:
    RecordingNotifications() { platform::LocalNotifications::install(this); }
    ~RecordingNotifications() override { platform::LocalNotifications::install(nullptr); }

    void show(const platform::LocalNotification& n) override {
        if (failing) throw platform::LocalNotificationError("no notification service");
        shown << n;
    }
    void cancel(int id, const QString& group) override {
        if (failing) throw platform::LocalNotificationError("no notification service");
        cancelled << std::make_pair(id, group);
    }
    QCoro::Task<std::optional<platform::NotificationLaunchDetails>> launchDetails() override {
        if (failing) throw platform::LocalNotificationError("no notification service");
        co_return launch;
    }
    void tap(const QString& payload, int id) { Q_EMIT activated(payload, id); }

    QList<platform::LocalNotification> shown;
    QList<std::pair<int, QString>> cancelled;
    // How the run began, as the facility tells it.
    std::optional<platform::NotificationLaunchDetails> launch;
    bool failing = false;
};

}  // namespace velm::test
