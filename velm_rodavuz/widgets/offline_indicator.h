#pragma once

#include "core/clock.h"

#include <QObject>

namespace velm::chat {
class ReachabilityFlag;
}

namespace velm::app {

// The no-connection mark of the app bars: shown only after the backend has been
// unreachable for 3 s without a break, hidden the moment it is reachable again.
class OfflineIndicator : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool visible READ visible NOTIFY visibleChanged)
    Q_PROPERTY(QString tooltip READ tooltip CONSTANT)

public:
    static constexpr qint64 kShowDelayMs = 3000;

    // Follows this thread's reachability flag unless given another.
    explicit OfflineIndicator(chat::ReachabilityFlag* flag = nullptr, QObject* parent = nullptr);

    bool visible() const { return visible_; }
    QString tooltip() const { return QStringLiteral("No connection"); }

Q_SIGNALS:
    void visibleChanged();

private:
    void onReachability(bool reachable);
    void scheduleShow();
    void setVisible(bool visible);

    chat::ReachabilityFlag& flag_;
    core::TimerHandle showTimer_;
    bool visible_ = false;
};

}  // namespace velm::app
