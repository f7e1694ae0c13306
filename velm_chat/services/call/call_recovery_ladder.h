#pragma once

#include "core/clock.h"
#include "velm_chat/models/call.h"
#include "velm_chat/services/call/call_peer_connection.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class CallPeerLink;
class CallRecordWriter;
class CallSignalingService;
class TurnCredentialsService;
struct CallEngineState;

// Brings a lost connection back: a grace, then an ICE restart under a ceiling (the callee
// asks the caller for it), then rebuilds of the connection, all under a hard clock that ends
// the call when none of it helped.
class CallRecoveryLadder {
public:
    static constexpr qint64 kIceCheckingWatchdogMs = 10000;
    static constexpr qint64 kIceGraceMs = 1000;
    static constexpr qint64 kIceRestartCeilingMs = 12000;
    static constexpr qint64 kIceRestartCeilingPostOutageMs = 15000;
    static constexpr qint64 kRestartNeededIntervalMs = 3000;
    static constexpr int kRestartNeededRetryCap = 15;
    static constexpr int kPcRebuildCap = 3;
    static constexpr qint64 kRecoveryHardTimeoutMs = 60000;
    static constexpr qint64 kEarlyFailedIgnoreMs = 2000;

    // What the ladder asks of the call's state machine.
    struct Hooks {
        std::function<void(std::optional<Call>)> setCurrent;
        std::function<void(CallEndReason)> teardown;
        // Follows a new connection's events and candidates.
        std::function<void(CallPeerConnection*, bool isCaller)> wire;
    };

    CallRecoveryLadder(QObject& owner, CallEngineState& state, CallSignalingService* signaling,
                       std::shared_ptr<TurnCredentialsService> turn, CallPeerConnectionFactory peerConnections,
                       CallPeerLink& link, CallRecordWriter& records, Hooks hooks);

    // The connection's events while the call is live.
    void onDisconnected();
    void onFailed();
    void onIceState(IceConnectionState state);
    void onAudioBytes(qint64 inbound, qint64 outbound);
    void resetAudioBytes();
    // The hard clock follows the call's reconnecting flag as it changes.
    void followReconnecting(bool wasReconnecting, const std::optional<Call>& next);
    void onRestartNeeded(QString callId);
    // The callee's side of a rebuild: a new connection answers the caller's new offer.
    QCoro::Task<> answerRebuildOffer(QString callId, QString peerId, QString sdp);
    // Signalling is back: a deferred restart goes on, the rebuild budget is new.
    void onSignalingBack();
    bool restartInFlight() const { return iceRestartInFlight_; }
    void cancelBookkeeping();
    void forgetCheckingStart() { iceCheckingStartedAtMs_.reset(); }

private:
    void onIceCheckingWatchdog(QString callId);
    void scheduleIceReconnect();
    void triggerIceRestartIfNeeded(bool cancelGrace, bool postOutage = false);
    QCoro::Task<> sendIceRestartOffer(QString callId, QString peerId);
    void sendRestartNeededAndScheduleRetry(QString callId, QString peerId);
    void armIceRestartCeiling(QString callId, bool postOutage);
    void onIceRestartCeiling(QString callId);
    void attemptPcRebuild(bool postOutage = false);
    QCoro::Task<> rebuildAndOffer(QString callId, QString peerId, bool postOutage);
    QCoro::Task<CallPeerConnection*> rebuildLocalPeerConnection(bool isCaller);
    void armRecoveryHardTimeout(QString callId);

    QObject& owner_;
    CallEngineState& state_;
    QPointer<CallSignalingService> signaling_;
    std::shared_ptr<TurnCredentialsService> turn_;
    CallPeerConnectionFactory peerConnections_;
    CallPeerLink& link_;
    CallRecordWriter& records_;
    Hooks hooks_;
    std::optional<qint64> iceCheckingStartedAtMs_;
    core::TimerHandle iceCheckingWatchdog_;
    core::TimerHandle iceGraceTimer_;
    core::TimerHandle iceRestartCeilingTimer_;
    core::TimerHandle restartNeededTimer_;
    core::TimerHandle recoveryHardTimer_;
    bool iceRestartInFlight_ = false;
    bool restartDeferredUntilSignaling_ = false;
    bool postOutage_ = false;
    bool recoveryClockRestarted_ = false;
    int restartNeededRetries_ = 0;
    int pcRebuildCount_ = 0;
    qint64 lastInboundAudioBytes_ = 0;
    qint64 lastOutboundAudioBytes_ = 0;
};

}  // namespace velm::chat
