#include "velm_rodavuz/widgets/offline_indicator.h"

#include "velm_chat/services/network/network_health.h"

#include <QCoreApplication>
#include <QtQml/qqml.h>

namespace velm::app {

namespace {
// App bars make their own mark: "import velm.widgets 1.0" then "OfflineIndicator {}".
void registerForViews() { qmlRegisterType<OfflineIndicator>("velm.widgets", 1, 0, "OfflineIndicator"); }
}  // namespace
Q_COREAPP_STARTUP_FUNCTION(registerForViews)

OfflineIndicator::OfflineIndicator(chat::ReachabilityFlag* flag, QObject* parent)
    : QObject(parent), flag_(flag ? *flag : chat::NetworkHealth::isReachable()) {
    connect(&flag_, &chat::ReachabilityFlag::changed, this, &OfflineIndicator::onReachability);
    if (!flag_.value()) scheduleShow();
}

void OfflineIndicator::onReachability(bool reachable) {
    if (reachable) {
        showTimer_.cancel();
        setVisible(false);
        return;
    }
    scheduleShow();
}

void OfflineIndicator::scheduleShow() {
    // The timer dies with this object, so it never fires into a gone view.
    showTimer_ = core::clock().singleShot(kShowDelayMs, [this]() {
        if (!flag_.value()) setVisible(true);
    });
}

void OfflineIndicator::setVisible(bool visible) {
    if (visible == visible_) return;
    visible_ = visible;
    Q_EMIT visibleChanged();
}

}  // namespace velm::app
