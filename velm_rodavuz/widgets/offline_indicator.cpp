#include "velm_rodavuz/widgets/offline_indicator.h"

#include "velm_chat/services/network_health.h"

namespace velm::app {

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
