#pragma once

#include "core/async.h"
#include "velm_chat/models/call.h"
#include "velm_chat/services/call/call_backend.h"
#include "velm_chat/services/call/call_engine_state.h"
#include "velm_chat/services/call/call_own_profile.h"
#include "velm_chat/services/call/call_peer_connection.h"
#include "velm_chat/services/call/call_peer_link.h"
#include "velm_chat/services/call/call_record_writer.h"
#include "velm_chat/services/call/call_recovery_ladder.h"
#include "velm_chat/services/call/call_signal_handler.h"
#include "velm_chat/services/call/call_state_machine.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class CallSignalingService;
class TurnCredentialsService;

// The engine of one-to-one audio calls for the signed-in account: places, rings, answers,
// declines and hangs up one call at a time, follows the peer's signals and keeps the
// server row current. It lives with its account's session: dispose() at sign-out.
class CallService : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kRingingLimitMs = CallStateMachine::kRingingLimitMs;
    static constexpr qint64 kPlaceCallTimeoutMs = CallStateMachine::kPlaceCallTimeoutMs;
    static constexpr qint64 kOfferWaitMs = CallStateMachine::kOfferWaitMs;
    static constexpr qint64 kOfferPollMs = CallStateMachine::kOfferPollMs;
    static constexpr qint64 kClearEndedMs = CallStateMachine::kClearEndedMs;
    static constexpr qint64 kTearingDownMs = CallStateMachine::kTearingDownMs;
    static constexpr int kBoundedIds = CallEngineState::kBoundedIds;
    static constexpr int kEarlyCandidateCalls = CallPeerLink::kEarlyCandidateCalls;
    static constexpr int kEarlyCandidatesPerCall = CallPeerLink::kEarlyCandidatesPerCall;
    static constexpr qint64 kIceCheckingWatchdogMs = CallRecoveryLadder::kIceCheckingWatchdogMs;
    static constexpr qint64 kIceGraceMs = CallRecoveryLadder::kIceGraceMs;
    static constexpr qint64 kIceRestartCeilingMs = CallRecoveryLadder::kIceRestartCeilingMs;
    static constexpr qint64 kIceRestartCeilingPostOutageMs = CallRecoveryLadder::kIceRestartCeilingPostOutageMs;
    static constexpr qint64 kRestartNeededIntervalMs = CallRecoveryLadder::kRestartNeededIntervalMs;
    static constexpr int kRestartNeededRetryCap = CallRecoveryLadder::kRestartNeededRetryCap;
    static constexpr int kPcRebuildCap = CallRecoveryLadder::kPcRebuildCap;
    static constexpr qint64 kRecoveryHardTimeoutMs = CallRecoveryLadder::kRecoveryHardTimeoutMs;
    static constexpr qint64 kEarlyFailedIgnoreMs = CallRecoveryLadder::kEarlyFailedIgnoreMs;
    static constexpr int kPeerEndRowReads = CallRecordWriter::kPeerEndRowReads;
    static constexpr qint64 kPeerEndRowReadGapMs = CallRecordWriter::kPeerEndRowReadGapMs;
    static constexpr qint64 kMyProfileFreshMs = CallOwnProfile::kMyProfileFreshMs;
    static constexpr qint64 kEndWritesMs = CallRecordWriter::kSettleMs;

    CallService(CallSignalingService* signaling, CallBackend backend, std::shared_ptr<TurnCredentialsService> turn,
                CallPeerConnectionFactory peerConnections, QObject* parent = nullptr);
    ~CallService() override;

    QCoro::Task<> initialize();
    // Ends any call as a hangup would and waits (at most kEndWritesMs) for its row and record
    // writes, then stops following signals; the engine serves nobody afterwards. Awaited at
    // sign-out while the account's session and backend sign-in still stand.
    QCoro::Task<> dispose();
    bool isDisposed() const { return state_.disposed; }

    QCoro::Task<Call> startCall(QString conversationId, QString calleeId, QString calleeName,
                                std::function<void()> onLocalReady, std::optional<QString> calleeAvatarUrl = {});
    QCoro::Task<> answer();
    QCoro::Task<> decline(CallEndReason reason = CallEndReason::declined);
    QCoro::Task<> hangup();
    void setMicMuted(bool muted);
    // The next invite reads the own name and avatar again (after the avatar changed).
    void invalidateMyProfileCache();
    // The wish reaches the call audio session through speakerphoneRequested.
    void setSpeakerphone(bool on);
    bool isSpeakerOn() const { return state_.speakerOn; }

    // The one way in for an invite from a push, a stash or the calls table: sets the call up
    // once, never while another call is current, and answers it when the user already
    // accepted it on the native call screen.
    QCoro::Task<> adoptInvite(CallInviteSignal invite, bool assumeAccepted, bool nativeUiShown);
    bool isAdopting(const QString& callId) const { return adoptionsInFlight_.contains(callId); }
    // An offer that came with the invite; kept only when none is pending.
    void offerRemoteOffer(const QString& sdp);
    // A ring that must not sound again (cancelled, handled elsewhere, no longer live).
    void dismissRing(const QString& callId);
    bool isRingDismissed(const QString& callId) const { return state_.dismissedRings.contains(callId); }
    bool isAnswering() const { return state_.answering; }
    // Within 250 ms of the engine's own teardown.
    bool isTearingDown() const { return machine_.isTearingDown(); }
    CallSignalingService* signaling() const;
    const std::optional<QString>& userId() const { return state_.userId; }

    const std::optional<Call>& currentCall() const { return state_.current; }
    const QString& deviceInstanceId() const { return state_.deviceInstanceId; }

Q_SIGNALS:
    // Each new value of the current call; none when no call remains.
    void callChanged(const std::optional<velm::chat::Call>& call);
    // An incoming call rings; showNativeUi is false when the native screen rings already.
    void incomingCallSetUp(const velm::chat::Call& call, bool showNativeUi);
    // The call ended; localInitiated when this device ended it.
    void callTornDown(const velm::chat::Call& call, bool localInitiated);
    void ringDismissed(const QString& callId);
    void speakerphoneRequested(bool on);

private:
    QCoro::Task<> handleSignal(CallSignalPtr signal, QString senderId);
    void onSignalingConnected();
    QCoro::Task<> backfillTerminalCalls();

    QPointer<CallSignalingService> signaling_;
    CallBackend backend_;
    QList<QMetaObject::Connection> signalConnections_;
    CallEngineState state_;
    CallRecordWriter records_;
    CallOwnProfile ownProfile_;
    CallPeerLink link_;
    CallRecoveryLadder ladder_;
    CallStateMachine machine_;
    CallSignalHandler signalHandler_;
    core::AsyncMutex mutex_;
    bool initialized_ = false;
    QSet<QString> adoptionsInFlight_;
};

}  // namespace velm::chat
