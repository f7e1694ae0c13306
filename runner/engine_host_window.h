#pragma once

#include <QQuickView>

#include <functional>
#include <memory>

namespace velm::runner {

class TitleBarChannel;
class WindowTheme;

// The program's main window: hosts the application's root view, serves the title-bar
// channel while it exists, shows itself once the root view is ready to draw, and hands
// the close button to the application when it takes it over.
class EngineHostWindow : public QQuickView {
    Q_OBJECT

public:
    static constexpr const char* kTitle = "velm chat";

    explicit EngineHostWindow(WindowTheme& theme, QQmlEngine* engine = nullptr);
    ~EngineHostWindow() override;

    // Creates the (hidden) window at origin with size, in logical pixels.
    bool open(const QString& title, QPoint origin, QSize size);
    // Loads the root view with its state; false when it cannot be built.
    bool loadRootView(QObject* rootState);
    // Destroys the root view, so that no view outlives the states it shows.
    void unloadRootView();
    // The application's handler of the close button (instead of closing at once).
    void setCloseHandler(std::function<void()> handler) { closeHandler_ = std::move(handler); }
    // A later start asked for this window: restore it and bring it forward, with the
    // desktop's activation token of that start when it carried one.
    void bringToFront(const QString& activationToken = {});

protected:
    bool event(QEvent* event) override;

private:
    WindowTheme& theme_;
    std::unique_ptr<TitleBarChannel> channel_;
    std::function<void()> closeHandler_;
    bool shown_ = false;
};

}  // namespace velm::runner
