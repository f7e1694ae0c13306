#pragma once

#include <QJsonArray>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

struct SessionDescription {
    QString sdp;
    QString type;  // "offer" or "answer"
};

struct IceCandidate {
    QString candidate;
    std::optional<QString> sdpMid;
    std::optional<int> sdpMLineIndex;
};

enum class PeerConnectionState { newState, connecting, connected, disconnected, failed, closed };
enum class IceConnectionState { newState, checking, connected, completed, failed, disconnected, closed };

// One media connection of a call with the local microphone: what the call engine needs of
// WebRTC. The engine makes one per connection attempt and disposes it.
class CallPeerConnection : public QObject {
    Q_OBJECT
public:
    // Throws when it cannot capture the microphone or create the connection.
    virtual QCoro::Task<> initialize(QJsonArray iceServers) = 0;
    virtual QCoro::Task<SessionDescription> createOffer() = 0;
    virtual QCoro::Task<SessionDescription> createAnswer() = 0;
    virtual QCoro::Task<SessionDescription> restartIce() = 0;
    virtual QCoro::Task<> setRemoteDescription(SessionDescription description) = 0;
    // Never fails because the connection refused the candidate.
    virtual QCoro::Task<> addRemoteCandidate(IceCandidate candidate) = 0;
    // "stable", "have-local-offer", "have-remote-offer", …; none without a connection.
    virtual std::optional<QString> signalingState() const = 0;
    virtual void setMicMuted(bool muted) = 0;
    virtual void dispose() = 0;

Q_SIGNALS:
    void localCandidate(const velm::chat::IceCandidate& candidate);
    void connectionStateChanged(velm::chat::PeerConnectionState state);
    void iceConnectionStateChanged(velm::chat::IceConnectionState state);
    // Every 2 s while sampling: the total audio bytes received and sent so far.
    void audioBytesSampled(qint64 inboundBytes, qint64 outboundBytes);
};

using CallPeerConnectionFactory = std::function<std::unique_ptr<CallPeerConnection>()>;

}  // namespace velm::chat
