/*
 * Brings a call's media back after its connection drops, in rising steps: a short grace, an ICE
 * restart, a rebuilt peer connection, and at last teardown. The caller drives the restarts and
 * rebuilds, while the receiver only pings it and answers its offers. A ceiling timer moves the
 * caller from one step to the next, and a separate hard timer, tied to the call's isReconnecting
 * flag, limits the whole recovery. iceRestartInFlight_ keeps steps from overlapping and stays set
 * after an offer is sent, until recovery or a timer clears it. Coroutines recheck owner, call and
 * connection after suspending, since each may have changed.
 */
#include "velm_chat/services/call/call_recovery_ladder.h"

#include "core/async.h"
#include "velm_chat/services/call/call_engine_state.h"
#include "velm_chat/services/call/call_peer_link.h"
#include "velm_chat/services/call/call_record_writer.h"
#include "velm_chat/services/call/call_row_time.h"
#include "velm_chat/services/call/call_signaling_service.h"
#include "velm_chat/services/call/turn_credentials_service.h"
#include "velm_chat/utils/logger.h"

namespace velm::chat {

// signaling may be null; a restart is then deferred just as when the inbox is offline.
CallRecoveryLadder::CallRecoveryLadder(QObject& owner, CallEngineState& state, CallSignalingService* signaling,
                                       std::shared_ptr<TurnCredentialsService> turn,
                                       CallPeerConnectionFactory peerConnections, CallPeerLink& link,
                                       CallRecordWriter& records, Hooks hooks)
    : owner_(owner),
      state_(state),
      signaling_(signaling),
      turn_(std::move(turn)),
      peerConnections_(std::move(peerConnections)),
      link_(link),
      records_(records),
      hooks_(std::move(hooks)) {}

// Needs a current call, which is read without a check, as in onFailed. The flag is raised at once,
// while the restart itself waits for the grace to run out.
void CallRecoveryLadder::onDisconnected() {
    if (!state_.current->isReconnecting) hooks_.setCurrent(state_.current->copyWith({.isReconnecting = true}));
    scheduleIceReconnect();
}

void CallRecoveryLadder::onFailed() {
    const qint64 nowMs = core::clock().monotonicMs();
    // A failure soon after checking began is dropped whole: neither the flag nor a restart follows
    // from it. Each new checking state moves the start of this window.
    if (iceCheckingStartedAtMs_ && nowMs - *iceCheckingStartedAtMs_ < kEarlyFailedIgnoreMs) {
        Logger::info(QStringLiteral("CALL: ignoring early Failed (") + QString::number(nowMs - *iceCheckingStartedAtMs_) +
                     QStringLiteral("ms after checking)"));
        return;
    }
    if (!state_.current->isReconnecting) hooks_.setCurrent(state_.current->copyWith({.isReconnecting = true}));
    // A failure while a restart is already running shows that the restart did not help, so the
    // rest of the ceiling is not waited out. In this file the flag is set only on the caller's
    // paths, so a receiver takes the other branch. Once the budget is spent, the call below finds
    // the restart in flight and leaves the next step to the ceiling.
    if (iceRestartInFlight_ && pcRebuildCount_ < kPcRebuildCap) {
        ++pcRebuildCount_;
        Logger::warning(QStringLiteral("CALL: Failed during restart — escalating to PC rebuild immediately (attempt ") +
                        QString::number(pcRebuildCount_) + QLatin1Char('/') + QString::number(kPcRebuildCap) +
                        QLatin1Char(')'));
        // The old ceiling must not fire into the rebuild and start a second one; rebuildAndOffer
        // arms a new one once its offer is out.
        iceRestartCeilingTimer_.cancel();
        attemptPcRebuild(postOutage_);
    } else {
        triggerIceRestartIfNeeded(true);
    }
}

void CallRecoveryLadder::onIceState(IceConnectionState state) {
    const auto& current = state_.current;
    if (!current || current->state == CallState::ended) return;
    switch (state) {
    case IceConnectionState::checking:
        iceCheckingStartedAtMs_ = core::clock().monotonicMs();
        // Only the caller watches the checking phase, since only it can send a restart offer.
        // While a restart is in flight the ceiling already limits the wait.
        if (current->direction == CallDirection::outgoing && !iceCheckingWatchdog_.isActive() && !iceRestartInFlight_) {
            Logger::info(QStringLiteral("CALL: ICE checking — arming 10s watchdog"));
            const QString callId = current->id;
            iceCheckingWatchdog_ =
                core::clock().singleShot(kIceCheckingWatchdogMs, [this, callId] { onIceCheckingWatchdog(callId); });
        }
        break;
    case IceConnectionState::connected:
    case IceConnectionState::completed:
        iceCheckingWatchdog_.cancel();
        // A first connection does not pass here, as the call is not yet both connected and
        // reconnecting. Completed may follow connected, and then finds the flag already cleared.
        if (current->state == CallState::connected && current->isReconnecting) {
            Logger::info(QStringLiteral("CALL: ICE reconnected — clearing reconnecting"));
            cancelBookkeeping();
            hooks_.setCurrent(current->copyWith({.isReconnecting = false}));
        }
        break;
    case IceConnectionState::failed:
    case IceConnectionState::closed:
        iceCheckingWatchdog_.cancel();
        break;
    default:
        break;
    }
}

// The call id was taken when the timer was armed, so a timer left from an earlier call does
// nothing to the present one.
void CallRecoveryLadder::onIceCheckingWatchdog(QString callId) {
    if (!state_.isCurrentLive(callId) || state_.current->state == CallState::connected || iceRestartInFlight_) return;
    Logger::warning(QStringLiteral("CALL: ICE checking watchdog expired — driving ICE restart now (beats WebRTC's 15s default)"));
    Logger::info(link_.diagSummary());
    triggerIceRestartIfNeeded(true);
}

// A new connection counts its bytes from zero. Were the old total of 48000 kept, a first reading
// of 3000 would give -45000 and pass for silence.
void CallRecoveryLadder::resetAudioBytes() {
    lastInboundAudioBytes_ = 0;
    lastOutboundAudioBytes_ = 0;
}

// Takes running totals and works on their growth: 12000 and then 20000 inbound is 8000 bytes of
// new audio. Inbound growth on a connected call is taken as proof of recovery, even if no ICE
// state has reported it; outbound bytes are only logged, as they do not show that anything comes
// back.
void CallRecoveryLadder::onAudioBytes(qint64 inbound, qint64 outbound) {
    const qint64 inDelta = inbound - lastInboundAudioBytes_;
    const qint64 outDelta = outbound - lastOutboundAudioBytes_;
    lastInboundAudioBytes_ = inbound;
    lastOutboundAudioBytes_ = outbound;
    const auto& current = state_.current;
    const bool connected = current && current->state == CallState::connected;
    if (inDelta < 1) {
        const QString line = QStringLiteral("WEBRTC: audio flow 0B/2s (total ") + QString::number(inbound) + QLatin1Char(')');
        if (connected) {
            Logger::info(line);
        } else {
            Logger::debug(line);
        }
    } else {
        // Kept in the log while connected, like its silent sibling: it is how a call's audio is
        // seen to flow again after a recovery.
        const QString line = QStringLiteral("WEBRTC: audio flow ") + QString::number(inDelta) + QStringLiteral("B/2s (total ") +
                             QString::number(inbound) + QLatin1Char(')');
        if (connected) {
            Logger::info(line);
        } else {
            Logger::debug(line);
        }
        if (connected && current->isReconnecting) {
            Logger::info(QStringLiteral("CALL: media flowing again — clearing reconnecting"));
            cancelBookkeeping();
            hooks_.setCurrent(current->copyWith({.isReconnecting = false}));
        }
    }
    Logger::debug(QStringLiteral("WEBRTC: audio out ") + QString::number(outDelta) + QStringLiteral("B/2s (total ") +
                  QString::number(outbound) + QLatin1Char(')'));
}

// Starts and stops the hard timer on changes of the flag only, so repeated updates during one
// recovery do not extend it. An empty next counts as not reconnecting, which stops the timer when
// the call goes away.
void CallRecoveryLadder::followReconnecting(bool wasReconnecting, const std::optional<Call>& next) {
    const bool reconnecting = next && next->isReconnecting;
    if (!wasReconnecting && reconnecting) {
        armRecoveryHardTimeout(next->id);
    } else if (wasReconnecting && !reconnecting && recoveryHardTimer_.isActive()) {
        recoveryHardTimer_.cancel();
        Logger::info(QStringLiteral("CALL: recovery clock cleared — back to Connected"));
    }
}

void CallRecoveryLadder::scheduleIceReconnect() {
    // Only a connected call gets a grace. One that is already running is not started over, so
    // repeated disconnects cannot push the restart back.
    if (!state_.current || state_.current->state != CallState::connected || iceGraceTimer_.isActive() ||
        iceRestartInFlight_) {
        return;
    }
    Logger::info(QStringLiteral("CALL: ICE disconnected — starting 1s grace"));
    const QString callId = state_.current->id;
    iceGraceTimer_ = core::clock().singleShot(kIceGraceMs, [this, callId] {
        if (!state_.isCurrentLive(callId)) return;
        Logger::info(QStringLiteral("CALL: grace expired — triggering ICE restart"));
        triggerIceRestartIfNeeded(false);
    });
}

// The one way into an ICE restart, for both sides. The receiver turns it into pings to the caller,
// and the caller into an offer on the existing connection.
void CallRecoveryLadder::triggerIceRestartIfNeeded(bool cancelGrace, bool postOutage) {
    if (!state_.current || state_.current->state == CallState::ended) return;
    if (cancelGrace) iceGraceTimer_.cancel();
    if (iceRestartInFlight_) {
        Logger::debug(QStringLiteral("CALL: ICE restart already in progress, skipping"));
        return;
    }
    // An offer could not reach the peer now, so only the wish is kept, and onSignalingBack acts on
    // it. No ceiling is armed here, so an outage does not use up rebuild attempts through this
    // path.
    if (!signaling_ || !signaling_->inboxLive()) {
        Logger::info(QStringLiteral("CALL: signaling offline — deferring ICE restart until reconnect"));
        restartDeferredUntilSignaling_ = true;
        return;
    }
    const QString callId = state_.current->id;
    const QString peer = state_.current->peerId;
    // Armed before the branches below, because a caller without a connection returns early and has
    // only this timer to carry it on.
    armIceRestartCeiling(callId, postOutage);
    if (state_.current->direction == CallDirection::incoming) {
        sendRestartNeededAndScheduleRetry(callId, peer);
        return;
    }
    if (!state_.pc) {
        Logger::warning(QStringLiteral("CALL: no PC for restart — rebuild in flight, ceiling will escalate"));
        return;
    }
    // Set before the task starts: it runs at once up to its first suspension, and a failure there
    // clears the flag. Setting it afterwards would leave it raised with nothing in flight.
    iceRestartInFlight_ = true;
    core::start(sendIceRestartOffer(callId, peer), QStringLiteral("CALL: ICE restart"));
}

// On success the flag stays set, since a sent offer is not yet a recovered call;
// cancelBookkeeping, the ceiling or the hard timer clears it.
QCoro::Task<> CallRecoveryLadder::sendIceRestartOffer(QString callId, QString peerId) {
    QPointer<QObject> self(&owner_);
    // Kept across the suspensions to tell whether the connection is still the same one; after a
    // wait it is only compared, not used.
    CallPeerConnection* pc = state_.pc.get();
    QPointer<CallSignalingService> signaling = signaling_;
    try {
        const SessionDescription offer = co_await pc->restartIce();
        if (!self || state_.disposed || state_.pc.get() != pc || !state_.isCurrentLive(callId) || !signaling) co_return;
        state_.localOfferSdp = offer.sdp;
        Logger::info(QStringLiteral("CALL: sending ICE-restart offer"));
        co_await signaling->sendToPeer(peerId, std::make_shared<CallOfferSignal>(callId, offer.sdp, false));
    } catch (...) {
        // A connection replaced meanwhile (a rebuild) fails its steps: the rebuild owns recovery.
        if (!self || state_.disposed || state_.pc.get() != pc) co_return;
        Logger::warning(QStringLiteral("CALL: ICE restart failed: ") + core::currentExceptionText() +
                        QStringLiteral(" — letting the ceiling escalate"));
        iceRestartInFlight_ = false;
        // Does nothing if the ceiling from the trigger is still running, so a failed restart does
        // not lengthen the wait.
        if (state_.isCurrentLive(callId)) armIceRestartCeiling(callId, false);
    }
}

// Pings once at once and then on a repeating timer. By the logged figures, 3s and a cap of 15, the
// retries go out at 3s, 6s and so on up to 45s, 16 pings in all, and the tick at 48s stops the
// timer.
void CallRecoveryLadder::sendRestartNeededAndScheduleRetry(QString callId, QString peerId) {
    restartNeededTimer_.cancel();
    restartNeededRetries_ = 0;
    Logger::info(QStringLiteral("CALL: pinging caller with call:restart-needed (will retry every 3s, cap 15)"));
    link_.sendDetached(peerId, std::make_shared<CallRestartNeededSignal>(callId), QStringLiteral("restart-needed"));
    restartNeededTimer_ = core::clock().repeating(kRestartNeededIntervalMs, [this, callId, peerId] {
        if (!state_.isCurrentLive(callId) ||
            (state_.current->state == CallState::connected && !state_.current->isReconnecting)) {
            restartNeededTimer_.cancel();
            return;
        }
        if (restartNeededRetries_ >= kRestartNeededRetryCap) {
            restartNeededTimer_.cancel();
            Logger::info(QStringLiteral("CALL: restart-needed retry cap reached (15) — waiting for hard timeout"));
            return;
        }
        // Checked before the count goes up, so ticks during an outage do not use up retries.
        if (!signaling_ || !signaling_->inboxLive()) return;
        ++restartNeededRetries_;
        Logger::info(QStringLiteral("CALL: re-pinging caller with call:restart-needed (attempt ") +
                     QString::number(restartNeededRetries_) + QLatin1Char('/') + QString::number(kRestartNeededRetryCap) +
                     QLatin1Char(')'));
        link_.sendDetached(peerId, std::make_shared<CallRestartNeededSignal>(callId), QStringLiteral("restart-needed"));
    });
}

void CallRecoveryLadder::armIceRestartCeiling(QString callId, bool postOutage) {
    // A running ceiling keeps its first deadline. Code that wants a full new period, as after a
    // rebuild offer, has to cancel it first.
    if (iceRestartCeilingTimer_.isActive()) return;
    const bool longer = postOutage || postOutage_;
    const qint64 ms = longer ? kIceRestartCeilingPostOutageMs : kIceRestartCeilingMs;
    Logger::info(QStringLiteral("CALL: arming ICE-restart ceiling (") + QString::number(ms / 1000) +
                 QStringLiteral("s, postOutage=") + (longer ? "true" : "false") + QLatin1Char(')'));
    iceRestartCeilingTimer_ = core::clock().singleShot(ms, [this, callId] { onIceRestartCeiling(callId); });
}

// Chooses the caller's next step. Were the cap 2, the first two firings would rebuild, with counts
// 1 and 2, and later ones would restart ICE on the existing connection, which arms the ceiling
// again; this goes on until the call recovers or the hard timer ends it.
void CallRecoveryLadder::onIceRestartCeiling(QString callId) {
    iceRestartCeilingTimer_.cancel();
    // The restart has had its time. With the flag still set, the plain restart below would be
    // skipped as already in progress.
    iceRestartInFlight_ = false;
    if (!state_.isCurrentLive(callId) ||
        (state_.current->state == CallState::connected && !state_.current->isReconnecting)) {
        return;
    }
    if (state_.current->direction == CallDirection::incoming) {
        Logger::debug(QStringLiteral("CALL: receiver ceiling fired — not escalating, caller drives rebuild"));
        return;
    }
    const QString cap = QString::number(kPcRebuildCap);
    if (pcRebuildCount_ < kPcRebuildCap) {
        ++pcRebuildCount_;
        Logger::warning(QStringLiteral("CALL: ICE-restart ceiling reached — escalating to PC rebuild (attempt ") +
                        QString::number(pcRebuildCount_) + QLatin1Char('/') + cap + QLatin1Char(')'));
        attemptPcRebuild(postOutage_);
    } else if (state_.pc) {
        Logger::info(QStringLiteral("CALL: rebuild budget exhausted (") + QString::number(pcRebuildCount_) + QLatin1Char('/') +
                     cap + QStringLiteral(") — falling back to plain ICE restart (no mic churn)"));
        triggerIceRestartIfNeeded(true);
    } else {
        // Without a connection there is nothing to restart, so a rebuild is the only step left and
        // the count may pass the cap.
        ++pcRebuildCount_;
        Logger::warning(QStringLiteral("CALL: rebuild budget exhausted but no PC exists — rebuilding again (attempt ") +
                        QString::number(pcRebuildCount_) + QLatin1Char(')'));
        attemptPcRebuild(postOutage_);
    }
}

// Does not check the budget: the callers count the attempt before they come here. The flag shared
// with ICE restarts holds those off while the rebuild runs.
void CallRecoveryLadder::attemptPcRebuild(bool postOutage) {
    if (!state_.current || state_.current->state == CallState::ended) return;
    if (state_.current->direction == CallDirection::incoming) {
        Logger::info(QStringLiteral("CALL: receiver waiting for caller-driven PC rebuild"));
        return;
    }
    Logger::info(QStringLiteral("CALL: rebuilding peer connection (caller-side)"));
    iceRestartInFlight_ = true;
    core::start(rebuildAndOffer(state_.current->id, state_.current->peerId, postOutage), QStringLiteral("CALL: PC rebuild"));
}

QCoro::Task<> CallRecoveryLadder::rebuildAndOffer(QString callId, QString peerId, bool postOutage) {
    QPointer<QObject> self(&owner_);
    QPointer<CallSignalingService> signaling = signaling_;
    try {
        // The new connection's candidates wait for its offer: sent before it, the peer
        // would give them to the connection it is about to replace.
        link_.holdLocalCandidates();
        CallPeerConnection* pc = co_await rebuildLocalPeerConnection(true);
        if (!self || state_.disposed || state_.pc.get() != pc || !state_.isCurrentLive(callId)) co_return;
        const SessionDescription offer = co_await pc->createOffer();
        if (!self || state_.disposed || state_.pc.get() != pc || !state_.isCurrentLive(callId) || !signaling) co_return;
        state_.localOfferSdp = offer.sdp;
        Logger::info(QStringLiteral("CALL: sending rebuild offer (isRebuild=true)"));
        co_await signaling->sendToPeer(peerId, std::make_shared<CallOfferSignal>(callId, offer.sdp, true));
        if (!self || state_.disposed || state_.pc.get() != pc || !state_.isCurrentLive(callId)) co_return;
        // Released only after the offer's send has finished, and only if this connection is still
        // the current one.
        link_.releaseHeldCandidates(pc);
        // Cancelled first because arming skips a running timer; the peer thus gets the full period
        // from the moment the offer went out.
        iceRestartCeilingTimer_.cancel();
        armIceRestartCeiling(callId, postOutage);
    } catch (...) {
        if (!self || state_.disposed) co_return;
        Logger::warning(QStringLiteral("CALL: PC rebuild failed: ") + core::currentExceptionText() +
                        QStringLiteral(" — attempt consumed, 60s clock still owns teardown"));
        // These candidates belong to a connection whose offer failed. The attempt is not given
        // back to the budget, and the ceiling armed below leads to the next step.
        link_.dropHeldCandidates();
        iceRestartInFlight_ = false;
        if (state_.isCurrentLive(callId)) armIceRestartCeiling(callId, false);
    }
}

// Throws when another rebuild has overtaken it, so the caller's catch ends the attempt instead of
// going on with a null or foreign connection.
QCoro::Task<CallPeerConnection*> CallRecoveryLadder::rebuildLocalPeerConnection(bool isCaller) {
    // While the servers are fetched there is no connection to compare, so the generation number
    // shows whether a newer rebuild has begun. If this one took 4 and finds 5 after the wait, it
    // gives up before creating anything.
    ++state_.pcGeneration;
    const int generation = state_.pcGeneration;
    Logger::info(QStringLiteral("CALL: rebuild — bumped PC generation to ") + QString::number(generation));
    iceCheckingWatchdog_.cancel();
    if (state_.pc) {
        try {
            state_.pc->dispose();
        } catch (...) {
            Logger::debug(QStringLiteral("CALL: old PC dispose failed: ") + core::currentExceptionText());
        }
    }
    // From here until the new connection is created the pointer is null, which
    // triggerIceRestartIfNeeded and the ceiling both allow for.
    state_.pc.reset();
    link_.resetForNewConnection();
    QPointer<QObject> self(&owner_);
    const QJsonArray servers = co_await turn_->getIceServers();
    if (!self || state_.disposed || state_.pcGeneration != generation) throw std::runtime_error("superseded by another rebuild");
    state_.pc = peerConnections_();
    CallPeerConnection* pc = state_.pc.get();
    // Wired before initialize, so that nothing the connection reports while starting is lost.
    hooks_.wire(pc, isCaller);
    co_await pc->initialize(servers);
    if (!self || state_.disposed || state_.pc.get() != pc) throw std::runtime_error("superseded by another rebuild");
    co_return pc;
}

// The receiver's half of a rebuild: it replaces its own connection, applies the offer and only
// then creates the answer, which WebRTC needs a remote offer for. A failure is logged without a
// retry here, as the caller drives the next attempt.
QCoro::Task<> CallRecoveryLadder::answerRebuildOffer(QString callId, QString peerId, QString sdp) {
    QPointer<QObject> self(&owner_);
    try {
        state_.lastRemoteOfferSdp = sdp;
        CallPeerConnection* pc = co_await rebuildLocalPeerConnection(false);
        if (!self || state_.disposed || !state_.isCurrentLive(callId)) co_return;
        const SessionDescription remote{sdp, QStringLiteral("offer")};
        co_await pc->setRemoteDescription(remote);
        if (!self || state_.disposed || state_.pc.get() != pc) co_return;
        co_await link_.markRemoteDescApplied();
        if (!self || state_.disposed || state_.pc.get() != pc) co_return;
        const SessionDescription answer = co_await pc->createAnswer();
        if (!self || state_.disposed || state_.pc.get() != pc || !state_.isCurrentLive(callId)) co_return;
        link_.sendDetached(peerId, std::make_shared<CallAnswerSignal>(callId, answer.sdp), QStringLiteral("answer"));
        ++pcRebuildCount_;
    } catch (...) {
        if (self) Logger::warning(QStringLiteral("CALL: receiver PC rebuild failed: ") + core::currentExceptionText());
    }
}

// Acts only on the caller's side, and only once the call was answered. The receiver repeats its
// ping, so pings that arrive during a running restart are ignored instead of starting more.
void CallRecoveryLadder::onRestartNeeded(QString callId) {
    const auto& current = state_.current;
    if (!current || current->id != callId) return;
    if (current->direction == CallDirection::incoming) {
        Logger::debug(QStringLiteral("CALL: peer asked for restart but we are not the caller"));
        return;
    }
    if (current->state != CallState::connected && current->state != CallState::connecting) {
        Logger::debug(QStringLiteral("CALL: peer asked for restart before the call was answered — ignored"));
        return;
    }
    if (iceRestartInFlight_) {
        Logger::debug(QStringLiteral("CALL: peer requested restart but ours is in flight"));
        return;
    }
    if (current->state == CallState::connected && !current->isReconnecting) {
        // Raised here as well, since this side may not have noticed the loss that the peer
        // reports.
        hooks_.setCurrent(current->copyWith({.isReconnecting = true}));
    }
    Logger::info(QStringLiteral("CALL: peer requested ICE restart — driving it"));
    // The peer has already seen the trouble, so a grace still running here is cut short.
    triggerIceRestartIfNeeded(true);
}

void CallRecoveryLadder::armRecoveryHardTimeout(QString callId) {
    // A second request keeps the first deadline; onSignalingBack cancels the timer before it asks
    // for a new one.
    if (recoveryHardTimer_.isActive()) return;
    Logger::info(QStringLiteral("CALL: recovery clock started — 60s before teardown"));
    recoveryHardTimer_ = core::clock().singleShot(kRecoveryHardTimeoutMs, [this, callId] {
        iceRestartInFlight_ = false;
        if (!state_.isCurrentLive(callId) ||
            (state_.current->state == CallState::connected && !state_.current->isReconnecting)) {
            return;
        }
        Logger::warning(QStringLiteral("CALL: 60s hard recovery timeout reached — tearing call down"));
        // Copied so that the record does not depend on state_.current once teardown has run. The
        // status is handed over before teardown for the same reason.
        const Call call = *state_.current;
        records_.markServerStatus(callId, QStringLiteral("failed"),
                                  {{QStringLiteral("end_reason"), callEndReasonWireName(CallEndReason::iceFailed)},
                                   {QStringLiteral("ended_at"), call_row_time::isoUtc(call_row_time::now())}},
                                  call);
        hooks_.teardown(CallEndReason::iceFailed);
    });
}

// The rebuild budget starts afresh whenever signaling returns. The rest applies only if a restart
// was put off during the outage.
void CallRecoveryLadder::onSignalingBack() {
    if (!state_.current || state_.current->state == CallState::ended) return;
    if (pcRebuildCount_ > 0) {
        Logger::info(QStringLiteral("CALL: signaling back — resetting _pcRebuildCount=") + QString::number(pcRebuildCount_));
        pcRebuildCount_ = 0;
    }
    if (!restartDeferredUntilSignaling_) return;
    restartDeferredUntilSignaling_ = false;
    postOutage_ = true;
    // Only one new clock per recovery, so signaling that keeps dropping cannot hold a dead call
    // open. With the logged 60s, a loss at 0s and a return at 40s end the call at 100s, and
    // another return at 80s changes nothing. Recovery clears the mark through cancelBookkeeping.
    if (!recoveryClockRestarted_) {
        recoveryClockRestarted_ = true;
        recoveryHardTimer_.cancel();
        armRecoveryHardTimeout(state_.current->id);
        Logger::info(QStringLiteral("CALL: signaling back — recovery clock restarted (one-shot)"));
    }
    if (state_.current->direction == CallDirection::outgoing) {
        Logger::info(QStringLiteral("CALL: signaling back — going straight to PC rebuild (skip stale restart)"));
        // The rebuild started here counts as the first attempt of the new budget.
        pcRebuildCount_ = 1;
        attemptPcRebuild(true);
    } else {
        Logger::info(QStringLiteral("CALL: signaling back — receiver pinging restart-needed"));
        triggerIceRestartIfNeeded(true, true);
    }
}

// Ends a recovery: stops the timers and resets the counts and flags for the next one. A coroutine
// already running is not stopped, so a rebuild may still arm the ceiling afterwards; when that
// fires on a call that is connected and not reconnecting, it only clears the in-flight flag.
void CallRecoveryLadder::cancelBookkeeping() {
    if (iceGraceTimer_.isActive() || iceRestartCeilingTimer_.isActive() || restartNeededTimer_.isActive() ||
        iceRestartInFlight_) {
        Logger::info(QStringLiteral("CALL: ICE reconnect bookkeeping cleared"));
    }
    iceGraceTimer_.cancel();
    iceRestartCeilingTimer_.cancel();
    restartNeededTimer_.cancel();
    iceCheckingWatchdog_.cancel();
    recoveryHardTimer_.cancel();
    restartNeededRetries_ = 0;
    pcRebuildCount_ = 0;
    iceRestartInFlight_ = false;
    restartDeferredUntilSignaling_ = false;
    postOutage_ = false;
    recoveryClockRestarted_ = false;
}

}  // namespace velm::chat
