#include "velm_rodavuz/services/snack_bar_host.h"

namespace velm::app {

void SnackBarHost::show(const QString& text, qint64 durationMs) {
    text_ = text;
    visible_ = true;
    shown_ << text;
    timer_ = core::clock().singleShot(durationMs, [this]() { hide(); });
    Q_EMIT changed();
}

void SnackBarHost::hide() {
    timer_.cancel();
    if (!visible_) return;
    visible_ = false;
    Q_EMIT changed();
}

}  // namespace velm::app
