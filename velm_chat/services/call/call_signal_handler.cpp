/*
 * Turns the peer's signals into steps of the current call. handle first checks the sender, then
 * passes the signal by its type to the state machine, the recovery ladder, the peer link or a
 * method here. Invites ring only after the server's row confirms them, and offers and answers are
 * applied only when the connection's signalling state allows it. The methods share state_, which
 * other code can change during an await, so they check the owner and the call or connection again
 * before going on.
 */
#include "velm_chat/services/call/call_signal_handler.h"

#include "core/async.h"
#include "core/clock.h"
#include "velm_chat/services/call/call_engine_state.h"
#include "velm_chat/services/call/call_peer_link.h"
#include "velm_chat/services/call/call_record_writer.h"
#include "velm_chat/services/call/call_recovery_ladder.h"
#include "velm_chat/services/call/call_row_time.h"
#include "velm_chat/services/call/call_state_machine.h"
#include "velm_chat/utils/logger.h"

#include <QDateTime>
#include <QPointer>

namespace velm::chat {

namespace {

// How the callee's refusal ends the call here: a ring that ran out is a missed call, one
// that could not open the callee's microphone or speaker says so; anything else declined.
CallEndReason rejectReason(const QString& wireReason) {
    if (wireReason == callEndReasonWireName(CallEndReason::missed)) return CallEndReason::missed;
    if (wireReason == callEndReasonWireName(CallEndReason::permissionDenied)) return CallEndReason::permissionDenied;
    return CallEndReason::declined;
}

}  // namespace

// owner is the object whose life the coroutines watch: they keep a QPointer to it across an await
// and stop when it is gone, since this handler's members may be gone too.
CallSignalHandler::CallSignalHandler(QObject& owner, CallEngineState& state, const CallBackend& backend, Parts parts,
                                     std::function<void(const QString& callId)> dismissRing)
    : owner_(owner),
      state_(state),
      backend_(backend),
      machine_(parts.machine),
      ladder_(parts.ladder),
      link_(parts.link),
      records_(parts.records),
      dismissRing_(std::move(dismissRing)) {}

// Compares the sender with the party the signal should come from. Without a sender there is
// nothing to compare and the signal passes, which is the only way a handled-elsewhere signal gets
// through.
bool CallSignalHandler::sentByItsParty(const CallSignal& signal, const QString& senderId) const {
    if (senderId.isEmpty()) return true;
    const QString& type = signal.signalType();
    // The account's other devices speak only over its own inbox, never through the table.
    if (type == QLatin1String(CallHandledElsewhereSignal::kType)) return false;
    // An invite usually comes before there is a current call, so the caller it names is compared
    // instead of the current peer.
    if (type == QLatin1String(CallInviteSignal::kType)) return static_cast<const CallInviteSignal&>(signal).callerId == senderId;
    if (state_.current && state_.current->id == signal.callId()) return state_.current->peerId == senderId;
    // The signal concerns a call that is not current; the branches of handle compare the id
    // themselves where it matters.
    return true;
}

QCoro::Task<> CallSignalHandler::handle(CallSignalPtr signal, QString senderId) {
    const QString& type = signal->signalType();
    const QString callId = signal->callId();
    if (!sentByItsParty(*signal, senderId)) {
        Logger::warning(QStringLiteral("CALL: dropped ") + type + QStringLiteral(" for ") + callId + QStringLiteral(" from ") +
                        senderId + QStringLiteral(": not the call's other party"));
        co_return;
    }
    // A reference, so after a teardown it shows the changed call. What the branches need from
    // before is read first.
    const auto& current = state_.current;
    const bool forCurrent = current && current->id == callId;
    if (type == QLatin1String(CallInviteSignal::kType)) {
        co_await handleLiveInvite(std::static_pointer_cast<const CallInviteSignal>(signal));
    } else if (type == QLatin1String(CallRingingSignal::kType)) {
        co_await onRinging(callId);
    } else if (type == QLatin1String(CallOfferSignal::kType)) {
        co_await onOffer(std::static_pointer_cast<const CallOfferSignal>(signal));
    } else if (type == QLatin1String(CallAnswerSignal::kType)) {
        co_await onAnswer(std::static_pointer_cast<const CallAnswerSignal>(signal));
    } else if (type == QLatin1String(CallIceSignal::kType)) {
        co_await link_.onRemoteCandidate(std::static_pointer_cast<const CallIceSignal>(signal));
    } else if (type == QLatin1String(CallRejectSignal::kType) || type == QLatin1String(CallBusySignal::kType)) {
        // A refusal counts only until the call was answered. Once onAnswer has set answeredAt, a
        // late reject or busy is logged and leaves the call running.
        if (forCurrent && !current->answeredAt && !current->connectedAt) {
            const bool busy = type == QLatin1String(CallBusySignal::kType);
            // Read before the teardown, which changes the state. A call that had already ended
            // gets no second record.
            const bool live = current->state != CallState::ended;
            const CallEndReason reason =
                busy ? CallEndReason::busy : rejectReason(std::static_pointer_cast<const CallReasonSignal>(signal)->reason);
            machine_.teardown(reason);
            // A busy reply leaves the row to the backend; its record comes with the backfill.
            if (live && !busy) {
                // A reject with the wire reason for missed gives "missed"; one for
                // permissionDenied ends the call here with that reason but is recorded as
                // "declined".
                records_.recordPeerEnd(reason == CallEndReason::missed ? QStringLiteral("missed") : QStringLiteral("declined"));
            }
        } else {
            Logger::warning(QStringLiteral("CALL: ignoring ") + type + QStringLiteral(" for ") + callId);
        }
    } else if (type == QLatin1String(CallHangupSignal::kType)) {
        if (forCurrent && current->state != CallState::ended) {
            // Read before the teardown as well: a hangup after the call connected is recorded as
            // "ended", one that comes before as "cancelled".
            const bool connected = current->connectedAt.has_value();
            machine_.teardown(CallEndReason::remoteHangup);
            records_.recordPeerEnd(connected ? QStringLiteral("ended") : QStringLiteral("cancelled"));
        }
    } else if (type == QLatin1String(CallCancelSignal::kType)) {
        // Done even when the call is not current, because a cancel can arrive before its invite
        // was adopted, and the remembered id then keeps the ring quiet.
        dismissRing_(callId);
        if (forCurrent && current->state != CallState::ended) {
            // The caller's ringing limit cancels as "timeout" and writes the row missed.
            const auto& reason = std::static_pointer_cast<const CallCancelSignal>(signal)->reason;
            machine_.teardown(CallEndReason::cancelled);
            records_.recordPeerEnd(reason == callEndReasonWireName(CallEndReason::timeout) ? QStringLiteral("missed")
                                                                                           : QStringLiteral("cancelled"));
        }
    } else if (type == QLatin1String(CallHandledElsewhereSignal::kType)) {
        onHandledElsewhere(*std::static_pointer_cast<const CallHandledElsewhereSignal>(signal));
    } else if (type == QLatin1String(CallRestartNeededSignal::kType)) {
        ladder_.onRestartNeeded(callId);
    }
}

// Answers true only when the caller, callee and conversation agree, the row is still ringing and
// its expiry lies ahead. A failed read or an absent row counts as no match, so in doubt the phone
// stays silent.
QCoro::Task<bool> CallSignalHandler::inviteMatchesItsRow(std::shared_ptr<const CallInviteSignal> invite) {
    std::optional<QJsonObject> row;
    try {
        row = co_await backend_.readCall(invite->callId());
    } catch (...) {
        Logger::warning(QStringLiteral("CALL: invite row read failed — dropping: ") + core::currentExceptionText());
        co_return false;
    }
    if (!row) co_return false;
    // A missing or malformed time gives an invalid date, which fails the match below. An expiry
    // equal to the present moment fails too, since it must be later.
    const QDateTime expires = QDateTime::fromString(row->value(QStringLiteral("expires_at")).toString(), Qt::ISODateWithMs);
    co_return row->value(QStringLiteral("caller_id")).toString() == invite->callerId &&
        row->value(QStringLiteral("callee_id")).toString() == invite->calleeId &&
        row->value(QStringLiteral("conversation_id")).toString() == invite->conversationId &&
        row->value(QStringLiteral("status")).toString() == QLatin1String("ringing") && expires.isValid() &&
        expires.toMSecsSinceEpoch() > core::clock().nowMs();
}

// Filters in order of cost: a repeated invite and one for another user are dropped before the row
// is read from the server.
QCoro::Task<> CallSignalHandler::handleLiveInvite(std::shared_ptr<const CallInviteSignal> invite) {
    if (state_.current && state_.current->id == invite->callId()) co_return;
    if (!state_.userId || invite->calleeId != *state_.userId) {
        Logger::debug(QStringLiteral("CALL: invite for different user, ignoring"));
        co_return;
    }
    QPointer<QObject> self(&owner_);
    const QString me = *state_.userId;
    // An invite is only a claim: it rings when the server's row of the call says the same.
    const bool matches = co_await inviteMatchesItsRow(invite);
    // The read may take a while, and the service can be destroyed, disposed or passed to another
    // account meanwhile.
    if (!self || state_.disposed || state_.userId != me) co_return;
    if (!matches) {
        Logger::warning(QStringLiteral("CALL: invite ") + invite->callId() +
                        QStringLiteral(" does not match a live call of ours — dropping (no ring)"));
        co_return;
    }
    // Asked a second time because startCall does not take the signal lock, so an outgoing call may
    // have begun during the read. In that case the caller gets a busy reply instead of a ring
    // here.
    if (state_.current && state_.current->id == invite->callId()) co_return;
    if (state_.current) {
        link_.sendDetached(invite->callerId, std::make_shared<CallBusySignal>(invite->callId(), QStringLiteral("busy")),
                           QStringLiteral("busy"));
        Logger::info(QStringLiteral("CALL: replied busy to invite ") + invite->callId());
        co_return;
    }
    machine_.setupIncomingCall(*invite);
}

// The callee may report ringing more than once. The flag is set the first time only, so
// callChanged is not repeated for nothing, while the offer and candidates go out again on each
// report.
QCoro::Task<> CallSignalHandler::onRinging(QString callId) {
    const auto& current = state_.current;
    if (!current || current->id != callId || current->direction != CallDirection::outgoing ||
        current->state == CallState::ended) {
        co_return;
    }
    if (!current->peerRinging) {
        Logger::info(QStringLiteral("CALL: peer is ringing for ") + callId);
        machine_.setCurrent(current->copyWith({.peerRinging = true}));
    }
    // A callee that started late receives what it missed.
    if (state_.localOfferSdp && !state_.localOfferSdp->isEmpty()) {
        // Sending it twice does no harm: a callee that has already applied this offer recognises
        // the identical SDP in onOffer and drops it.
        link_.sendDetached(current->peerId, std::make_shared<CallOfferSignal>(callId, *state_.localOfferSdp, false),
                           QStringLiteral("offer re-send"));
    }
    link_.resendSentCandidates(callId);
}

// An offer takes one of four ways: an identical one is dropped, a rebuild goes to the ladder, a
// renegotiation is answered at once on the existing connection, and any other is kept as pending.
QCoro::Task<> CallSignalHandler::onOffer(std::shared_ptr<const CallOfferSignal> offer) {
    const auto& current = state_.current;
    if (!current || current->id != offer->callId() || current->direction != CallDirection::incoming) co_return;
    if (state_.lastRemoteOfferSdp == offer->sdp) {
        Logger::debug(QStringLiteral("CALL: dropping duplicate offer (identical SDP, isRebuild=") +
                      (offer->isRebuild ? "true" : "false") + QLatin1Char(')'));
        co_return;
    }
    if (offer->isRebuild) {
        co_await ladder_.answerRebuildOffer(current->id, current->peerId, offer->sdp);
        co_return;
    }
    // With a connection in place and no answer under way, this is a renegotiation such as an ICE
    // restart. While answering is set the offer is stashed instead, so that two flows do not work
    // on one connection.
    if (!state_.answering && state_.pc) {
        const auto signalingState = state_.pc->signalingState();
        // WebRTC accepts a remote offer only in these two states; in "have-local-offer", for
        // example, applying it would fail. When the state is unknown the offer is tried.
        if (signalingState && *signalingState != QLatin1String("stable") &&
            *signalingState != QLatin1String("have-remote-offer")) {
            Logger::debug(QStringLiteral("CALL: dropping renegotiation offer (signalingState=") + *signalingState +
                          QLatin1Char(')'));
            co_return;
        }
        QPointer<QObject> self(&owner_);
        // The address is kept only to recognise the connection. A rebuild can replace it during an
        // await, and an answer made for the old one must not be sent for the new one.
        CallPeerConnection* pc = state_.pc.get();
        // Copied because current refers to shared state, which may hold another call or none after
        // the awaits.
        const QString callId = current->id;
        const QString peer = current->peerId;
        const SessionDescription remote{offer->sdp, QStringLiteral("offer")};
        co_await pc->setRemoteDescription(remote);
        if (!self || state_.pc.get() != pc) co_return;
        // WebRTC takes remote candidates only once a remote description is set, so the link is
        // told after that succeeded and not before.
        co_await link_.markRemoteDescApplied();
        if (!self || state_.pc.get() != pc) co_return;
        // Remembered only once applied: if setRemoteDescription threw, the same offer sent again
        // is not mistaken for a duplicate.
        state_.lastRemoteOfferSdp = offer->sdp;
        const SessionDescription answer = co_await pc->createAnswer();
        if (!self || state_.pc.get() != pc) co_return;
        link_.sendDetached(peer, std::make_shared<CallAnswerSignal>(callId, answer.sdp), QStringLiteral("answer"));
        co_return;
    }
    // The newest offer replaces an older pending one. lastRemoteOfferSdp stays as it is, since
    // nothing has been applied yet.
    state_.pendingRemoteOffer = SessionDescription{offer->sdp, QStringLiteral("offer")};
    Logger::info(QStringLiteral("CALL: stashed remote offer for ") + offer->callId());
}

// Serves both the first answer to a call and the answer to an ICE restart. Both are applied to the
// connection, but only the first moves the call on to connecting.
QCoro::Task<> CallSignalHandler::onAnswer(std::shared_ptr<const CallAnswerSignal> answer) {
    const auto& current = state_.current;
    if (!current || current->id != answer->callId() || current->direction != CallDirection::outgoing || !state_.pc) {
        co_return;
    }
    const auto signalingState = state_.pc->signalingState();
    // An answer fits only while our own offer is open. After the first one the state is "stable",
    // so a second copy is dropped here. An unknown state lets the answer through.
    if (signalingState && *signalingState != QLatin1String("have-local-offer")) {
        Logger::debug(QStringLiteral("CALL: dropping duplicate answer (signalingState=") + *signalingState + QLatin1Char(')'));
        co_return;
    }
    QPointer<QObject> self(&owner_);
    CallPeerConnection* pc = state_.pc.get();
    const SessionDescription remote{answer->sdp, QStringLiteral("answer")};
    co_await pc->setRemoteDescription(remote);
    if (!self || state_.pc.get() != pc) co_return;
    co_await link_.markRemoteDescApplied();
    // From here on the call itself is changed, so it must still be the one this answer belongs to.
    if (!self || !state_.current || state_.current->id != answer->callId()) co_return;
    // The restart happens inside a call that was answered before, so its state, its answeredAt and
    // its row stay untouched.
    if (ladder_.restartInFlight()) {
        Logger::info(QStringLiteral("CALL: applied ICE-restart answer (mid-call)"));
        co_return;
    }
    if (state_.current->state == CallState::connected || state_.current->state == CallState::ended) {
        Logger::debug(QStringLiteral("CALL: ignoring late answer — call is already ") + debugText(state_.current->state));
        co_return;
    }
    // Stopped before the state changes, so that the ringing limit does not end a call that has
    // just been answered.
    machine_.stopRingingTimer();
    // Taken once, so that the call in memory and the row carry the same time.
    const QDateTime answeredAt = call_row_time::now();
    machine_.setCurrent(state_.current->copyWith({.state = CallState::connecting, .answeredAt = answeredAt}));
    records_.markServerStatus(state_.current->id, QStringLiteral("connecting"),
                              {{QStringLiteral("answered_at"), call_row_time::isoUtc(answeredAt)}}, state_.current);
}

// Stops the ring when another device of the account took or refused the call. The signal also
// comes back to the device that sent it, which knows itself by deviceInstanceId and ignores it.
void CallSignalHandler::onHandledElsewhere(const CallHandledElsewhereSignal& handled) {
    if (handled.byDeviceId == state_.deviceInstanceId) return;
    if (!state_.current) {
        Logger::info(QStringLiteral("CALL: ") + handled.callId() +
                     QStringLiteral(" handled on another device before this one adopted it — dropping the invite"));
        // No call is set up yet, but a push or stash may still bring the invite; remembering the
        // id marks that ring as dismissed.
        dismissRing_(handled.callId());
        return;
    }
    if (state_.current->id != handled.callId() || state_.current->direction != CallDirection::incoming) return;
    // Past ringing, this device is in the call itself, so a call that is connecting or connected
    // here is not torn down by the message.
    if (state_.current->state != CallState::ringing) {
        Logger::info(QStringLiteral("CALL: ") + handled.callId() + QStringLiteral(" handled elsewhere — leaving it alone"));
        return;
    }
    Logger::info(QStringLiteral("CALL: ") + handled.callId() +
                 QStringLiteral(" handled on another device of this account — stopping the ring here"));
    machine_.teardown(CallEndReason::declined, true);
}

}  // namespace velm::chat
