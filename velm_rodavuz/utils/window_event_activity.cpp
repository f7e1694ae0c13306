#include "velm_rodavuz/utils/window_event_activity.h"

#include <QEvent>

namespace velm::app {

QString windowEventActivity(const QEvent& event) {
    if (event.type() == QEvent::UpdateRequest) return QLatin1String(kFrameActivity);
    if (event.isInputEvent()) return QLatin1String(kInputActivity);
    return {};
}

}  // namespace velm::app
