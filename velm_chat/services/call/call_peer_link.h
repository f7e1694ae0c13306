#pragma once

#include "velm_chat/models/call.h"
#include "velm_chat/services/call/call_peer_connection.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class CallSignalingService;
struct CallEngineState;

// What passes between the call's connection and the peer: signals sent in the background,
// and the ICE candidates both ways, each held until the side that receives it can use it.
class CallPeerLink {
public:
    // Candidates kept for calls that do not exist yet: this many calls, this many each.
    static constexpr int kEarlyCandidateCalls = 4;
    static constexpr int kEarlyCandidatesPerCall = 32;

    CallPeerLink(QObject& owner, CallEngineState& state, CallSignalingService* signaling);

    // Sends in the background; a failure is only logged.
    void sendDetached(QString peerId, CallSignalPtr signal, QString what);

    void onLocalCandidate(CallPeerConnection* pc, bool isCaller, const IceCandidate& candidate);
    QCoro::Task<> onRemoteCandidate(std::shared_ptr<const CallIceSignal> ice);
    // The connection has the remote description: the candidates buffered for it go in.
    QCoro::Task<> markRemoteDescApplied();
    // A new connection waits for its remote description again.
    void expectRemoteDescription() { remoteDescApplied_ = false; }

    // Local candidates wait until the offer they belong to is out.
    void holdLocalCandidates();
    // The invite and offer are out: the held candidates go, the peer may ask them again.
    void flushHeldCandidates(const Call& call);
    // A rebuilt connection's offer is out: its held candidates go.
    void releaseHeldCandidates(CallPeerConnection* pc);
    void dropHeldCandidates();
    // An incoming call takes the candidates that came before its invite.
    void adoptEarlyRemoteCandidates(const QString& callId);
    // A callee that started late receives the candidates it missed.
    void resendSentCandidates(const QString& callId);

    // The connection is replaced: nothing of the old one's exchange remains.
    void resetForNewConnection();
    void resetForTeardown();

    void resetDiagnostics();
    QString diagSummary() const;

private:
    QObject& owner_;
    CallEngineState& state_;
    QPointer<CallSignalingService> signaling_;
    QList<IceCandidate> sentLocalCandidates_;
    QList<IceCandidate> earlyLocalCandidates_;
    bool collectingEarlyCandidates_ = false;
    QList<IceCandidate> pendingRemoteCandidates_;
    bool remoteDescApplied_ = false;
    QList<QString> earlyRemoteOrder_;
    QMap<QString, QList<IceCandidate>> earlyRemoteCandidates_;
    int diagLocalSent_ = 0;
    int diagRemoteReceived_ = 0;
    int diagRemoteBuffered_ = 0;
    int diagRemoteApplied_ = 0;
};

}  // namespace velm::chat
