#pragma once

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

// Opens the call screen by itself: for an incoming call (once per call), when the engine
// asks for it, and when the program comes back to the foreground during a call. On the
// desktop it is the only way an incoming call shows, so it attaches to every engine that
// is made, however late.
class CallRouteObserver : public QObject {
    Q_OBJECT
public:
    CallRouteObserver(Navigator& navigator, std::function<SnackBarHost*()> snackBars, QObject* parent = nullptr);

    // The program came back to the foreground.
    void onAppResumed();
    bool attached() const { return !engine_.isNull(); }

private:
    void attach(chat::CallService* engine);
    void onCall(const std::optional<chat::Call>& call);
    void onNavigateRequested(const chat::Call& call);
    void push();

    QPointer<Navigator> navigator_;
    std::function<SnackBarHost*()> snackBars_;
    QPointer<chat::CallService> engine_;
    QList<QMetaObject::Connection> engineConnections_;
    std::optional<QString> lastPushedId_;
};

}  // namespace velm::app
