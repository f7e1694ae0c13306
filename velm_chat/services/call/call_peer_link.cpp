/*
 * Carries ICE candidates and signals between the current connection and the peer, queueing both
 * ways. Local candidates are held from holdLocalCandidates until a flush or release, then sent one
 * by one and, for the caller, remembered for a re-send. Remote ones wait per call id while their
 * call does not exist, and in the pending queue until markRemoteDescApplied. The connection and
 * its generation live in the shared engine state and can change during a suspension, so the drain
 * checks them before each candidate.
 */
#include "velm_chat/services/call/call_peer_link.h"

#include "core/async.h"
#include "velm_chat/services/call/call_engine_state.h"
#include "velm_chat/services/call/call_signaling_service.h"
#include "velm_chat/utils/logger.h"

#include <algorithm>

namespace velm::chat {

CallPeerLink::CallPeerLink(QObject& owner, CallEngineState& state, CallSignalingService* signaling)
    : owner_(owner), state_(state), signaling_(signaling) {}

void CallPeerLink::sendDetached(QString peerId, CallSignalPtr signal, QString what) {
    if (!signaling_) return;
    // No captures: those would die with the lambda object, while parameters live in the coroutine
    // until the send ends.
    auto send = [](QPointer<CallSignalingService> signaling, QString peer, CallSignalPtr s, QString label) -> QCoro::Task<> {
        try {
            if (signaling) co_await signaling->sendToPeer(peer, s);
        } catch (...) {
            Logger::debug(QStringLiteral("CALL: ") + label + QStringLiteral(" send failed: ") + core::currentExceptionText());
        }
    };
    core::start(send(signaling_, std::move(peerId), std::move(signal), std::move(what)), QStringLiteral("CALL: send"));
}

void CallPeerLink::onLocalCandidate(CallPeerConnection* pc, bool isCaller, const IceCandidate& c) {
    // A connection already replaced may still report candidates; they do not belong to the
    // exchange now running.
    if (state_.pc.get() != pc) return;
    // Held until the offer they belong to is out: before it the peer has no use for them.
    if (collectingEarlyCandidates_) {
        earlyLocalCandidates_.append(c);
        return;
    }
    if (!state_.current) return;
    ++diagLocalSent_;
    // A connection sends its candidates again after an ICE restart: they are kept once.
    const bool known = std::any_of(sentLocalCandidates_.cbegin(), sentLocalCandidates_.cend(),
                                   [&](const IceCandidate& sent) { return sent.candidate == c.candidate; });
    // Only the caller keeps the list, for a callee that starts late. A candidate seen before is
    // still sent again, just not listed twice.
    if (isCaller && !known) sentLocalCandidates_.append(c);
    Logger::debug(QStringLiteral("DIAG_ICE: sending local cand #") + QString::number(diagLocalSent_));
    sendDetached(state_.current->peerId,
                 std::make_shared<CallIceSignal>(state_.current->id, c.candidate, c.sdpMid, c.sdpMLineIndex),
                 QStringLiteral("forward ICE"));
}

QCoro::Task<> CallPeerLink::onRemoteCandidate(std::shared_ptr<const CallIceSignal> ice) {
    const IceCandidate candidate{ice->candidate, ice->sdpMid, ice->sdpMLineIndex};
    if (state_.current && state_.current->id == ice->callId()) {
        ++diagRemoteReceived_;
        // WebRTC takes a remote candidate only once the remote description is set, so earlier ones
        // wait for markRemoteDescApplied.
        if (!state_.pc || !remoteDescApplied_) {
            pendingRemoteCandidates_.append(candidate);
            ++diagRemoteBuffered_;
            Logger::debug(QStringLiteral("DIAG_ICE: buffered (") +
                          (state_.pc ? QStringLiteral("remote desc not applied") : QStringLiteral("no PC yet")) +
                          QLatin1Char(')'));
            co_return;
        }
        ++diagRemoteApplied_;
        co_await state_.pc->addRemoteCandidate(candidate);
        co_return;
    }
    Logger::debug(QStringLiteral("DIAG_ICE: stashed early remote cand for unknown callId=") + ice->callId());
    // Candidates of a call that does not exist yet wait for it, within bounds: a stranger's
    // flood of call ids must not grow memory.
    if (state_.tornDownCallIds.contains(ice->callId())) co_return;
    auto& list = earlyRemoteCandidates_[ice->callId()];
    // The order list makes the oldest call give way: with candidates stashed for calls A, B, C and
    // D, the first one for E removes A with its whole list. A 33rd candidate for one call is
    // dropped and the earlier 32 stay.
    if (!earlyRemoteOrder_.contains(ice->callId())) earlyRemoteOrder_.append(ice->callId());
    if (list.size() < kEarlyCandidatesPerCall) list.append(candidate);
    while (earlyRemoteOrder_.size() > kEarlyCandidateCalls) earlyRemoteCandidates_.remove(earlyRemoteOrder_.takeFirst());
}

QCoro::Task<> CallPeerLink::markRemoteDescApplied() {
    remoteDescApplied_ = true;
    // The flag is set and the queue emptied before the first suspension, so a candidate that
    // arrives during the drain goes straight to the connection and does not change the list being
    // walked.
    const QList<IceCandidate> buffered = std::exchange(pendingRemoteCandidates_, {});
    if (buffered.isEmpty()) co_return;
    Logger::info(QStringLiteral("DIAG_ICE: draining ") + QString::number(buffered.size()));
    const int generation = state_.pcGeneration;
    QPointer<QObject> self(&owner_);
    for (const auto& c : buffered) {
        // Each await may let the engine drop the connection or build another, and the old buffer
        // must not go into the new one.
        if (!self || !state_.pc || state_.pcGeneration != generation) {
            if (self) Logger::debug(QStringLiteral("DIAG_ICE: aborting drain — PC generation changed"));
            co_return;
        }
        ++diagRemoteApplied_;
        co_await state_.pc->addRemoteCandidate(c);
    }
}

void CallPeerLink::holdLocalCandidates() {
    collectingEarlyCandidates_ = true;
    earlyLocalCandidates_.clear();
}

void CallPeerLink::flushHeldCandidates(const Call& call) {
    collectingEarlyCandidates_ = false;
    sentLocalCandidates_.clear();
    const QList<IceCandidate> early = std::exchange(earlyLocalCandidates_, {});
    for (const auto& c : early) {
        sentLocalCandidates_.append(c);
        sendDetached(call.peerId, std::make_shared<CallIceSignal>(call.id, c.candidate, c.sdpMid, c.sdpMLineIndex),
                     QStringLiteral("ICE"));
    }
    Logger::info(QStringLiteral("CALL: flushed ") + QString::number(early.size()) +
                 QStringLiteral(" early ICE candidates AFTER invite+offer"));
}

void CallPeerLink::releaseHeldCandidates(CallPeerConnection* pc) {
    // Cleared first, or onLocalCandidate would put each candidate back into the held list. That
    // path also discards them if pc is no longer the current connection.
    collectingEarlyCandidates_ = false;
    for (const auto& c : std::exchange(earlyLocalCandidates_, {})) onLocalCandidate(pc, true, c);
}

void CallPeerLink::dropHeldCandidates() {
    earlyLocalCandidates_.clear();
    collectingEarlyCandidates_ = false;
}

void CallPeerLink::adoptEarlyRemoteCandidates(const QString& callId) {
    // Replaces the pending queue, with an empty list when nothing came early. Nothing is applied
    // yet; markRemoteDescApplied does that.
    pendingRemoteCandidates_ = earlyRemoteCandidates_.take(callId);
    earlyRemoteOrder_.removeAll(callId);
}

void CallPeerLink::resendSentCandidates(const QString& callId) {
    // Walks a copy, so a change to the member cannot disturb the loop. state_.current must be set,
    // as its peer is the receiver.
    for (const auto& c : QList<IceCandidate>(sentLocalCandidates_)) {
        sendDetached(state_.current->peerId, std::make_shared<CallIceSignal>(callId, c.candidate, c.sdpMid, c.sdpMLineIndex),
                     QStringLiteral("ICE re-send"));
    }
}

// Leaves the held local candidates and the hold flag alone, so a hold begun for the new connection
// survives; resetForTeardown drops those too.
void CallPeerLink::resetForNewConnection() {
    pendingRemoteCandidates_.clear();
    earlyRemoteCandidates_.clear();
    earlyRemoteOrder_.clear();
    sentLocalCandidates_.clear();
    remoteDescApplied_ = false;
}

void CallPeerLink::resetForTeardown() {
    resetForNewConnection();
    dropHeldCandidates();
}

void CallPeerLink::resetDiagnostics() {
    diagLocalSent_ = diagRemoteReceived_ = diagRemoteBuffered_ = diagRemoteApplied_ = 0;
}

QString CallPeerLink::diagSummary() const {
    return QStringLiteral("DIAG_ICE: local sent=%1 remote received=%2 buffered=%3 applied=%4 still buffered=%5")
        .arg(diagLocalSent_)
        .arg(diagRemoteReceived_)
        .arg(diagRemoteBuffered_)
        .arg(diagRemoteApplied_)
        .arg(pendingRemoteCandidates_.size());
}

}  // namespace velm::chat
