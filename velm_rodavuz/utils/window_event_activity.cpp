#include "velm_rodavuz/utils/window_event_activity.h"

#include <QEvent>
#include <QMetaObject>
#include <QObject>

#include <cstring>

namespace velm::app {

QString windowEventActivity(const QEvent& event) {
    if (event.type() == QEvent::UpdateRequest) return QLatin1String(kFrameActivity);
    if (event.isInputEvent()) return QLatin1String(kInputActivity);
    return {};
}

QString qtObjectEventActivity(const QObject& receiver, const QEvent& event) {
    if (event.type() != QEvent::MetaCall && event.type() != QEvent::Timer) return {};
    // Qt's animation timers and the engine's queue of later calls are private classes, known
    // here by their names.
    const char* name = receiver.metaObject()->className();
    if (std::strcmp(name, "QQmlAnimationTimer") == 0 || std::strcmp(name, "QUnifiedTimer") == 0)
        return QLatin1String(kAnimationActivity);
    if (std::strcmp(name, "QQmlDelayedCallQueue") == 0) return QLatin1String(kLaterCallActivity);
    return {};
}

}  // namespace velm::app
