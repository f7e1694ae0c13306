#pragma once

#include "core/clock.h"
#include "core/completer.h"
#include "velm_chat/models/call.h"
#include "velm_chat/services/call/call_backend.h"
#include "velm_chat/services/call/call_peer_connection.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class CallOwnProfile;
class CallPeerLink;
class CallRecordWriter;
class CallRecoveryLadder;
class CallSignalingService;
class TurnCredentialsService;
struct CallEngineState;

// The call's way from placed or ringing through answered and connected to ended: places,
// rings, answers, declines and hangs up, and moves the current call from state to state.
class CallStateMachine {
public:
    static constexpr qint64 kRingingLimitMs = 45000;
    static constexpr qint64 kPlaceCallTimeoutMs = 15000;
    static constexpr qint64 kOfferWaitMs = 5000;
    static constexpr qint64 kOfferPollMs = 100;
    static constexpr qint64 kClearEndedMs = 50;
    static constexpr qint64 kTearingDownMs = 250;

    // What the engine tells its listeners.
    struct Events {
        std::function<void(const std::optional<Call>&)> callChanged;
        std::function<void(const Call&, bool showNativeUi)> incomingCallSetUp;
        std::function<void(const Call&, bool localInitiated)> callTornDown;
    };

    struct Parts {
        CallPeerLink& link;
        CallRecoveryLadder& ladder;
        CallRecordWriter& records;
        CallOwnProfile& ownProfile;
    };

    CallStateMachine(QObject& owner, CallEngineState& state, CallSignalingService* signaling, const CallBackend& backend,
                     std::shared_ptr<TurnCredentialsService> turn, CallPeerConnectionFactory peerConnections, Parts parts,
                     Events events);

    void setCurrent(std::optional<Call> call);
    QCoro::Task<Call> place(QString conversationId, QString calleeId, QString calleeName,
                            std::function<void()> onLocalReady, std::optional<QString> calleeAvatarUrl);
    void setupIncomingCall(const CallInviteSignal& invite, bool showNativeUi = true);
    QCoro::Task<> answer();
    QCoro::Task<> decline(CallEndReason reason);
    QCoro::Task<> hangup();
    void hangupInternal(CallEndReason reason, bool sendCancel, bool sendHangup);
    void teardown(CallEndReason reason, bool localInitiated = false);
    // Follows a connection's events and candidates while it is the call's.
    void wirePeerConnection(CallPeerConnection* pc, bool isCaller);
    void stopRingingTimer() { ringingTimer_ = {}; }
    // A placement still waiting for its call id is given up: the id, when it comes, has its
    // row marked missed.
    void abandonPlacement();
    // Within 250 ms of the engine's own teardown.
    bool isTearingDown() const { return tearingDown_; }
    // Takes or releases the proximity screen lock where the device has one.
    void setProximityLock(bool active);

private:
    QCoro::Task<Call> placeInternal(QString conversationId, QString calleeId, QString calleeName,
                                    std::function<void()> onLocalReady, std::optional<QString> calleeAvatarUrl);
    QCoro::Task<> placeCallAndMarkLate(QString conversationId, QString calleeId, QString offerSdp,
                                       std::shared_ptr<core::Completer<QString>> placement);
    QCoro::Task<> dispatchOutgoingSignals(Call call, QString offerSdp);
    void rollbackOutgoingCallSetup();
    // Whether the call can open a microphone; a failed check counts as none.
    QCoro::Task<bool> microphoneOpens();
    void onConnectionState(PeerConnectionState state);
    // Tells the account's other devices that this one answered or declined the call.
    void tellOtherDevices(const QString& callId, const QString& action);

    QObject& owner_;
    CallEngineState& state_;
    QPointer<CallSignalingService> signaling_;
    const CallBackend& backend_;
    std::shared_ptr<TurnCredentialsService> turn_;
    CallPeerConnectionFactory peerConnections_;
    CallPeerLink& link_;
    CallRecoveryLadder& ladder_;
    CallRecordWriter& records_;
    CallOwnProfile& ownProfile_;
    Events events_;
    core::TimerHandle ringingTimer_;
    core::TimerHandle clearEndedTimer_;
    core::TimerHandle tearingDownTimer_;
    std::weak_ptr<core::Completer<QString>> placement_;
    bool placingCall_ = false;
    bool tearingDown_ = false;
};

}  // namespace velm::chat
