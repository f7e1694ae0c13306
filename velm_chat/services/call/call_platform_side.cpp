/*
 * Turns the engine's signals into what this device shows and plays: the native call screen, the
 * tones and the call audio. The same state can be reported more than once, so three sets of call
 * ids let each one-time step run once per call, and onTornDown stops the sounds and forgets the
 * ids. start works the other way, looking for calls to adopt from a stashed invite and from the
 * database. Events of the native screen go to the adoption object.
 */
#include "velm_chat/services/call/call_platform_side.h"

#include "core/async.h"
#include "velm_chat/services/call/call_audio_coordinator.h"
#include "velm_chat/services/call/call_service.h"
#include "velm_chat/services/call/call_signaling_service.h"
#include "velm_chat/utils/logger.h"

namespace velm::chat {

CallPlatformSide::CallPlatformSide(CallService& engine, CallAdoptionBackend backend, platform::NativeCallScreen* screen,
                                   QObject* parent)
    : QObject(parent),
      engine_(&engine),
      callKit_(screen),
      adoption_(engine, callKit_, audio_, tones_, std::move(backend)) {
    connections_ << QObject::connect(&engine, &CallService::callChanged, this,
                                     [this](const std::optional<Call>& call) { onCallChanged(call); });
    connections_ << QObject::connect(&engine, &CallService::callTornDown, this,
                                     [this](const Call& call, bool local) { onTornDown(call, local); });
    connections_ << QObject::connect(&engine, &CallService::incomingCallSetUp, this, [this](const Call& call, bool showUi) {
        // Comes before the showUi test, so it also runs for a call whose screen is not to be shown
        // here.
        CallAudioSession::prewarm();
        if (!showUi) return;
        // The engine is asked again because the call carried by the signal may have been answered
        // or ended by now, and a screen shown then would ring for nothing.
        const bool stillRinging = engine_ && engine_->currentCall() && engine_->currentCall()->id == call.id &&
                                  engine_->currentCall()->state == CallState::ringing;
        if (!stillRinging) {
            Logger::info(QStringLiteral("CALL: skipping showIncoming for ") + call.id + QStringLiteral(" — no longer ringing"));
            return;
        }
        callKit_.showIncoming(call.peerAvatarUrl, call.id, call.peerId, call.peerName.value_or(QString()));
    });
    connections_ << QObject::connect(&engine, &CallService::ringDismissed, this,
                                     [this](const QString& id) { callKit_.endCall(id); });
    connections_ << QObject::connect(&engine, &CallService::speakerphoneRequested, this,
                                     [this](bool on) { audio_.setSpeakerphone(on); });
    connections_ << QObject::connect(&callKit_, &CallKitService::events, this, [this](const CallKitEvent& event) {
        core::start(adoption_.handleCallKitEvent(event), QStringLiteral("CALL: callkit event"));
    });
    // A voice note playing when a call comes in pauses for it.
    CallAudioCoordinator::instance().start(&engine);
}

CallPlatformSide::~CallPlatformSide() {
    // Comes first, so no engine signal can start a tone again while the sounds are being stopped.
    for (const auto& c : connections_) QObject::disconnect(c);
    tones_.stopRingback();
    tones_.stopRingtone();
    audio_.deactivate();
}

QCoro::Task<> CallPlatformSide::start() {
    // A second start would connect the signaling handler twice and so sweep twice per reconnect.
    if (started_ || !engine_) co_return;
    started_ = true;
    callKit_.start();
    if (const auto token = callKit_.fetchCachedVoipToken(); token && !token->isEmpty()) {
        co_await adoption_.persistVoipToken(*token);
    }
    // Read again through the QPointer, since saving the token may have suspended and the engine
    // may have gone meanwhile.
    if (auto* signaling = engine_ ? engine_->signaling() : nullptr) {
        connections_ << QObject::connect(signaling, &CallSignalingService::onConnected, this, [this](bool joined) {
            if (joined) core::start(adoption_.adoptFromDbSweep(), QStringLiteral("CALL: DB sweep"));
        });
    }
    QPointer<CallPlatformSide> self(this);
    co_await adoption_.adoptFromStashedInvite();
    // Adopting the invite can outlast this object, and adoption_ must not be touched after that.
    // The sweep is started without being awaited, so start ends before it does.
    if (!self) co_return;
    core::start(adoption_.adoptFromDbSweep(), QStringLiteral("CALL: DB sweep"));
}

QCoro::Task<> CallPlatformSide::onAppResumed() { co_await adoption_.onAppResumed(); }

void CallPlatformSide::onCallChanged(const std::optional<Call>& call) {
    if (!call || call->state == CallState::ended) return;
    if (call->direction == CallDirection::outgoing && !announced_.contains(call->id)) {
        // Placed: the native side hears of it, the caller hears the ringback.
        announced_.insert(call->id);
        audio_.activate();
        callKit_.startOutgoing(call->id, call->peerName.value_or(QString()));
        tones_.startRingback();
        audio_.reassertRoute();
    }
    // An incoming call rings aloud, as a desk telephone does, for as long as it rings.
    if (call->direction == CallDirection::incoming && call->state == CallState::ringing) tones_.startRingtone();
    // Covers the states after ringing except ended, which returned above; onTornDown silences that
    // one.
    if (call->direction == CallDirection::incoming && call->state != CallState::ringing) tones_.stopRingtone();
    if (call->direction == CallDirection::incoming && call->state != CallState::ringing && !activated_.contains(call->id)) {
        // Answered: the ring goes at once, not when the call connects.
        activated_.insert(call->id);
        callKit_.setAnswered(call->id);
        audio_.activate();
        audio_.reassertRoute();
    }
    // A call may be reported as connected more than once; the native side hears of it the first
    // time.
    if (call->state == CallState::connected && !connected_.contains(call->id)) {
        connected_.insert(call->id);
        callKit_.setConnected(call->id);
        tones_.stopRingback();
        audio_.reassertRoute();
    }
}

void CallPlatformSide::onTornDown(const Call& call, bool localInitiated) {
    adoption_.cancelGhostRingWatch();
    tones_.stopRingback();
    tones_.stopRingtone();
    // A ring nobody here answered or refused (the caller gave up, or it timed out) leaves its
    // notice; a decline, on this device or another, leaves none.
    const bool missed = call.direction == CallDirection::incoming && !call.answeredAt &&
                        (!localInitiated || call.endReason == CallEndReason::missed);
    // An unanswered incoming call torn down from this side counts only when its reason is missed.
    // An outgoing call, or one with answeredAt set, never does.
    if (missed) callKit_.showMissed(call.peerAvatarUrl, call.id, call.peerId, call.peerName.value_or(QString()));
    callKit_.endCall(call.id);
    // A call that was connected ends with the hangup tone whoever ended it. One that never
    // connected gives the busy tone only when this side did not end it, so a caller who cancels
    // hears neither.
    if (call.connectedAt) {
        tones_.playHangupShort();
    } else if (!localInitiated) {
        core::start(tones_.playBusyShort(), QStringLiteral("TONE: busy"));
    }
    audio_.deactivate();
    // The ids serve only while the call lives; kept, they would pile up with each call.
    announced_.remove(call.id);
    connected_.remove(call.id);
    activated_.remove(call.id);
}

}  // namespace velm::chat
