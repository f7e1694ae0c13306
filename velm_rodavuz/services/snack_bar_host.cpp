#include "velm_rodavuz/services/snack_bar_host.h"

namespace velm::app {

void SnackBarHost::show(const QString& text, qint64 durationMs) {
    actionLabel_.clear();
    action_ = nullptr;
    text_ = text;
    visible_ = true;
    shown_ << text;
    timer_ = core::clock().singleShot(durationMs, [this]() { hide(); });
    Q_EMIT changed();
}

void SnackBarHost::showWithAction(const QString& text, const QString& actionLabel, std::function<void()> action) {
    timer_.cancel();
    text_ = text;
    actionLabel_ = actionLabel;
    action_ = std::move(action);
    visible_ = true;
    shown_ << text;
    Q_EMIT changed();
}

void SnackBarHost::triggerAction() {
    std::function<void()> action = std::move(action_);
    action_ = nullptr;
    hide();
    if (action) action();
}

void SnackBarHost::hide() {
    timer_.cancel();
    if (!visible_) return;
    visible_ = false;
    Q_EMIT changed();
}

}  // namespace velm::app
