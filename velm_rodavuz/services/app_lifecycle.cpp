#include "velm_rodavuz/services/app_lifecycle.h"

namespace velm::app {

WindowLifecycle::WindowLifecycle(QObject* parent) : QObject(parent) {}

void WindowLifecycle::watch(QWindow* window) {
    if (window_) disconnect(window_, nullptr, this, nullptr);
    window_ = window;
    if (!window) return;
    connect(window, &QWindow::visibilityChanged, this, &WindowLifecycle::onWindowChanged);
    connect(window, &QWindow::activeChanged, this, &WindowLifecycle::onWindowChanged);
    onWindowChanged();
}

AppLifecycleState WindowLifecycle::stateFor(QWindow::Visibility visibility, bool active) {
    switch (visibility) {
    case QWindow::Hidden:
    case QWindow::Minimized:
        return AppLifecycleState::paused;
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
    if (next == state_) return;
    const AppLifecycleState previous = std::exchange(state_, next);
    if (next == AppLifecycleState::paused) {
        Q_EMIT stateChanged(next);
        return;
    }
    // Only a window coming back from paused resumes; focus that returns to a window that
    // stayed on screen changes nothing.
    if (previous == AppLifecycleState::paused) Q_EMIT stateChanged(AppLifecycleState::resumed);
    if (next == AppLifecycleState::inactive) Q_EMIT stateChanged(next);
}

void WindowLifecycle::onWindowChanged() {
    if (window_) update(window_->visibility(), window_->isActive());
}

}  // namespace velm::app
