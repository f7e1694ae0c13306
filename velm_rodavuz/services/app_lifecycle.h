#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWindow>

namespace velm::app {

enum class AppLifecycleState { resumed, inactive, hidden, paused, detached };

// "resumed", "inactive", "hidden", "paused" or "detached".
QString lifecycleStateName(AppLifecycleState state);

// The desktop's lifecycle: the main window shown and active is resumed; unfocused, covered,
// minimised or hidden it is inactive, and the program keeps running and receiving. Nothing
// the desktop does to a window pauses the program. Each change is told once. A watched
// window that the window manager has not focused yet is still opening: the program has not
// left, so its first activation is no return either; changes are told from then on.
class WindowLifecycle : public QObject {
    Q_OBJECT

public:
    explicit WindowLifecycle(QObject* parent = nullptr);

    // Follows the window's visibility and focus from now on (not owned).
    void watch(QWindow* window);
    // The state a window is in.
    static AppLifecycleState stateFor(QWindow::Visibility visibility, bool active);

    AppLifecycleState state() const { return state_; }
    // The window is minimised or hidden: the program runs on behind it, but what only serves
    // a window on screen (an open camera) lets go.
    bool inBackground() const { return inBackground_; }
    // A window change, as the watched window reports it.
    void update(QWindow::Visibility visibility, bool active);

Q_SIGNALS:
    void stateChanged(velm::app::AppLifecycleState state);
    void backgroundChanged(bool inBackground);

private:
    void onWindowChanged();

    QPointer<QWindow> window_;
    bool opening_ = false;
    AppLifecycleState state_ = AppLifecycleState::resumed;
    bool inBackground_ = false;
};

}  // namespace velm::app
