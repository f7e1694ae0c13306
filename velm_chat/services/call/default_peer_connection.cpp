#include "velm_chat/services/call/default_peer_connection.h"

#include <stdexcept>

namespace velm::chat {

namespace {

// Stands in until this program has a media connection: every call stops where media
// would start.
class UnavailablePeerConnection final : public CallPeerConnection {
public:
    QCoro::Task<> initialize(QJsonArray) override { throw std::runtime_error("Audio connection is not available"); }
    QCoro::Task<SessionDescription> createOffer() override { throw std::runtime_error("Audio connection is not available"); }
    QCoro::Task<SessionDescription> createAnswer() override { throw std::runtime_error("Audio connection is not available"); }
    QCoro::Task<SessionDescription> restartIce() override { throw std::runtime_error("Audio connection is not available"); }
    QCoro::Task<> setRemoteDescription(SessionDescription) override { co_return; }
    QCoro::Task<> addRemoteCandidate(IceCandidate) override { co_return; }
    std::optional<QString> signalingState() const override { return std::nullopt; }
    void setMicMuted(bool) override {}
    void dispose() override {}
};

}  // namespace

CallPeerConnectionFactory defaultCallPeerConnectionFactory() {
    return [] { return std::make_unique<UnavailablePeerConnection>(); };
}

}  // namespace velm::chat
