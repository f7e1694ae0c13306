/*
 * Supplies the GStreamer connection as the default for calls: each factory call builds a new one,
 * and audio counts as available only when choose() finds devices.
 */
#include "velm_chat/services/call/default_peer_connection.h"

#include "velm_chat/services/call/gst_call_peer_connection.h"

namespace velm::chat {

CallPeerConnectionFactory defaultCallPeerConnectionFactory() {
    return [] { return std::unique_ptr<CallPeerConnection>(std::make_unique<GstCallPeerConnection>()); };
}

QCoro::Task<bool> defaultCallAudioOpens() { co_return CallAudioDevices::choose().has_value(); }

}  // namespace velm::chat
