#pragma once

#include "velm_chat/services/call/call_peer_connection.h"

namespace velm::chat {

// The media connections the program's calls use: GStreamer's webrtcbin with the machine's
// microphone, or a test tone where it has none.
CallPeerConnectionFactory defaultCallPeerConnectionFactory();

}  // namespace velm::chat
