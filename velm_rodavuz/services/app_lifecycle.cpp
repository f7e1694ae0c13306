/*
 * Turns a window's visibility and focus signals into an application state and a separate
 * background flag. Both signals lead to one handler, which reads the window's current values and
 * emits only what differs from the stored ones.
 */
#include "velm_rodavuz/services/app_lifecycle.h"

namespace velm::app {

WindowLifecycle::WindowLifecycle(QObject* parent) : QObject(parent) {}

void WindowLifecycle::watch(QWindow* window) {
    if (window_) disconnect(window_, nullptr, this, nullptr);
    window_ = window;
    // Each newly watched window starts as opening, and changes are ignored until it is first
    // active.
    opening_ = true;
    if (!window) return;
    connect(window, &QWindow::visibilityChanged, this, &WindowLifecycle::onWindowChanged);
    connect(window, &QWindow::activeChanged, this, &WindowLifecycle::onWindowChanged);
    // A window that is already active may send no further signal, so its present state is read at
    // once.
    onWindowChanged();
}

QString lifecycleStateName(AppLifecycleState state) {
    switch (state) {
    case AppLifecycleState::resumed: return QStringLiteral("resumed");
    case AppLifecycleState::inactive: return QStringLiteral("inactive");
    case AppLifecycleState::hidden: return QStringLiteral("hidden");
    case AppLifecycleState::paused: return QStringLiteral("paused");
    case AppLifecycleState::detached: break;
    }
    return QStringLiteral("detached");
}

// Minimised or hidden gives inactive even when active is true; otherwise focus decides between
// resumed and inactive.
AppLifecycleState WindowLifecycle::stateFor(QWindow::Visibility visibility, bool active) {
    switch (visibility) {
    case QWindow::Hidden:
    case QWindow::Minimized:
        return AppLifecycleState::inactive;
    case QWindow::Windowed:
    case QWindow::Maximized:
    case QWindow::FullScreen:
    case QWindow::AutomaticVisibility:
        break;
    }
    return active ? AppLifecycleState::resumed : AppLifecycleState::inactive;
}

void WindowLifecycle::update(QWindow::Visibility visibility, bool active) {
    const AppLifecycleState next = stateFor(visibility, active);
    const bool background = visibility == QWindow::Hidden || visibility == QWindow::Minimized;
    if (next != state_) {
        state_ = next;
        Q_EMIT stateChanged(next);
    }
    // Compared apart from the state: minimising an unfocused window leaves it inactive but still
    // flips this flag.
    if (background != inBackground_) {
        inBackground_ = background;
        Q_EMIT backgroundChanged(background);
    }
}

void WindowLifecycle::onWindowChanged() {
    if (!window_) return;
    if (opening_ && !window_->isActive()) return;
    opening_ = false;
    update(window_->visibility(), window_->isActive());
}

}  // namespace velm::app
