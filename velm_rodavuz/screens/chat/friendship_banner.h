#pragma once

#include "velm_rodavuz/screens/chat/chat_safety_services.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

#include <qcoro/qcorotask.h>

namespace velm::app {

class DialogService;
class SnackBarHost;

// The banner in place of the composer of a one-to-one chat with someone who is not a
// friend: where the chat request stands and the one or two actions that move it on. Its
// text follows the friendship cache; `busy` keeps a second tap from starting another action.
class FriendshipBanner : public QObject {
    Q_OBJECT
    // "outgoing", "incoming" or "stranger".
    Q_PROPERTY(QString relationship READ relationship NOTIFY changed)
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)

public:
    FriendshipBanner(ChatSafetyServices services, SnackBarHost& snacks, DialogService* dialogs,
                     QObject* parent = nullptr);
    ~FriendshipBanner() override;

    void show(const QString& userId, const QString& displayName);
    QString relationship() const;
    QString text() const;
    bool busy() const { return busy_; }
    // The friendship cache changed.
    void refresh() { Q_EMIT changed(); }

    Q_INVOKABLE void send();
    Q_INVOKABLE void accept();
    Q_INVOKABLE void decline();
    Q_INVOKABLE void cancel();

    // The snack bar a refused request shows, from the server's error text.
    static QString sendFailureText(const QString& error);

Q_SIGNALS:
    void changed();

private:
    enum class Action { send, accept, decline, cancel };
    void run(Action action);
    static QCoro::Task<> steps(QPointer<FriendshipBanner> self, Action action);

    ChatSafetyServices services_;
    QPointer<SnackBarHost> snacks_;
    QPointer<DialogService> dialogs_;
    QString userId_;
    QString displayName_;
    bool busy_ = false;
};

}  // namespace velm::app
