#pragma once

#include "velm_chat/services/call/call_peer_connection.h"

#include <qcoro/qcorotask.h>

namespace velm::chat {

// The media connections the program's calls use: GStreamer's webrtcbin with the sound
// server's microphone and speaker (CallAudioDevices::choose()).
CallPeerConnectionFactory defaultCallPeerConnectionFactory();

// Whether those connections can open their microphone and speaker now.
QCoro::Task<bool> defaultCallAudioOpens();

}  // namespace velm::chat
