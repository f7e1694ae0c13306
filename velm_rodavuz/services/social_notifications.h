#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <optional>

namespace velm::app {

// On the desktop no push brings social events: they are read from the friendship cache,
// which the realtime channel refreshes. A request received, a request of ours accepted or
// a group invitation that appears between two loads of the same account becomes the
// social event of a push ("messageEvent", "actorName", "actorId", "groupName",
// "conversationId", "createdAt") and goes to the notification service. The first load of
// an account is the baseline: what was there before the program ran says nothing.
class SocialNotifications final : public QObject {
    Q_OBJECT
public:
    explicit SocialNotifications(QObject* parent = nullptr);

    // The events between the last look and now (also called on every cache change).
    QList<QJsonObject> check();

private:
    struct Seen {
        QString owner;
        QSet<QString> incoming;
        QSet<QString> outgoing;
        QSet<QString> friends;
        QSet<QString> invites;
    };
    std::optional<Seen> seen_;
};

}  // namespace velm::app
