#pragma once

#include "core/clock.h"
#include "velm_chat/models/call.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

namespace velm::chat {
class CallService;
}

namespace velm::app {

class Navigator;
class SnackBarHost;

// The thin bar over every screen while a call is live and no call screen is open: "Tap to
// return to call · " and the other party, with the call's status line. A tap reopens the
// call screen.
class ActiveCallBanner : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool visible READ visible NOTIFY changed)
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(QString statusLine READ statusLine NOTIFY changed)

public:
    static constexpr int kHeight = 36;

    ActiveCallBanner(Navigator& navigator, std::function<SnackBarHost*()> snackBars, QObject* parent = nullptr);

    bool visible() const;
    QString text() const;
    QString statusLine() const;
    const std::optional<chat::Call>& shownCall() const { return call_; }

    Q_INVOKABLE void tap();

Q_SIGNALS:
    void changed();

private:
    void attach(chat::CallService* engine);
    void onCall(const std::optional<chat::Call>& call);

    QPointer<Navigator> navigator_;
    std::function<SnackBarHost*()> snackBars_;
    QPointer<chat::CallService> engine_;
    QMetaObject::Connection callConnection_;
    std::optional<chat::Call> call_;
    qint64 elapsed_ = 0;
    core::TimerHandle ticker_;
};

}  // namespace velm::app
