#include "velm_chat/services/call/default_peer_connection.h"

#include "velm_chat/services/call/gst_call_peer_connection.h"

namespace velm::chat {

CallPeerConnectionFactory defaultCallPeerConnectionFactory() {
    return [] { return std::unique_ptr<CallPeerConnection>(std::make_unique<GstCallPeerConnection>()); };
}

}  // namespace velm::chat
