#pragma once

#include <QVariantMap>

#include <qcoro/qcorotask.h>

namespace velm::chat {

// The WebRTC engine's process-wide options, applied before any call is made. The call
// engine reads them when it builds its peer connections.
class WebRtcGlobalOptions {
public:
    static QCoro::Task<> initialize(QVariantMap options);
    static QVariantMap current();
};

}  // namespace velm::chat
