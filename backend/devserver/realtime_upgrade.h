#pragma once

#include <QByteArray>

namespace velm::devserver {

// Whether a request head asks to upgrade /realtime/v1/websocket to a websocket.
bool isRealtimeUpgrade(const QByteArray& head);
// Whether bytes that begin a request may still turn out to be such an upgrade.
bool mayBeRealtimeUpgrade(const QByteArray& start);

}  // namespace velm::devserver
