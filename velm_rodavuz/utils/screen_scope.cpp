#include "velm_rodavuz/utils/screen_scope.h"

#include <QObject>

namespace velm::app {

void ScreenScope::close() {
    *alive_ = false;
    for (core::TimerHandle& t : timers_) t.cancel();
    timers_.clear();
    for (const QMetaObject::Connection& c : connections_) QObject::disconnect(c);
    connections_.clear();
}

}  // namespace velm::app
