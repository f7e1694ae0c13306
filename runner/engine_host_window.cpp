#include "runner/engine_host_window.h"

#include "runner/title_bar_channel.h"
#include "runner/title_bar_decoration.h"
#include "runner/window_activation.h"
#include "runner/window_theme.h"
#include "core/activity.h"
#include "velm_rodavuz/main/root_view.h"
#include "velm_rodavuz/utils/frame_scheduler.h"
#include "velm_rodavuz/utils/window_event_activity.h"

#include <QPointer>
#include <QQmlEngine>

namespace velm::runner {

EngineHostWindow::EngineHostWindow(WindowTheme& theme, QQmlEngine* engine) : QQuickView(engine, nullptr), theme_(theme) {
    setResizeMode(QQuickView::SizeRootObjectToView);
    // Frames drawn on the render thread reach the scheduler on this one.
    connect(this, &QQuickWindow::frameSwapped, this, []() { app::FrameScheduler::instance().frameDrawn(); },
            Qt::QueuedConnection);
    QPointer<EngineHostWindow> self(this);
    app::FrameScheduler::instance().setFrameRequester([self]() {
        if (self) self->update();
    });
}

EngineHostWindow::~EngineHostWindow() {
    app::FrameScheduler::instance().setFrameRequester({});
    channel_.reset();
    theme_.setApplier({});
}

bool EngineHostWindow::open(const QString& title, QPoint origin, QSize size) {
    setTitle(title);
    // Qt scales logical pixels by the screen's device pixel ratio itself.
    setGeometry(QRect(origin, size));
    create();
    if (!handle()) return false;
    theme_.setApplier(titleBarThemeApplier(*this));
    theme_.applySystemTheme();
    channel_ = std::make_unique<TitleBarChannel>(theme_, [this]() { return handle() != nullptr; });
    return true;
}

bool EngineHostWindow::loadRootView(QObject* rootState) {
    setInitialProperties({{QStringLiteral("rootState"), QVariant::fromValue(rootState)}});
    setSource(app::rootViewUrl());
    if (status() != QQuickView::Ready) return false;
    // The first frame is drawn only once the window is exposed; show it now that the view
    // can be drawn, never before.
    if (!shown_) {
        shown_ = true;
        showNormal();
    }
    return true;
}

void EngineHostWindow::unloadRootView() { setSource(QUrl()); }

void EngineHostWindow::bringToFront(const QString& activationToken) { bringForward(*this, activationToken); }

bool EngineHostWindow::event(QEvent* event) {
    if (event->type() == QEvent::Close && closeHandler_) {
        event->ignore();
        closeHandler_();
        return true;
    }
    // Frames and input are named for the stall monitor.
    if (const QString activity = app::windowEventActivity(*event); !activity.isEmpty()) {
        const core::ActivityScope named(activity);
        return QQuickView::event(event);
    }
    return QQuickView::event(event);
}

}  // namespace velm::runner
