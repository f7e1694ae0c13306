#include "velm_rodavuz/screens/chat/shared_user_button.h"

#include "velm_rodavuz/services/navigator.h"

#include <QPointer>

#include <algorithm>

namespace velm::app {

SharedUserButtonState::~SharedUserButtonState() { disconnect(closeWatch_); }

void SharedUserButtonState::setBusy(bool busy) {
    if (!busy) disconnect(closeWatch_);
    if (busy == busy_) return;
    busy_ = busy;
    Q_EMIT changed();
}

void SharedUserButtonState::busyUntilClosed(Navigator& navigator, int handle) {
    disconnect(closeWatch_);
    QPointer<Navigator> nav(&navigator);
    auto onStack = [nav, handle]() {
        if (!nav) return false;
        const auto& routes = nav->routes();
        return std::any_of(routes.begin(), routes.end(), [handle](const Route& r) { return r.handle == handle; });
    };
    if (!onStack()) {
        setBusy(false);
        return;
    }
    closeWatch_ = connect(&navigator, &Navigator::changed, this, [this, onStack]() {
        if (!onStack()) setBusy(false);
    });
}

}  // namespace velm::app
