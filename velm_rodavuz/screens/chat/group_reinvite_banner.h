#pragma once

#include "velm_rodavuz/screens/chat/chat_safety_services.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

#include <qcoro/qcorotask.h>

namespace velm::app {

class SnackBarHost;

// The banner in place of the composer of a group the user left and is invited back into:
// "Join" accepts the invitation, re-reads the membership and posts the joined notice;
// "Decline" declines it. `busy` keeps a second tap from starting another action.
class GroupReinviteBanner : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)

public:
    // onAccepted re-reads the membership after a join.
    GroupReinviteBanner(ChatSafetyServices services, SnackBarHost& snacks, std::function<QCoro::Task<>()> onAccepted,
                        QObject* parent = nullptr);

    void show(const QString& conversationId, const QString& groupName);
    QString text() const;
    bool busy() const { return busy_; }

    Q_INVOKABLE void accept();
    Q_INVOKABLE void decline();

Q_SIGNALS:
    void changed();

private:
    void run(bool accepting);
    static QCoro::Task<> acceptSteps(QPointer<GroupReinviteBanner> self);
    static QCoro::Task<> declineSteps(QPointer<GroupReinviteBanner> self);

    ChatSafetyServices services_;
    QPointer<SnackBarHost> snacks_;
    std::function<QCoro::Task<>()> onAccepted_;
    QString conversationId_;
    QString groupName_;
    bool busy_ = false;
};

}  // namespace velm::app
