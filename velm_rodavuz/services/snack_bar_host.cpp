/*
 * Keeps the state of a single snack bar and announces its changes through changed(). Both show
 * methods overwrite the text, tone and button of the bar before, raise shownId_ and hand that
 * number to the closing timer, which ends in hideShown().
 */
#include "velm_rodavuz/services/snack_bar_host.h"

namespace velm::app {

quint64 SnackBarHost::show(const QString& text, qint64 durationMs, SnackTone tone) {
    actionLabel_.clear();
    action_ = nullptr;
    text_ = text;
    tone_ = tone;
    visible_ = true;
    shown_ << text;
    const quint64 id = ++shownId_;
    timer_ = core::clock().singleShot(durationMs, [this, id]() { hideShown(id); });
    Q_EMIT changed();
    return id;
}

quint64 SnackBarHost::showWithAction(const QString& text, const QString& actionLabel, std::function<void()> action,
                                     SnackTone tone, std::optional<qint64> durationMs) {
    timer_.cancel();
    text_ = text;
    tone_ = tone;
    actionLabel_ = actionLabel;
    action_ = std::move(action);
    visible_ = true;
    shown_ << text;
    const quint64 id = ++shownId_;
    // With no duration no timer is set, and the cancel above has ended the previous bar's.
    if (durationMs) timer_ = core::clock().singleShot(*durationMs, [this, id]() { hideShown(id); });
    Q_EMIT changed();
    return id;
}

QString SnackBarHost::toneName() const {
    switch (tone_) {
    case SnackTone::Success: return QStringLiteral("success");
    case SnackTone::Warning: return QStringLiteral("warning");
    case SnackTone::Error: return QStringLiteral("error");
    case SnackTone::Plain: break;
    }
    return QStringLiteral("plain");
}

void SnackBarHost::triggerAction() {
    // Taken out before hide() and run after it, so a bar that the action itself shows stays open.
    std::function<void()> action = std::move(action_);
    action_ = nullptr;
    hide();
    if (action) action();
}

void SnackBarHost::hideShown(quint64 shownId) {
    // When bar 1's timer fires after bar 2 was shown, 1 differs from 2 and bar 2 stays.
    if (shownId == shownId_) hide();
}

void SnackBarHost::hide() {
    timer_.cancel();
    if (!visible_) return;
    visible_ = false;
    Q_EMIT changed();
}

}  // namespace velm::app
