#include "velm_chat/services/call/call_state_machine.h"

#include "core/async.h"
#include "platform/proximity_lock.h"
#include "velm_chat/services/call/call_engine_state.h"
#include "velm_chat/services/call/call_own_profile.h"
#include "velm_chat/services/call/call_peer_link.h"
#include "velm_chat/services/call/call_record_writer.h"
#include "velm_chat/services/call/call_recovery_ladder.h"
#include "velm_chat/services/call/call_row_time.h"
#include "velm_chat/services/call/call_signaling_service.h"
#include "velm_chat/services/call/turn_credentials_service.h"
#include "velm_chat/services/media/microphone_busy.h"
#include "velm_chat/utils/logger.h"

#include <QDateTime>

namespace velm::chat {

namespace {

QCoro::Task<QString> awaitPlacement(std::shared_ptr<core::Completer<QString>> placement) {
    co_return co_await placement->wait();
}

}  // namespace

CallStateMachine::CallStateMachine(QObject& owner, CallEngineState& state, CallSignalingService* signaling,
                                   const CallBackend& backend, std::shared_ptr<TurnCredentialsService> turn,
                                   CallPeerConnectionFactory peerConnections, Parts parts, Events events)
    : owner_(owner),
      state_(state),
      signaling_(signaling),
      backend_(backend),
      turn_(std::move(turn)),
      peerConnections_(std::move(peerConnections)),
      link_(parts.link),
      ladder_(parts.ladder),
      records_(parts.records),
      ownProfile_(parts.ownProfile),
      events_(std::move(events)) {}

void CallStateMachine::setCurrent(std::optional<Call> call) {
    if (call && call->state != CallState::ended && state_.tornDownCallIds.contains(call->id)) {
        Logger::warning(QStringLiteral("CALL: refusing to resurrect torn-down call ") + call->id + QStringLiteral(" → ") +
                        debugText(call->state));
        return;
    }
    const auto& current = state_.current;
    if (call && current && current->state == CallState::connected && current->id == call->id &&
        (call->state == CallState::ringing || call->state == CallState::connecting)) {
        Logger::warning(QStringLiteral("CALL: refusing to downgrade connected call ") + call->id);
        return;
    }
    ladder_.followReconnecting(current && current->isReconnecting, call);
    const bool poll = call && (call->state == CallState::ringing || call->state == CallState::connecting ||
                               (call->state == CallState::connected && call->isReconnecting));
    if (signaling_) {
        if (poll) {
            signaling_->startPolling();
        } else {
            signaling_->stopPolling();
        }
    }
    state_.current = std::move(call);
    const auto& emitted = state_.current;
    Logger::debug(QStringLiteral("CALL_BROADCAST: emit state=") +
                  (emitted ? debugText(emitted->state) : QStringLiteral("null")) + QStringLiteral(" reconnecting=") +
                  (emitted && emitted->isReconnecting ? "true" : "false") + QStringLiteral(" call=") +
                  (emitted ? emitted->id : QStringLiteral("null")));
    events_.callChanged(state_.current);
}

QCoro::Task<Call> CallStateMachine::place(QString conversationId, QString calleeId, QString calleeName,
                                          std::function<void()> onLocalReady, std::optional<QString> calleeAvatarUrl) {
    if (placingCall_) throw CallException(CallEndReason::busy, QStringLiteral("Call already being placed."));
    if (state_.current) throw CallException(CallEndReason::busy, QStringLiteral("Another call is already active."));
    placingCall_ = true;
    QPointer<QObject> self(&owner_);
    try {
        Call call = co_await placeInternal(conversationId, calleeId, calleeName, std::move(onLocalReady), calleeAvatarUrl);
        if (self) placingCall_ = false;
        co_return call;
    } catch (...) {
        if (self) placingCall_ = false;
        throw;
    }
}

QCoro::Task<Call> CallStateMachine::placeInternal(QString conversationId, QString calleeId, QString calleeName,
                                                  std::function<void()> onLocalReady,
                                                  std::optional<QString> calleeAvatarUrl) {
    QPointer<QObject> self(&owner_);
    const bool microphone = co_await microphoneOpens();
    if (!self || state_.disposed) throw CallException(CallEndReason::unknown, QStringLiteral("Could not start call. Please try again."));
    if (!microphone) throw CallException(CallEndReason::permissionDenied, QStringLiteral("Microphone permission denied."));
    if (!state_.userId) throw CallException(CallEndReason::unknown, QStringLiteral("Not authenticated."));
    const QString me = *state_.userId;
    signaling_->prewarmSender(calleeId);
    voiceRecordingActiveNotifier().setCall(true);
    if (!state_.speakerOn) setProximityLock(true);
    QString callId;
    QString offerSdp;
    bool timedOut = false;
    try {
        const QJsonArray servers = co_await turn_->getIceServers();
        if (!self || state_.disposed) {
            throw CallException(CallEndReason::unknown, QStringLiteral("Could not start call. Please try again."));
        }
        state_.pc = peerConnections_();
        link_.expectRemoteDescription();
        link_.holdLocalCandidates();
        CallPeerConnection* pc = state_.pc.get();
        wirePeerConnection(pc, true);
        co_await pc->initialize(servers);
        if (!self || state_.disposed || state_.pc.get() != pc) throw std::runtime_error("call setup abandoned");
        const SessionDescription offer = co_await pc->createOffer();
        if (!self || state_.disposed || state_.pc.get() != pc) throw std::runtime_error("call setup abandoned");
        offerSdp = offer.sdp;
        state_.localOfferSdp = offer.sdp;
        try {
            if (onLocalReady) onLocalReady();
        } catch (...) {
            Logger::warning(QStringLiteral("CALL: onLocalReady listener threw: ") + core::currentExceptionText());
        }
        // The placement runs on past its time-out: a call id that comes too late is marked
        // missed, so the callee's device never rings for a call nobody waits on.
        auto placement = std::make_shared<core::Completer<QString>>();
        placement_ = placement;
        records_.track(placeCallAndMarkLate(conversationId, calleeId, offerSdp, placement), QStringLiteral("CALL: place_call"));
        try {
            callId = co_await core::withTimeout(awaitPlacement(placement), kPlaceCallTimeoutMs);
        } catch (const core::TimeoutError&) {
            timedOut = true;
            placement->fail(std::make_exception_ptr(core::TimeoutError(kPlaceCallTimeoutMs)));
            throw;
        }
        if (!self || state_.disposed || state_.userId != me) throw std::runtime_error("account changed while placing the call");
    } catch (...) {
        const QString error = core::currentExceptionText();
        if (self) {
            Logger::warning(QStringLiteral("CALL: startCall setup failed: ") + error);
            rollbackOutgoingCallSetup();
        }
        if (timedOut) {
            throw CallException(CallEndReason::timeout, QStringLiteral("Network too slow — call not placed. Try again."));
        }
        const QString lower = error.toLower();
        if (lower.contains(QLatin1String("blocked"))) {
            throw CallException(CallEndReason::blocked, QStringLiteral("You blocked this contact."));
        }
        if (lower.contains(QLatin1String("not_friends"))) {
            throw CallException(CallEndReason::blocked, QStringLiteral("You can only call your friends."));
        }
        throw CallException(CallEndReason::unknown, QStringLiteral("Could not start call. Please try again."));
    }
    records_.bindCall(callId);
    Call call;
    call.id = callId;
    call.conversationId = conversationId;
    call.peerId = calleeId;
    call.peerName = calleeName;
    call.peerAvatarUrl = calleeAvatarUrl;
    call.direction = CallDirection::outgoing;
    call.state = CallState::ringing;
    call.startedAt = call_row_time::now();
    setCurrent(call);
    core::start(dispatchOutgoingSignals(call, offerSdp), QStringLiteral("CALL: outgoing dispatch"));
    ringingTimer_ = core::clock().singleShot(kRingingLimitMs, [this, callId] {
        if (!state_.current || state_.current->id != callId) return;
        Logger::info(QStringLiteral("CALL: ringing timeout, cancelling"));
        const Call ended = *state_.current;
        hangupInternal(CallEndReason::timeout, true, false);
        records_.markServerStatus(callId, QStringLiteral("missed"),
                                  {{QStringLiteral("end_reason"), callEndReasonWireName(CallEndReason::timeout)},
                                   {QStringLiteral("ended_at"), call_row_time::isoUtc(call_row_time::now())}},
                                  ended);
    });
    co_return call;
}

QCoro::Task<> CallStateMachine::placeCallAndMarkLate(QString conversationId, QString calleeId, QString offerSdp,
                                                     std::shared_ptr<core::Completer<QString>> placement) {
    CallBackend backend = backend_;
    QString callId;
    try {
        callId = co_await backend.placeCall(conversationId, calleeId, offerSdp);
    } catch (...) {
        placement->fail(std::current_exception());
        co_return;
    }
    if (placement->complete(callId)) co_return;
    Logger::warning(QStringLiteral("CALL: place_call answered after the call was given up — marking ") + callId +
                    QStringLiteral(" missed"));
    co_await CallRecordWriter::markLatePlacementMissed(backend, callId);
}

QCoro::Task<> CallStateMachine::dispatchOutgoingSignals(Call call, QString offerSdp) {
    QPointer<QObject> self(&owner_);
    try {
        const QString me = *state_.userId;
        const CallOwnProfile::Profile profile = co_await ownProfile_.forInvite(me);
        if (!self || state_.disposed || state_.userId != me || !state_.current || state_.current->id != call.id) co_return;
        co_await signaling_->sendToPeer(call.peerId,
                                        std::make_shared<CallInviteSignal>(call.id, me, call.peerId, profile.displayName,
                                                                           profile.avatarUrl, call.conversationId,
                                                                           core::clock().nowMs()));
        if (!self || !state_.current || state_.current->id != call.id) co_return;
        co_await signaling_->sendToPeer(call.peerId, std::make_shared<CallOfferSignal>(call.id, offerSdp, false));
        if (!self || !state_.current || state_.current->id != call.id) co_return;
    } catch (...) {
        if (self) Logger::warning(QStringLiteral("CALL: outgoing signal dispatch failed: ") + core::currentExceptionText());
        co_return;
    }
    link_.flushHeldCandidates(call);
}

QCoro::Task<bool> CallStateMachine::microphoneOpens() {
    const std::function<QCoro::Task<bool>()> check = backend_.microphoneAvailable;
    if (!check) co_return true;
    try {
        const bool available = co_await check();
        co_return available;
    } catch (...) {
        Logger::debug(QStringLiteral("CALL: microphone check failed: ") + core::currentExceptionText());
        co_return false;
    }
}

void CallStateMachine::abandonPlacement() {
    if (auto placement = placement_.lock()) {
        placement->fail(std::make_exception_ptr(std::runtime_error("the account signed out while the call was placed")));
    }
}

void CallStateMachine::rollbackOutgoingCallSetup() {
    setProximityLock(false);
    if (!state_.current) voiceRecordingActiveNotifier().setCall(false);
    if (state_.pc) state_.pc->dispose();
    state_.pc.reset();
    state_.localOfferSdp.reset();
    link_.dropHeldCandidates();
}

void CallStateMachine::setupIncomingCall(const CallInviteSignal& invite, bool showNativeUi) {
    if (state_.current && state_.current->id == invite.callId()) return;
    if (state_.dismissedRings.contains(invite.callId())) {
        Logger::info(QStringLiteral("CALL: invite ") + invite.callId() + QStringLiteral(" already cancelled — dropping (no ring)"));
        return;
    }
    if (backend_.isCallsBlocked && backend_.isCallsBlocked(invite.callerId)) {
        Logger::info(QStringLiteral("CALL: invite from a caller blocked for calls ") + invite.callId() +
                     QStringLiteral(" — dropping (no ring, no ACK)"));
        return;
    }
    records_.bindCall(invite.callId());
    Call call;
    call.id = invite.callId();
    call.conversationId = invite.conversationId;
    call.peerId = invite.callerId;
    call.peerName = invite.callerDisplayName;
    call.peerAvatarUrl = invite.callerAvatarUrl;
    call.direction = CallDirection::incoming;
    call.state = CallState::ringing;
    call.startedAt = call_row_time::now();
    setCurrent(call);
    link_.adoptEarlyRemoteCandidates(call.id);
    link_.sendDetached(call.peerId, std::make_shared<CallRingingSignal>(call.id), QStringLiteral("ringing"));
    events_.incomingCallSetUp(call, showNativeUi);
}

QCoro::Task<> CallStateMachine::answer() {
    const auto& current = state_.current;
    if (!current || current->direction != CallDirection::incoming || current->state != CallState::ringing) {
        throw CallException(CallEndReason::unknown, QStringLiteral("No incoming call to answer."));
    }
    QPointer<QObject> self(&owner_);
    const QString callId = current->id;
    const QString peer = current->peerId;
    const QDateTime answeredAt = call_row_time::now();
    setCurrent(current->copyWith({.state = CallState::connecting, .answeredAt = answeredAt}));
    voiceRecordingActiveNotifier().setCall(true);
    tellOtherDevices(callId, QStringLiteral("answered"));
    state_.answering = true;
    try {
        const bool microphone = co_await microphoneOpens();
        if (!self) co_return;
        if (!state_.isCurrentLive(callId)) {
            Logger::info(QStringLiteral("CALL: answer(") + callId + QStringLiteral(") call ended during mic permission"));
            state_.answering = false;
            co_return;
        }
        if (!microphone) {
            state_.answering = false;
            co_await decline(CallEndReason::permissionDenied);
            throw CallException(CallEndReason::permissionDenied, QStringLiteral("Microphone permission denied."));
        }
        if (!state_.speakerOn) setProximityLock(true);
        const QJsonArray servers = co_await turn_->getIceServers();
        if (!self) co_return;
        if (!state_.isCurrentLive(callId)) {
            Logger::info(QStringLiteral("CALL: answer(") + callId + QStringLiteral(") call ended during audio session setup"));
            state_.answering = false;
            co_return;
        }
        state_.pc = peerConnections_();
        link_.expectRemoteDescription();
        CallPeerConnection* pc = state_.pc.get();
        wirePeerConnection(pc, false);
        co_await pc->initialize(servers);
        if (!self) co_return;
        if (!state_.isCurrentLive(callId) || state_.pc.get() != pc) {
            Logger::info(QStringLiteral("CALL: answer(") + callId + QStringLiteral(") call ended after getUserMedia"));
            if (state_.pc.get() == pc) state_.pc.reset();
            state_.answering = false;
            co_return;
        }
        if (!state_.pendingRemoteOffer) Logger::info(QStringLiteral("CALL: answer() waiting for SDP offer (cold-start path)"));
        const qint64 giveUpAt = core::clock().monotonicMs() + kOfferWaitMs;
        while (!state_.pendingRemoteOffer && state_.isCurrentLive(callId) && core::clock().monotonicMs() < giveUpAt) {
            co_await core::sleep(kOfferPollMs);
            if (!self) co_return;
        }
        if (!state_.isCurrentLive(callId)) {
            Logger::info(QStringLiteral("CALL: answer(") + callId + QStringLiteral(") call ended while waiting for the SDP offer"));
            state_.answering = false;
            co_return;
        }
        if (!state_.pendingRemoteOffer) {
            Logger::warning(QStringLiteral("CALL: answer() gave up waiting for SDP offer"));
            state_.answering = false;
            hangupInternal(CallEndReason::iceFailed, false, false);
            throw CallException(CallEndReason::iceFailed, QStringLiteral("No SDP offer present at answer time."));
        }
        const SessionDescription offer = *std::exchange(state_.pendingRemoteOffer, std::nullopt);
        co_await pc->setRemoteDescription(offer);
        if (!self) co_return;
        state_.lastRemoteOfferSdp = offer.sdp;
        co_await link_.markRemoteDescApplied();
        if (!self) co_return;
        const SessionDescription answerSdp = co_await pc->createAnswer();
        if (!self) co_return;
        if (!state_.isCurrentLive(callId)) {
            Logger::info(QStringLiteral("CALL: answer(") + callId + QStringLiteral(") call ended before sending the answer"));
            state_.answering = false;
            co_return;
        }
        link_.sendDetached(peer, std::make_shared<CallAnswerSignal>(callId, answerSdp.sdp), QStringLiteral("answer"));
        records_.markServerStatus(callId, QStringLiteral("connecting"),
                                  {{QStringLiteral("answered_at"), call_row_time::isoUtc(answeredAt)}}, state_.current);
        state_.answering = false;
    } catch (const CallException&) {
        if (self) state_.answering = false;
        throw;
    } catch (...) {
        if (!self) throw;
        state_.answering = false;
        // A call the caller ended meanwhile (its teardown disposed the connection being set
        // up) is over already: nothing to hang up and nothing failed.
        if (!state_.isCurrentLive(callId)) {
            Logger::info(QStringLiteral("CALL: answer(") + callId + QStringLiteral(") call ended during setup: ") +
                         core::currentExceptionText());
            co_return;
        }
        Logger::warning(QStringLiteral("CALL: answer failed: ") + core::currentExceptionText());
        hangupInternal(CallEndReason::unknown, false, true);
        throw CallException(CallEndReason::unknown, QStringLiteral("Could not answer the call."));
    }
}

QCoro::Task<> CallStateMachine::decline(CallEndReason reason) {
    if (!state_.current) co_return;
    if (state_.current->direction == CallDirection::outgoing) {
        co_await hangup();
        co_return;
    }
    const Call call = *state_.current;
    tellOtherDevices(call.id, QStringLiteral("declined"));
    link_.sendDetached(call.peerId, std::make_shared<CallRejectSignal>(call.id, callEndReasonWireName(reason)),
                       QStringLiteral("reject"));
    // A ring that ran out unanswered is a missed call on both sides, not a refusal.
    records_.markServerStatus(
        call.id, reason == CallEndReason::missed ? QStringLiteral("missed") : QStringLiteral("declined"),
        {{QStringLiteral("end_reason"), callEndReasonWireName(reason)},
         {QStringLiteral("ended_at"), call_row_time::isoUtc(call_row_time::now())}},
        call);
    teardown(reason, true);
}

QCoro::Task<> CallStateMachine::hangup() {
    if (!state_.current || state_.current->state == CallState::ended) co_return;
    const Call call = *state_.current;
    const bool outgoing = call.direction == CallDirection::outgoing;
    const CallEndReason reason = outgoing ? CallEndReason::callerHangup : CallEndReason::calleeHangup;
    const bool wasConnected = call.state == CallState::connected;
    hangupInternal(reason, outgoing && call.state == CallState::ringing, !(outgoing && call.state == CallState::ringing));
    records_.markServerStatus(
        call.id, wasConnected ? QStringLiteral("ended") : QStringLiteral("cancelled"),
        {{QStringLiteral("end_reason"), callEndReasonWireName(reason)},
         {QStringLiteral("ended_at"), call_row_time::isoUtc(call_row_time::now())}},
        call);
    co_return;
}

void CallStateMachine::hangupInternal(CallEndReason reason, bool sendCancel, bool sendHangup) {
    // An ended call was hung up already, by one side or the other.
    if (!state_.current || state_.current->state == CallState::ended) return;
    const QString callId = state_.current->id;
    const QString peer = state_.current->peerId;
    teardown(reason, true);
    if (sendCancel) {
        link_.sendDetached(peer, std::make_shared<CallCancelSignal>(callId, callEndReasonWireName(reason)),
                           QStringLiteral("cancel"));
    } else if (sendHangup) {
        link_.sendDetached(peer, std::make_shared<CallHangupSignal>(callId, callEndReasonWireName(reason)),
                           QStringLiteral("hangup"));
    }
}

void CallStateMachine::teardown(CallEndReason reason, bool localInitiated) {
    if (!state_.current || state_.current->state == CallState::ended) return;
    const Call call = *state_.current;
    CallEngineState::addBounded(state_.tornDownCallIds, call.id);
    tearingDown_ = true;
    ringingTimer_ = {};
    setProximityLock(false);
    ladder_.cancelBookkeeping();
    ladder_.forgetCheckingStart();
    if (state_.pc) {
        state_.pc->setMicMuted(true);
        state_.pc->dispose();
    }
    state_.pc.reset();
    ++state_.pcGeneration;
    state_.pendingRemoteOffer.reset();
    link_.resetForTeardown();
    state_.localOfferSdp.reset();
    state_.lastRemoteOfferSdp.reset();
    const QDateTime endedAt = call.endedAt.value_or(call_row_time::now());
    setCurrent(call.copyWith({.state = CallState::ended, .endReason = reason, .endedAt = endedAt}));
    voiceRecordingActiveNotifier().setCall(false);
    events_.callTornDown(*state_.current, localInitiated);
    clearEndedTimer_ = core::clock().singleShot(kClearEndedMs, [this] {
        if (state_.current && state_.current->state == CallState::ended) setCurrent(std::nullopt);
    });
    tearingDownTimer_ = core::clock().singleShot(kTearingDownMs, [this] { tearingDown_ = false; });
}

void CallStateMachine::wirePeerConnection(CallPeerConnection* pc, bool isCaller) {
    link_.resetDiagnostics();
    ladder_.resetAudioBytes();
    QObject::connect(pc, &CallPeerConnection::localCandidate, &owner_,
                     [this, pc, isCaller](const IceCandidate& c) { link_.onLocalCandidate(pc, isCaller, c); });
    QObject::connect(pc, &CallPeerConnection::connectionStateChanged, &owner_, [this, pc](PeerConnectionState s) {
        if (state_.pc.get() == pc) onConnectionState(s);
    });
    QObject::connect(pc, &CallPeerConnection::iceConnectionStateChanged, &owner_, [this, pc](IceConnectionState s) {
        if (state_.pc.get() == pc) ladder_.onIceState(s);
    });
    QObject::connect(pc, &CallPeerConnection::audioBytesSampled, &owner_, [this, pc](qint64 in, qint64 out) {
        if (state_.pc.get() == pc) ladder_.onAudioBytes(in, out);
    });
}

void CallStateMachine::setProximityLock(bool active) {
    if (state_.proximityActive == active) return;
    platform::ProximityLock& lock = platform::ProximityLock::instance();
    try {
        if (active && !lock.isSupported()) {
            Logger::warning(QStringLiteral("PROXIMITY: not supported on this device"));
            return;
        }
        lock.setActive(active);
        state_.proximityActive = active;
    } catch (...) {
        Logger::warning(QStringLiteral("PROXIMITY: setActive(") + (active ? QStringLiteral("true") : QStringLiteral("false")) +
                        QStringLiteral(") failed: ") + core::currentExceptionText());
    }
}

namespace {

QCoro::Task<> tellOwnAccount(QPointer<CallSignalingService> signaling, CallSignalPtr signal, QString callId,
                             QString action) {
    if (!signaling) co_return;
    try {
        co_await signaling->sendToOwnAccount(std::move(signal));
        Logger::info(QStringLiteral("CALL: told our other devices ") + callId + QStringLiteral(" action=") + action);
    } catch (...) {
        Logger::debug(QStringLiteral("CALL: telling our other devices failed: ") + core::currentExceptionText());
    }
}

}  // namespace

void CallStateMachine::tellOtherDevices(const QString& callId, const QString& action) {
    if (!signaling_) return;
    core::start(tellOwnAccount(signaling_, std::make_shared<CallHandledElsewhereSignal>(callId, state_.deviceInstanceId, action),
                               callId, action),
                QStringLiteral("CALL: handled"));
}

void CallStateMachine::onConnectionState(PeerConnectionState state) {
    const auto& current = state_.current;
    if (!current || current->state == CallState::ended) return;
    switch (state) {
    case PeerConnectionState::disconnected:
        ladder_.onDisconnected();
        break;
    case PeerConnectionState::failed:
        ladder_.onFailed();
        break;
    case PeerConnectionState::connected: {
        ringingTimer_ = {};
        ladder_.cancelBookkeeping();
        if (current->state == CallState::connected && !current->isReconnecting) return;
        const bool first = current->state != CallState::connected;
        const QDateTime connectedAt = call_row_time::now();
        if (first) {
            setCurrent(current->copyWith({.state = CallState::connected, .connectedAt = connectedAt, .isReconnecting = false}));
            records_.markServerStatus(current->id, QStringLiteral("connected"),
                                      {{QStringLiteral("connected_at"), call_row_time::isoUtc(connectedAt)}}, current);
            if (!state_.speakerOn) setProximityLock(true);
        } else {
            Logger::info(QStringLiteral("CALL: reconnect SUCCESS — back to Connected"));
            setCurrent(current->copyWith({.isReconnecting = false}));
        }
        break;
    }
    default:
        break;
    }
}

}  // namespace velm::chat
