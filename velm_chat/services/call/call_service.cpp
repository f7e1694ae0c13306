#include "velm_chat/services/call/call_service.h"

#include "core/date_time.h"
#include "velm_chat/services/call/call_record_text.h"
#include "velm_chat/services/call/call_signaling_service.h"
#include "velm_chat/services/call/turn_credentials_service.h"
#include "velm_chat/services/media/microphone_busy.h"
#include "velm_chat/utils/logger.h"

#include <QDateTime>
#include <QUuid>

namespace velm::chat {

namespace {

QCoro::Task<QString> awaitPlacement(std::shared_ptr<core::Completer<QString>> placement) {
    co_return co_await placement->wait();
}

QString isoUtc(const QDateTime& t) { return t.toUTC().toString(Qt::ISODateWithMs); }
QDateTime now() { return QDateTime::fromMSecsSinceEpoch(core::clock().nowMs()); }

// The end time the side that ended the call wrote to its row; none while the row holds none.
std::optional<QDateTime> endWrittenToRow(const std::optional<QJsonObject>& row) {
    if (!row || !call_record_text::isTerminalCallStatus(row->value(QLatin1String("status")).toString())) return std::nullopt;
    const auto t = core::DateTime::tryParse(row->value(QLatin1String("ended_at")).toString());
    if (!t) return std::nullopt;
    return t->toQDateTime();
}

}  // namespace

CallService::CallService(CallSignalingService* signaling, CallBackend backend, std::shared_ptr<TurnCredentialsService> turn,
                         CallPeerConnectionFactory peerConnections, QObject* parent)
    : QObject(parent),
      signaling_(signaling),
      backend_(std::move(backend)),
      turn_(std::move(turn)),
      peerConnections_(std::move(peerConnections)),
      deviceInstanceId_(QUuid::createUuid().toString(QUuid::WithoutBraces)) {}

CallService::~CallService() {
    for (const auto& c : signalConnections_) QObject::disconnect(c);
    if (pc_) pc_->dispose();
}

QCoro::Task<> CallService::initialize() {
    if (initialized_ || disposed_) co_return;
    const auto user = backend_.currentUserId ? backend_.currentUserId() : std::nullopt;
    if (!user) throw std::logic_error("CallService.initialize requires an authenticated user");
    QPointer<CallService> self(this);
    userId_ = user;
    co_await signaling_->connect(*user);
    if (!self || disposed_) co_return;
    signalConnections_.append(QObject::connect(signaling_, &CallSignalingService::signalReceived, this,
                                               [this](CallSignalPtr s) { core::start(handleSignal(s), "CALL: signal"); }));
    signalConnections_.append(
        QObject::connect(signaling_, &CallSignalingService::onConnected, this, [this](bool) { onSignalingConnected(); }));
    core::start(prefetchMyProfile(*user), QStringLiteral("CALL: own profile"));
    initialized_ = true;
    Logger::info(QStringLiteral("CALL: service initialized for user=") + *user);
    core::start(backfillTerminalCalls(), QStringLiteral("CALL: backfill"));
}

QCoro::Task<> CallService::prefetchMyProfile(QString userId) { co_await myProfileForInvite(userId); }

void CallService::invalidateMyProfileCache() {
    myProfile_.reset();
    myProfileFetchedAtMs_ = 0;
}

QCoro::Task<CallService::ProfileLite> CallService::myProfileForInvite(QString userId) {
    if (myProfile_ && core::clock().monotonicMs() - myProfileFetchedAtMs_ < kMyProfileFreshMs) {
        ProfileLite cached = *myProfile_;  // co_return of the member itself would move it out
        co_return cached;
    }
    ProfileLite profile;
    if (backend_.fetchProfile) {
        QPointer<CallService> self(this);
        auto fetch = backend_.fetchProfile;
        try {
            const std::optional<QJsonObject> row = co_await fetch(userId);
            if (row) {
                profile.displayName = row->value(QLatin1String("display_name")).toString();
                const QJsonValue avatar = row->value(QLatin1String("avatar_url"));
                if (avatar.isString() && !avatar.toString().isEmpty()) profile.avatarUrl = avatar.toString();
            }
        } catch (...) {
            Logger::debug(QStringLiteral("CALL: own profile read failed: ") + core::currentExceptionText());
        }
        if (!self || disposed_ || userId_ != userId) co_return profile;
    }
    if (!profile.displayName.isEmpty()) {
        myProfile_ = profile;
        myProfileFetchedAtMs_ = core::clock().monotonicMs();
    }
    co_return profile;
}

QCoro::Task<> CallService::backfillTerminalCalls() {
    if (!backend_.backfillRecords || !userId_) co_return;
    QPointer<CallService> self(this);
    const QString me = *userId_;
    auto backfill = backend_.backfillRecords;
    const QStringList seen = co_await backfill();
    if (!self || disposed_ || userId_ != me) co_return;
    for (const QString& id : seen) dismissRing(id);
}

QCoro::Task<> CallService::dispose() {
    if (disposed_) co_return;
    if (current_ && current_->state != CallState::ended) hangupInternal(CallEndReason::unknown, false, true);
    disposed_ = true;
    userId_.reset();
    for (const auto& c : signalConnections_) QObject::disconnect(c);
    signalConnections_.clear();
    ringingTimer_ = {};
    cancelIceReconnectBookkeeping();
    if (pc_) pc_->dispose();
    pc_.reset();
    current_.reset();
    Q_EMIT callChanged(std::nullopt);
    if (signaling_) co_await signaling_->disconnect();
}

void CallService::addBounded(QList<QString>& ids, const QString& id) {
    if (ids.contains(id)) return;
    ids.append(id);
    while (ids.size() > kBoundedIds) ids.removeFirst();
}

void CallService::setCurrent(std::optional<Call> call) {
    if (call && call->state != CallState::ended && tornDownCallIds_.contains(call->id)) {
        Logger::warning(QStringLiteral("CALL: refusing to resurrect torn-down call ") + call->id + QStringLiteral(" → ") +
                        debugText(call->state));
        return;
    }
    if (call && current_ && current_->state == CallState::connected && current_->id == call->id &&
        (call->state == CallState::ringing || call->state == CallState::connecting)) {
        Logger::warning(QStringLiteral("CALL: refusing to downgrade connected call ") + call->id);
        return;
    }
    const bool wasReconnecting = current_ && current_->isReconnecting;
    const bool reconnecting = call && call->isReconnecting;
    if (!wasReconnecting && reconnecting) {
        armRecoveryHardTimeout(call->id);
    } else if (wasReconnecting && !reconnecting && recoveryHardTimer_.isActive()) {
        recoveryHardTimer_.cancel();
        Logger::info(QStringLiteral("CALL: recovery clock cleared — back to Connected"));
    }
    const bool poll = call && (call->state == CallState::ringing || call->state == CallState::connecting ||
                               (call->state == CallState::connected && call->isReconnecting));
    if (signaling_) {
        if (poll) {
            signaling_->startPolling();
        } else {
            signaling_->stopPolling();
        }
    }
    current_ = std::move(call);
    Logger::debug(QStringLiteral("CALL_BROADCAST: emit state=") +
                  (current_ ? debugText(current_->state) : QStringLiteral("null")) + QStringLiteral(" reconnecting=") +
                  (current_ && current_->isReconnecting ? "true" : "false") + QStringLiteral(" call=") +
                  (current_ ? current_->id : QStringLiteral("null")));
    Q_EMIT callChanged(current_);
}

QCoro::Task<Call> CallService::startCall(QString conversationId, QString calleeId, QString calleeName,
                                         std::function<void()> onLocalReady, std::optional<QString> calleeAvatarUrl) {
    co_await initialize();
    if (placingCall_) throw CallException(CallEndReason::busy, QStringLiteral("Call already being placed."));
    if (current_) throw CallException(CallEndReason::busy, QStringLiteral("Another call is already active."));
    placingCall_ = true;
    QPointer<CallService> self(this);
    try {
        Call call = co_await startCallInternal(conversationId, calleeId, calleeName, std::move(onLocalReady),
                                               calleeAvatarUrl);
        if (self) placingCall_ = false;
        co_return call;
    } catch (...) {
        if (self) placingCall_ = false;
        throw;
    }
}

QCoro::Task<Call> CallService::startCallInternal(QString conversationId, QString calleeId, QString calleeName,
                                                 std::function<void()> onLocalReady,
                                                 std::optional<QString> calleeAvatarUrl) {
    if (!userId_) throw CallException(CallEndReason::unknown, QStringLiteral("Not authenticated."));
    const QString me = *userId_;
    QPointer<CallService> self(this);
    signaling_->prewarmSender(calleeId);
    voiceRecordingActiveNotifier().setCall(true);
    QString callId;
    QString offerSdp;
    bool timedOut = false;
    try {
        const QJsonArray servers = co_await turn_->getIceServers();
        if (!self || disposed_) throw CallException(CallEndReason::unknown, QStringLiteral("Could not start call. Please try again."));
        pc_ = peerConnections_();
        remoteDescApplied_ = false;
        earlyLocalCandidates_.clear();
        collectingEarlyCandidates_ = true;
        CallPeerConnection* pc = pc_.get();
        wirePeerConnection(pc, true);
        co_await pc->initialize(servers);
        if (!self || disposed_ || pc_.get() != pc) throw std::runtime_error("call setup abandoned");
        const SessionDescription offer = co_await pc->createOffer();
        if (!self || disposed_ || pc_.get() != pc) throw std::runtime_error("call setup abandoned");
        offerSdp = offer.sdp;
        localOfferSdp_ = offer.sdp;
        try {
            if (onLocalReady) onLocalReady();
        } catch (...) {
            Logger::warning(QStringLiteral("CALL: onLocalReady listener threw: ") + core::currentExceptionText());
        }
        // The placement runs on past its time-out: a call id that comes too late is marked
        // missed, so the callee's device never rings for a call nobody waits on.
        auto placement = std::make_shared<core::Completer<QString>>();
        core::start(placeCallAndMarkLate(conversationId, calleeId, offerSdp, placement), QStringLiteral("CALL: place_call"));
        try {
            callId = co_await core::withTimeout(awaitPlacement(placement), kPlaceCallTimeoutMs);
        } catch (const core::TimeoutError&) {
            timedOut = true;
            placement->fail(std::make_exception_ptr(core::TimeoutError(kPlaceCallTimeoutMs)));
            throw;
        }
        if (!self || disposed_ || userId_ != me) throw std::runtime_error("account changed while placing the call");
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
    Call call;
    call.id = callId;
    call.conversationId = conversationId;
    call.peerId = calleeId;
    call.peerName = calleeName;
    call.peerAvatarUrl = calleeAvatarUrl;
    call.direction = CallDirection::outgoing;
    call.state = CallState::ringing;
    call.startedAt = now();
    setCurrent(call);
    core::start(dispatchOutgoingSignals(call, offerSdp), QStringLiteral("CALL: outgoing dispatch"));
    ringingTimer_ = core::clock().singleShot(kRingingLimitMs, [this, callId] {
        if (!current_ || current_->id != callId) return;
        Logger::info(QStringLiteral("CALL: ringing timeout, cancelling"));
        const Call ended = *current_;
        hangupInternal(CallEndReason::timeout, true, false);
        markServerStatus(callId, QStringLiteral("missed"),
                         {{QStringLiteral("end_reason"), callEndReasonWireName(CallEndReason::timeout)},
                          {QStringLiteral("ended_at"), isoUtc(now())}},
                         ended);
    });
    co_return call;
}

QCoro::Task<> CallService::placeCallAndMarkLate(QString conversationId, QString calleeId, QString offerSdp,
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
    Logger::warning(QStringLiteral("CALL: place_call answered after its time-out — marking ") + callId + QStringLiteral(" missed"));
    try {
        const QJsonObject missed{{QStringLiteral("status"), QStringLiteral("missed")},
                                 {QStringLiteral("end_reason"), callEndReasonWireName(CallEndReason::timeout)},
                                 {QStringLiteral("ended_at"), isoUtc(now())}};
        co_await backend.updateCall(callId, missed);
    } catch (...) {
        Logger::debug(QStringLiteral("CALL: late call row not marked: ") + core::currentExceptionText());
    }
}

QCoro::Task<> CallService::dispatchOutgoingSignals(Call call, QString offerSdp) {
    QPointer<CallService> self(this);
    try {
        const QString me = *userId_;
        const ProfileLite profile = co_await myProfileForInvite(me);
        if (!self || disposed_ || userId_ != me || !current_ || current_->id != call.id) co_return;
        co_await signaling_->sendToPeer(call.peerId,
                                        std::make_shared<CallInviteSignal>(call.id, me, call.peerId, profile.displayName,
                                                                           profile.avatarUrl, call.conversationId,
                                                                           core::clock().nowMs()));
        if (!self || !current_ || current_->id != call.id) co_return;
        co_await signaling_->sendToPeer(call.peerId, std::make_shared<CallOfferSignal>(call.id, offerSdp, false));
        if (!self || !current_ || current_->id != call.id) co_return;
    } catch (...) {
        if (self) Logger::warning(QStringLiteral("CALL: outgoing signal dispatch failed: ") + core::currentExceptionText());
        co_return;
    }
    collectingEarlyCandidates_ = false;
    sentLocalCandidates_.clear();
    const QList<IceCandidate> early = std::exchange(earlyLocalCandidates_, {});
    for (const auto& c : early) {
        sentLocalCandidates_.append(c);
        sendToPeerDetached(call.peerId, std::make_shared<CallIceSignal>(call.id, c.candidate, c.sdpMid, c.sdpMLineIndex),
                           QStringLiteral("ICE"));
    }
    Logger::info(QStringLiteral("CALL: flushed ") + QString::number(early.size()) +
                 QStringLiteral(" early ICE candidates AFTER invite+offer"));
}

void CallService::rollbackOutgoingCallSetup() {
    if (!current_) voiceRecordingActiveNotifier().setCall(false);
    if (pc_) pc_->dispose();
    pc_.reset();
    localOfferSdp_.reset();
    earlyLocalCandidates_.clear();
    collectingEarlyCandidates_ = false;
}

void CallService::sendToPeerDetached(QString peerId, CallSignalPtr signal, QString what) {
    if (!signaling_) return;
    auto send = [](QPointer<CallSignalingService> signaling, QString peer, CallSignalPtr s, QString label) -> QCoro::Task<> {
        try {
            if (signaling) co_await signaling->sendToPeer(peer, s);
        } catch (...) {
            Logger::debug(QStringLiteral("CALL: ") + label + QStringLiteral(" send failed: ") + core::currentExceptionText());
        }
    };
    core::start(send(signaling_, std::move(peerId), std::move(signal), std::move(what)), QStringLiteral("CALL: send"));
}

QCoro::Task<> CallService::handleSignal(CallSignalPtr signal) {
    QPointer<CallService> self(this);
    auto guard = co_await mutex_.lock();
    if (!self || disposed_) co_return;
    try {
        co_await handleSignalLocked(signal);
    } catch (...) {
        if (self) Logger::warning(QStringLiteral("CALL: signal handler error: ") + core::currentExceptionText());
    }
}

QCoro::Task<> CallService::handleSignalLocked(CallSignalPtr signal) {
    const QString& type = signal->signalType();
    const QString callId = signal->callId();
    const bool forCurrent = current_ && current_->id == callId;
    if (type == QLatin1String(CallInviteSignal::kType)) {
        co_await handleLiveInvite(std::static_pointer_cast<const CallInviteSignal>(signal));
    } else if (type == QLatin1String(CallRingingSignal::kType)) {
        co_await onRinging(callId);
    } else if (type == QLatin1String(CallOfferSignal::kType)) {
        co_await onOffer(std::static_pointer_cast<const CallOfferSignal>(signal));
    } else if (type == QLatin1String(CallAnswerSignal::kType)) {
        co_await onAnswer(std::static_pointer_cast<const CallAnswerSignal>(signal));
    } else if (type == QLatin1String(CallIceSignal::kType)) {
        co_await onIce(std::static_pointer_cast<const CallIceSignal>(signal));
    } else if (type == QLatin1String(CallRejectSignal::kType) || type == QLatin1String(CallBusySignal::kType)) {
        if (forCurrent && !current_->answeredAt && !current_->connectedAt) {
            const bool busy = type == QLatin1String(CallBusySignal::kType);
            const bool live = current_->state != CallState::ended;
            teardown(busy ? CallEndReason::busy : CallEndReason::declined);
            // A busy reply leaves the row to the backend; its record comes with the backfill.
            if (live && !busy) recordPeerEnd(QStringLiteral("declined"));
        } else {
            Logger::warning(QStringLiteral("CALL: ignoring ") + type + QStringLiteral(" for ") + callId);
        }
    } else if (type == QLatin1String(CallHangupSignal::kType)) {
        if (forCurrent && current_->state != CallState::ended) {
            const bool connected = current_->connectedAt.has_value();
            teardown(CallEndReason::remoteHangup);
            recordPeerEnd(connected ? QStringLiteral("ended") : QStringLiteral("cancelled"));
        }
    } else if (type == QLatin1String(CallCancelSignal::kType)) {
        dismissRing(callId);
        if (forCurrent && current_->state != CallState::ended) {
            // The caller's ringing limit cancels as "timeout" and writes the row missed.
            const auto& reason = std::static_pointer_cast<const CallCancelSignal>(signal)->reason;
            teardown(CallEndReason::cancelled);
            recordPeerEnd(reason == callEndReasonWireName(CallEndReason::timeout) ? QStringLiteral("missed")
                                                                                  : QStringLiteral("cancelled"));
        }
    } else if (type == QLatin1String(CallHandledElsewhereSignal::kType)) {
        onHandledElsewhere(*std::static_pointer_cast<const CallHandledElsewhereSignal>(signal));
    } else if (type == QLatin1String(CallRestartNeededSignal::kType)) {
        onRestartNeeded(callId);
    }
}

QCoro::Task<bool> CallService::inviteMatchesItsRow(std::shared_ptr<const CallInviteSignal> invite) {
    std::optional<QJsonObject> row;
    try {
        row = co_await backend_.readCall(invite->callId());
    } catch (...) {
        Logger::warning(QStringLiteral("CALL: invite row read failed — dropping: ") + core::currentExceptionText());
        co_return false;
    }
    if (!row) co_return false;
    const QDateTime expires = QDateTime::fromString(row->value(QStringLiteral("expires_at")).toString(), Qt::ISODateWithMs);
    co_return row->value(QStringLiteral("caller_id")).toString() == invite->callerId &&
        row->value(QStringLiteral("callee_id")).toString() == invite->calleeId &&
        row->value(QStringLiteral("conversation_id")).toString() == invite->conversationId &&
        row->value(QStringLiteral("status")).toString() == QLatin1String("ringing") && expires.isValid() &&
        expires.toMSecsSinceEpoch() > core::clock().nowMs();
}

QCoro::Task<> CallService::handleLiveInvite(std::shared_ptr<const CallInviteSignal> invite) {
    if (current_ && current_->id == invite->callId()) co_return;
    if (!userId_ || invite->calleeId != *userId_) {
        Logger::debug(QStringLiteral("CALL: invite for different user, ignoring"));
        co_return;
    }
    QPointer<CallService> self(this);
    const QString me = *userId_;
    // An invite is only a claim: it rings when the server's row of the call says the same.
    const bool matches = co_await inviteMatchesItsRow(invite);
    if (!self || disposed_ || userId_ != me) co_return;
    if (!matches) {
        Logger::warning(QStringLiteral("CALL: invite ") + invite->callId() +
                        QStringLiteral(" does not match a live call of ours — dropping (no ring)"));
        co_return;
    }
    if (current_ && current_->id == invite->callId()) co_return;
    if (current_) {
        sendToPeerDetached(invite->callerId, std::make_shared<CallBusySignal>(invite->callId(), QStringLiteral("busy")),
                           QStringLiteral("busy"));
        Logger::info(QStringLiteral("CALL: replied busy to invite ") + invite->callId());
        co_return;
    }
    setupIncomingCall(*invite);
}

void CallService::setupIncomingCall(const CallInviteSignal& invite, bool showNativeUi) {
    if (current_ && current_->id == invite.callId()) return;
    if (dismissedRings_.contains(invite.callId())) {
        Logger::info(QStringLiteral("CALL: invite ") + invite.callId() + QStringLiteral(" already cancelled — dropping (no ring)"));
        return;
    }
    if (backend_.isCallsBlocked && backend_.isCallsBlocked(invite.callerId)) {
        Logger::info(QStringLiteral("CALL: invite from a caller blocked for calls ") + invite.callId() +
                     QStringLiteral(" — dropping (no ring, no ACK)"));
        return;
    }
    Call call;
    call.id = invite.callId();
    call.conversationId = invite.conversationId;
    call.peerId = invite.callerId;
    call.peerName = invite.callerDisplayName;
    call.peerAvatarUrl = invite.callerAvatarUrl;
    call.direction = CallDirection::incoming;
    call.state = CallState::ringing;
    call.startedAt = now();
    setCurrent(call);
    pendingRemoteCandidates_ = earlyRemoteCandidates_.take(call.id);
    earlyRemoteOrder_.removeAll(call.id);
    sendToPeerDetached(call.peerId, std::make_shared<CallRingingSignal>(call.id), QStringLiteral("ringing"));
    Q_EMIT incomingCallSetUp(call, showNativeUi);
}

QCoro::Task<> CallService::onRinging(QString callId) {
    if (!current_ || current_->id != callId || current_->direction != CallDirection::outgoing ||
        current_->state == CallState::ended) {
        co_return;
    }
    if (!current_->peerRinging) {
        Logger::info(QStringLiteral("CALL: peer is ringing for ") + callId);
        setCurrent(current_->copyWith({.peerRinging = true}));
    }
    // A callee that started late receives what it missed.
    if (localOfferSdp_ && !localOfferSdp_->isEmpty()) {
        sendToPeerDetached(current_->peerId, std::make_shared<CallOfferSignal>(callId, *localOfferSdp_, false),
                           QStringLiteral("offer re-send"));
    }
    for (const auto& c : QList<IceCandidate>(sentLocalCandidates_)) {
        sendToPeerDetached(current_->peerId, std::make_shared<CallIceSignal>(callId, c.candidate, c.sdpMid, c.sdpMLineIndex),
                           QStringLiteral("ICE re-send"));
    }
}

QCoro::Task<> CallService::onOffer(std::shared_ptr<const CallOfferSignal> offer) {
    if (!current_ || current_->id != offer->callId() || current_->direction != CallDirection::incoming) co_return;
    if (lastRemoteOfferSdp_ == offer->sdp) {
        Logger::debug(QStringLiteral("CALL: dropping duplicate offer (identical SDP, isRebuild=") +
                      (offer->isRebuild ? "true" : "false") + QLatin1Char(')'));
        co_return;
    }
    if (offer->isRebuild) {
        co_await answerRebuildOffer(current_->id, current_->peerId, offer->sdp);
        co_return;
    }
    if (!answering_ && pc_) {
        const auto state = pc_->signalingState();
        if (state && *state != QLatin1String("stable") && *state != QLatin1String("have-remote-offer")) {
            Logger::debug(QStringLiteral("CALL: dropping renegotiation offer (signalingState=") + *state + QLatin1Char(')'));
            co_return;
        }
        QPointer<CallService> self(this);
        CallPeerConnection* pc = pc_.get();
        const QString callId = current_->id;
        const QString peer = current_->peerId;
        const SessionDescription remote{offer->sdp, QStringLiteral("offer")};
        co_await pc->setRemoteDescription(remote);
        if (!self || pc_.get() != pc) co_return;
        co_await markRemoteDescApplied();
        if (!self || pc_.get() != pc) co_return;
        lastRemoteOfferSdp_ = offer->sdp;
        const SessionDescription answer = co_await pc->createAnswer();
        if (!self || pc_.get() != pc) co_return;
        sendToPeerDetached(peer, std::make_shared<CallAnswerSignal>(callId, answer.sdp), QStringLiteral("answer"));
        co_return;
    }
    pendingRemoteOffer_ = SessionDescription{offer->sdp, QStringLiteral("offer")};
    Logger::info(QStringLiteral("CALL: stashed remote offer for ") + offer->callId());
}

QCoro::Task<> CallService::onAnswer(std::shared_ptr<const CallAnswerSignal> answer) {
    if (!current_ || current_->id != answer->callId() || current_->direction != CallDirection::outgoing || !pc_) co_return;
    const auto state = pc_->signalingState();
    if (state && *state != QLatin1String("have-local-offer")) {
        Logger::debug(QStringLiteral("CALL: dropping duplicate answer (signalingState=") + *state + QLatin1Char(')'));
        co_return;
    }
    QPointer<CallService> self(this);
    CallPeerConnection* pc = pc_.get();
    const SessionDescription remote{answer->sdp, QStringLiteral("answer")};
    co_await pc->setRemoteDescription(remote);
    if (!self || pc_.get() != pc) co_return;
    co_await markRemoteDescApplied();
    if (!self || !current_ || current_->id != answer->callId()) co_return;
    if (iceRestartInFlight_) {
        Logger::info(QStringLiteral("CALL: applied ICE-restart answer (mid-call)"));
        co_return;
    }
    if (current_->state == CallState::connected || current_->state == CallState::ended) {
        Logger::debug(QStringLiteral("CALL: ignoring late answer — call is already ") + debugText(current_->state));
        co_return;
    }
    ringingTimer_ = {};
    const QDateTime answeredAt = now();
    setCurrent(current_->copyWith({.state = CallState::connecting, .answeredAt = answeredAt}));
    markServerStatus(current_->id, QStringLiteral("connecting"), {{QStringLiteral("answered_at"), isoUtc(answeredAt)}},
                     current_);
}

QCoro::Task<> CallService::onIce(std::shared_ptr<const CallIceSignal> ice) {
    const IceCandidate candidate{ice->candidate, ice->sdpMid, ice->sdpMLineIndex};
    if (current_ && current_->id == ice->callId()) {
        ++diagRemoteReceived_;
        if (!pc_ || !remoteDescApplied_) {
            pendingRemoteCandidates_.append(candidate);
            ++diagRemoteBuffered_;
            Logger::debug(QStringLiteral("DIAG_ICE: buffered (") +
                          (pc_ ? QStringLiteral("remote desc not applied") : QStringLiteral("no PC yet")) + QLatin1Char(')'));
            co_return;
        }
        ++diagRemoteApplied_;
        co_await pc_->addRemoteCandidate(candidate);
        co_return;
    }
    Logger::debug(QStringLiteral("DIAG_ICE: stashed early remote cand for unknown callId=") + ice->callId());
    // Candidates of a call that does not exist yet wait for it, within bounds: a stranger's
    // flood of call ids must not grow memory.
    if (tornDownCallIds_.contains(ice->callId())) co_return;
    auto& list = earlyRemoteCandidates_[ice->callId()];
    if (!earlyRemoteOrder_.contains(ice->callId())) earlyRemoteOrder_.append(ice->callId());
    if (list.size() < kEarlyCandidatesPerCall) list.append(candidate);
    while (earlyRemoteOrder_.size() > kEarlyCandidateCalls) earlyRemoteCandidates_.remove(earlyRemoteOrder_.takeFirst());
}

QCoro::Task<> CallService::markRemoteDescApplied() {
    remoteDescApplied_ = true;
    const QList<IceCandidate> buffered = std::exchange(pendingRemoteCandidates_, {});
    if (buffered.isEmpty()) co_return;
    Logger::info(QStringLiteral("DIAG_ICE: draining ") + QString::number(buffered.size()));
    const int generation = pcGeneration_;
    QPointer<CallService> self(this);
    for (const auto& c : buffered) {
        if (!self || !pc_ || pcGeneration_ != generation) {
            if (self) Logger::debug(QStringLiteral("DIAG_ICE: aborting drain — PC generation changed"));
            co_return;
        }
        ++diagRemoteApplied_;
        co_await pc_->addRemoteCandidate(c);
    }
}

void CallService::onHandledElsewhere(const CallHandledElsewhereSignal& handled) {
    if (handled.byDeviceId == deviceInstanceId_) return;
    if (!current_) {
        Logger::info(QStringLiteral("CALL: ") + handled.callId() +
                     QStringLiteral(" handled on another device before this one adopted it — dropping the invite"));
        dismissRing(handled.callId());
        return;
    }
    if (current_->id != handled.callId() || current_->direction != CallDirection::incoming) return;
    if (current_->state != CallState::ringing) {
        Logger::info(QStringLiteral("CALL: ") + handled.callId() + QStringLiteral(" handled elsewhere — leaving it alone"));
        return;
    }
    Logger::info(QStringLiteral("CALL: ") + handled.callId() +
                 QStringLiteral(" handled on another device of this account — stopping the ring here"));
    teardown(CallEndReason::declined, true);
}

QCoro::Task<> CallService::answer() {
    co_await initialize();
    if (!current_ || current_->direction != CallDirection::incoming || current_->state != CallState::ringing) {
        throw CallException(CallEndReason::unknown, QStringLiteral("No incoming call to answer."));
    }
    QPointer<CallService> self(this);
    const QString callId = current_->id;
    const QString peer = current_->peerId;
    const QDateTime answeredAt = now();
    setCurrent(current_->copyWith({.state = CallState::connecting, .answeredAt = answeredAt}));
    voiceRecordingActiveNotifier().setCall(true);
    if (signaling_) {
        core::start(signaling_->sendToOwnAccount(
                        std::make_shared<CallHandledElsewhereSignal>(callId, deviceInstanceId_, QStringLiteral("answered"))),
                    QStringLiteral("CALL: handled"));
    }
    answering_ = true;
    try {
        const QJsonArray servers = co_await turn_->getIceServers();
        if (!self) co_return;
        if (!answerStillValid(callId)) {
            Logger::info(QStringLiteral("CALL: answer(") + callId + QStringLiteral(") call ended during audio session setup"));
            answering_ = false;
            co_return;
        }
        pc_ = peerConnections_();
        remoteDescApplied_ = false;
        CallPeerConnection* pc = pc_.get();
        wirePeerConnection(pc, false);
        co_await pc->initialize(servers);
        if (!self) co_return;
        if (!answerStillValid(callId) || pc_.get() != pc) {
            Logger::info(QStringLiteral("CALL: answer(") + callId + QStringLiteral(") call ended after getUserMedia"));
            if (pc_.get() == pc) pc_.reset();
            answering_ = false;
            co_return;
        }
        if (!pendingRemoteOffer_) Logger::info(QStringLiteral("CALL: answer() waiting for SDP offer (cold-start path)"));
        const qint64 giveUpAt = core::clock().monotonicMs() + kOfferWaitMs;
        while (!pendingRemoteOffer_ && answerStillValid(callId) && core::clock().monotonicMs() < giveUpAt) {
            co_await core::sleep(kOfferPollMs);
            if (!self) co_return;
        }
        if (!answerStillValid(callId)) {
            Logger::info(QStringLiteral("CALL: answer(") + callId + QStringLiteral(") call ended while waiting for the SDP offer"));
            answering_ = false;
            co_return;
        }
        if (!pendingRemoteOffer_) {
            Logger::warning(QStringLiteral("CALL: answer() gave up waiting for SDP offer"));
            answering_ = false;
            hangupInternal(CallEndReason::iceFailed, false, false);
            throw CallException(CallEndReason::iceFailed, QStringLiteral("No SDP offer present at answer time."));
        }
        const SessionDescription offer = *std::exchange(pendingRemoteOffer_, std::nullopt);
        co_await pc->setRemoteDescription(offer);
        if (!self) co_return;
        lastRemoteOfferSdp_ = offer.sdp;
        co_await markRemoteDescApplied();
        if (!self) co_return;
        const SessionDescription answerSdp = co_await pc->createAnswer();
        if (!self) co_return;
        if (!answerStillValid(callId)) {
            Logger::info(QStringLiteral("CALL: answer(") + callId + QStringLiteral(") call ended before sending the answer"));
            answering_ = false;
            co_return;
        }
        sendToPeerDetached(peer, std::make_shared<CallAnswerSignal>(callId, answerSdp.sdp), QStringLiteral("answer"));
        markServerStatus(callId, QStringLiteral("connecting"), {{QStringLiteral("answered_at"), isoUtc(answeredAt)}},
                         current_);
        answering_ = false;
    } catch (const CallException&) {
        if (self) answering_ = false;
        throw;
    } catch (...) {
        if (!self) throw;
        answering_ = false;
        Logger::warning(QStringLiteral("CALL: answer failed: ") + core::currentExceptionText());
        if (current_ && current_->id == callId) hangupInternal(CallEndReason::unknown, false, true);
        throw CallException(CallEndReason::unknown, QStringLiteral("Could not answer the call."));
    }
}

bool CallService::answerStillValid(const QString& callId) const {
    return current_ && current_->id == callId && current_->state != CallState::ended;
}

void CallService::wirePeerConnection(CallPeerConnection* pc, bool isCaller) {
    diagResetCounters();
    lastInboundAudioBytes_ = 0;
    lastOutboundAudioBytes_ = 0;
    QObject::connect(pc, &CallPeerConnection::localCandidate, this,
                     [this, pc, isCaller](const IceCandidate& c) { onLocalCandidate(pc, isCaller, c); });
    QObject::connect(pc, &CallPeerConnection::connectionStateChanged, this, [this, pc](PeerConnectionState s) {
        if (pc_.get() == pc) onConnectionState(s);
    });
    QObject::connect(pc, &CallPeerConnection::iceConnectionStateChanged, this, [this, pc](IceConnectionState s) {
        if (pc_.get() == pc) onIceState(s);
    });
    QObject::connect(pc, &CallPeerConnection::audioBytesSampled, this, [this, pc](qint64 in, qint64 out) {
        if (pc_.get() == pc) onAudioBytes(in, out);
    });
}

void CallService::onLocalCandidate(CallPeerConnection* pc, bool isCaller, const IceCandidate& c) {
    if (pc_.get() != pc) return;
    // Held until the offer they belong to is out: before it the peer has no use for them.
    if (collectingEarlyCandidates_) {
        earlyLocalCandidates_.append(c);
        return;
    }
    if (!current_) return;
    ++diagLocalSent_;
    if (isCaller) sentLocalCandidates_.append(c);
    Logger::debug(QStringLiteral("DIAG_ICE: sending local cand #") + QString::number(diagLocalSent_));
    sendToPeerDetached(current_->peerId, std::make_shared<CallIceSignal>(current_->id, c.candidate, c.sdpMid, c.sdpMLineIndex),
                       QStringLiteral("forward ICE"));
}

void CallService::diagResetCounters() {
    diagLocalSent_ = diagRemoteReceived_ = diagRemoteBuffered_ = diagRemoteApplied_ = 0;
}

QString CallService::diagSummary() const {
    return QStringLiteral("DIAG_ICE: local sent=%1 remote received=%2 buffered=%3 applied=%4 still buffered=%5")
        .arg(diagLocalSent_)
        .arg(diagRemoteReceived_)
        .arg(diagRemoteBuffered_)
        .arg(diagRemoteApplied_)
        .arg(pendingRemoteCandidates_.size());
}

bool CallService::isCurrentLive(const QString& callId) const {
    return current_ && current_->id == callId && current_->state != CallState::ended;
}

void CallService::onIceState(IceConnectionState state) {
    if (!current_ || current_->state == CallState::ended) return;
    switch (state) {
    case IceConnectionState::checking:
        iceCheckingStartedAtMs_ = core::clock().monotonicMs();
        if (current_->direction == CallDirection::outgoing && !iceCheckingWatchdog_.isActive() && !iceRestartInFlight_) {
            Logger::info(QStringLiteral("CALL: ICE checking — arming 10s watchdog"));
            const QString callId = current_->id;
            iceCheckingWatchdog_ =
                core::clock().singleShot(kIceCheckingWatchdogMs, [this, callId] { onIceCheckingWatchdog(callId); });
        }
        break;
    case IceConnectionState::connected:
    case IceConnectionState::completed:
        iceCheckingWatchdog_.cancel();
        if (current_->state == CallState::connected && current_->isReconnecting) {
            Logger::info(QStringLiteral("CALL: ICE reconnected — clearing reconnecting"));
            cancelIceReconnectBookkeeping();
            setCurrent(current_->copyWith({.isReconnecting = false}));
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

void CallService::onIceCheckingWatchdog(QString callId) {
    if (!isCurrentLive(callId) || current_->state == CallState::connected || iceRestartInFlight_) return;
    Logger::warning(QStringLiteral("CALL: ICE checking watchdog expired — driving ICE restart now (beats WebRTC's 15s default)"));
    Logger::info(diagSummary());
    triggerIceRestartIfNeeded(true);
}

void CallService::onConnectionState(PeerConnectionState state) {
    if (!current_ || current_->state == CallState::ended) return;
    switch (state) {
    case PeerConnectionState::disconnected:
        if (!current_->isReconnecting) setCurrent(current_->copyWith({.isReconnecting = true}));
        scheduleIceReconnect();
        break;
    case PeerConnectionState::failed: {
        const qint64 nowMs = core::clock().monotonicMs();
        if (iceCheckingStartedAtMs_ && nowMs - *iceCheckingStartedAtMs_ < kEarlyFailedIgnoreMs) {
            Logger::info(QStringLiteral("CALL: ignoring early Failed (") + QString::number(nowMs - *iceCheckingStartedAtMs_) +
                         QStringLiteral("ms after checking)"));
            return;
        }
        if (!current_->isReconnecting) setCurrent(current_->copyWith({.isReconnecting = true}));
        if (iceRestartInFlight_ && pcRebuildCount_ < kPcRebuildCap) {
            ++pcRebuildCount_;
            Logger::warning(QStringLiteral("CALL: Failed during restart — escalating to PC rebuild immediately (attempt ") +
                            QString::number(pcRebuildCount_) + QLatin1Char('/') + QString::number(kPcRebuildCap) +
                            QLatin1Char(')'));
            iceRestartCeilingTimer_.cancel();
            attemptPcRebuild(postOutage_);
        } else {
            triggerIceRestartIfNeeded(true);
        }
        break;
    }
    case PeerConnectionState::connected: {
        ringingTimer_ = {};
        cancelIceReconnectBookkeeping();
        if (current_->state == CallState::connected && !current_->isReconnecting) return;
        const bool first = current_->state != CallState::connected;
        const QDateTime connectedAt = now();
        if (first) {
            setCurrent(current_->copyWith({.state = CallState::connected, .connectedAt = connectedAt, .isReconnecting = false}));
            markServerStatus(current_->id, QStringLiteral("connected"), {{QStringLiteral("connected_at"), isoUtc(connectedAt)}},
                             current_);
        } else {
            Logger::info(QStringLiteral("CALL: reconnect SUCCESS — back to Connected"));
            setCurrent(current_->copyWith({.isReconnecting = false}));
        }
        break;
    }
    default:
        break;
    }
}

void CallService::onAudioBytes(qint64 inbound, qint64 outbound) {
    const qint64 inDelta = inbound - lastInboundAudioBytes_;
    const qint64 outDelta = outbound - lastOutboundAudioBytes_;
    lastInboundAudioBytes_ = inbound;
    lastOutboundAudioBytes_ = outbound;
    const bool connected = current_ && current_->state == CallState::connected;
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
        if (connected && current_->isReconnecting) {
            Logger::info(QStringLiteral("CALL: media flowing again — clearing reconnecting"));
            cancelIceReconnectBookkeeping();
            setCurrent(current_->copyWith({.isReconnecting = false}));
        }
    }
    Logger::debug(QStringLiteral("WEBRTC: audio out ") + QString::number(outDelta) + QStringLiteral("B/2s (total ") +
                  QString::number(outbound) + QLatin1Char(')'));
}

void CallService::scheduleIceReconnect() {
    if (!current_ || current_->state != CallState::connected || iceGraceTimer_.isActive() || iceRestartInFlight_) return;
    Logger::info(QStringLiteral("CALL: ICE disconnected — starting 1s grace"));
    const QString callId = current_->id;
    iceGraceTimer_ = core::clock().singleShot(kIceGraceMs, [this, callId] {
        if (!isCurrentLive(callId)) return;
        Logger::info(QStringLiteral("CALL: grace expired — triggering ICE restart"));
        triggerIceRestartIfNeeded(false);
    });
}

void CallService::triggerIceRestartIfNeeded(bool cancelGrace, bool postOutage) {
    if (!current_ || current_->state == CallState::ended) return;
    if (cancelGrace) iceGraceTimer_.cancel();
    if (iceRestartInFlight_) {
        Logger::debug(QStringLiteral("CALL: ICE restart already in progress, skipping"));
        return;
    }
    if (!signaling_ || !signaling_->inboxLive()) {
        Logger::info(QStringLiteral("CALL: signaling offline — deferring ICE restart until reconnect"));
        restartDeferredUntilSignaling_ = true;
        return;
    }
    const QString callId = current_->id;
    const QString peer = current_->peerId;
    armIceRestartCeiling(callId, postOutage);
    if (current_->direction == CallDirection::incoming) {
        sendRestartNeededAndScheduleRetry(callId, peer);
        return;
    }
    if (!pc_) {
        Logger::warning(QStringLiteral("CALL: no PC for restart — rebuild in flight, ceiling will escalate"));
        return;
    }
    iceRestartInFlight_ = true;
    core::start(sendIceRestartOffer(callId, peer), QStringLiteral("CALL: ICE restart"));
}

QCoro::Task<> CallService::sendIceRestartOffer(QString callId, QString peerId) {
    QPointer<CallService> self(this);
    CallPeerConnection* pc = pc_.get();
    QPointer<CallSignalingService> signaling = signaling_;
    try {
        const SessionDescription offer = co_await pc->restartIce();
        if (!self || disposed_ || pc_.get() != pc || !isCurrentLive(callId) || !signaling) co_return;
        localOfferSdp_ = offer.sdp;
        Logger::info(QStringLiteral("CALL: sending ICE-restart offer"));
        co_await signaling->sendToPeer(peerId, std::make_shared<CallOfferSignal>(callId, offer.sdp, false));
    } catch (...) {
        // A connection replaced meanwhile (a rebuild) fails its steps: the rebuild owns recovery.
        if (!self || disposed_ || pc_.get() != pc) co_return;
        Logger::warning(QStringLiteral("CALL: ICE restart failed: ") + core::currentExceptionText() +
                        QStringLiteral(" — letting the ceiling escalate"));
        iceRestartInFlight_ = false;
        if (isCurrentLive(callId)) armIceRestartCeiling(callId, false);
    }
}

void CallService::sendRestartNeededAndScheduleRetry(QString callId, QString peerId) {
    restartNeededTimer_.cancel();
    restartNeededRetries_ = 0;
    Logger::info(QStringLiteral("CALL: pinging caller with call:restart-needed (will retry every 3s, cap 15)"));
    sendToPeerDetached(peerId, std::make_shared<CallRestartNeededSignal>(callId), QStringLiteral("restart-needed"));
    restartNeededTimer_ = core::clock().repeating(kRestartNeededIntervalMs, [this, callId, peerId] {
        if (!isCurrentLive(callId) || (current_->state == CallState::connected && !current_->isReconnecting)) {
            restartNeededTimer_.cancel();
            return;
        }
        if (restartNeededRetries_ >= kRestartNeededRetryCap) {
            restartNeededTimer_.cancel();
            Logger::info(QStringLiteral("CALL: restart-needed retry cap reached (15) — waiting for hard timeout"));
            return;
        }
        if (!signaling_ || !signaling_->inboxLive()) return;
        ++restartNeededRetries_;
        Logger::info(QStringLiteral("CALL: re-pinging caller with call:restart-needed (attempt ") +
                     QString::number(restartNeededRetries_) + QLatin1Char('/') + QString::number(kRestartNeededRetryCap) +
                     QLatin1Char(')'));
        sendToPeerDetached(peerId, std::make_shared<CallRestartNeededSignal>(callId), QStringLiteral("restart-needed"));
    });
}

void CallService::armIceRestartCeiling(QString callId, bool postOutage) {
    if (iceRestartCeilingTimer_.isActive()) return;
    const bool longer = postOutage || postOutage_;
    const qint64 ms = longer ? kIceRestartCeilingPostOutageMs : kIceRestartCeilingMs;
    Logger::info(QStringLiteral("CALL: arming ICE-restart ceiling (") + QString::number(ms / 1000) +
                 QStringLiteral("s, postOutage=") + (longer ? "true" : "false") + QLatin1Char(')'));
    iceRestartCeilingTimer_ = core::clock().singleShot(ms, [this, callId] { onIceRestartCeiling(callId); });
}

void CallService::onIceRestartCeiling(QString callId) {
    iceRestartCeilingTimer_.cancel();
    iceRestartInFlight_ = false;
    if (!isCurrentLive(callId) || (current_->state == CallState::connected && !current_->isReconnecting)) return;
    if (current_->direction == CallDirection::incoming) {
        Logger::debug(QStringLiteral("CALL: receiver ceiling fired — not escalating, caller drives rebuild"));
        return;
    }
    const QString cap = QString::number(kPcRebuildCap);
    if (pcRebuildCount_ < kPcRebuildCap) {
        ++pcRebuildCount_;
        Logger::warning(QStringLiteral("CALL: ICE-restart ceiling reached — escalating to PC rebuild (attempt ") +
                        QString::number(pcRebuildCount_) + QLatin1Char('/') + cap + QLatin1Char(')'));
        attemptPcRebuild(postOutage_);
    } else if (pc_) {
        Logger::info(QStringLiteral("CALL: rebuild budget exhausted (") + QString::number(pcRebuildCount_) + QLatin1Char('/') +
                     cap + QStringLiteral(") — falling back to plain ICE restart (no mic churn)"));
        triggerIceRestartIfNeeded(true);
    } else {
        ++pcRebuildCount_;
        Logger::warning(QStringLiteral("CALL: rebuild budget exhausted but no PC exists — rebuilding again (attempt ") +
                        QString::number(pcRebuildCount_) + QLatin1Char(')'));
        attemptPcRebuild(postOutage_);
    }
}

void CallService::attemptPcRebuild(bool postOutage) {
    if (!current_ || current_->state == CallState::ended) return;
    if (current_->direction == CallDirection::incoming) {
        Logger::info(QStringLiteral("CALL: receiver waiting for caller-driven PC rebuild"));
        return;
    }
    Logger::info(QStringLiteral("CALL: rebuilding peer connection (caller-side)"));
    iceRestartInFlight_ = true;
    core::start(rebuildAndOffer(current_->id, current_->peerId, postOutage), QStringLiteral("CALL: PC rebuild"));
}

QCoro::Task<> CallService::rebuildAndOffer(QString callId, QString peerId, bool postOutage) {
    QPointer<CallService> self(this);
    QPointer<CallSignalingService> signaling = signaling_;
    try {
        // The new connection's candidates wait for its offer: sent before it, the peer
        // would give them to the connection it is about to replace.
        collectingEarlyCandidates_ = true;
        earlyLocalCandidates_.clear();
        CallPeerConnection* pc = co_await rebuildLocalPeerConnection(true);
        if (!self || disposed_ || pc_.get() != pc || !isCurrentLive(callId)) co_return;
        const SessionDescription offer = co_await pc->createOffer();
        if (!self || disposed_ || pc_.get() != pc || !isCurrentLive(callId) || !signaling) co_return;
        localOfferSdp_ = offer.sdp;
        Logger::info(QStringLiteral("CALL: sending rebuild offer (isRebuild=true)"));
        co_await signaling->sendToPeer(peerId, std::make_shared<CallOfferSignal>(callId, offer.sdp, true));
        if (!self || disposed_ || pc_.get() != pc || !isCurrentLive(callId)) co_return;
        collectingEarlyCandidates_ = false;
        for (const auto& c : std::exchange(earlyLocalCandidates_, {})) onLocalCandidate(pc, true, c);
        iceRestartCeilingTimer_.cancel();
        armIceRestartCeiling(callId, postOutage);
    } catch (...) {
        if (!self || disposed_) co_return;
        Logger::warning(QStringLiteral("CALL: PC rebuild failed: ") + core::currentExceptionText() +
                        QStringLiteral(" — attempt consumed, 60s clock still owns teardown"));
        collectingEarlyCandidates_ = false;
        earlyLocalCandidates_.clear();
        iceRestartInFlight_ = false;
        if (isCurrentLive(callId)) armIceRestartCeiling(callId, false);
    }
}

QCoro::Task<CallPeerConnection*> CallService::rebuildLocalPeerConnection(bool isCaller) {
    ++pcGeneration_;
    const int generation = pcGeneration_;
    Logger::info(QStringLiteral("CALL: rebuild — bumped PC generation to ") + QString::number(generation));
    iceCheckingWatchdog_.cancel();
    if (pc_) {
        try {
            pc_->dispose();
        } catch (...) {
            Logger::debug(QStringLiteral("CALL: old PC dispose failed: ") + core::currentExceptionText());
        }
    }
    pc_.reset();
    pendingRemoteCandidates_.clear();
    earlyRemoteCandidates_.clear();
    earlyRemoteOrder_.clear();
    sentLocalCandidates_.clear();
    remoteDescApplied_ = false;
    QPointer<CallService> self(this);
    const QJsonArray servers = co_await turn_->getIceServers();
    if (!self || disposed_ || pcGeneration_ != generation) throw std::runtime_error("superseded by another rebuild");
    pc_ = peerConnections_();
    CallPeerConnection* pc = pc_.get();
    wirePeerConnection(pc, isCaller);
    co_await pc->initialize(servers);
    if (!self || disposed_ || pc_.get() != pc) throw std::runtime_error("superseded by another rebuild");
    co_return pc;
}

QCoro::Task<> CallService::answerRebuildOffer(QString callId, QString peerId, QString sdp) {
    QPointer<CallService> self(this);
    try {
        lastRemoteOfferSdp_ = sdp;
        CallPeerConnection* pc = co_await rebuildLocalPeerConnection(false);
        if (!self || disposed_ || !isCurrentLive(callId)) co_return;
        const SessionDescription remote{sdp, QStringLiteral("offer")};
        co_await pc->setRemoteDescription(remote);
        if (!self || disposed_ || pc_.get() != pc) co_return;
        co_await markRemoteDescApplied();
        if (!self || disposed_ || pc_.get() != pc) co_return;
        const SessionDescription answer = co_await pc->createAnswer();
        if (!self || disposed_ || pc_.get() != pc || !isCurrentLive(callId)) co_return;
        sendToPeerDetached(peerId, std::make_shared<CallAnswerSignal>(callId, answer.sdp), QStringLiteral("answer"));
        ++pcRebuildCount_;
    } catch (...) {
        if (self) Logger::warning(QStringLiteral("CALL: receiver PC rebuild failed: ") + core::currentExceptionText());
    }
}

void CallService::onRestartNeeded(QString callId) {
    if (!current_ || current_->id != callId) return;
    if (current_->direction == CallDirection::incoming) {
        Logger::debug(QStringLiteral("CALL: peer asked for restart but we are not the caller"));
        return;
    }
    if (current_->state != CallState::connected && current_->state != CallState::connecting) {
        Logger::debug(QStringLiteral("CALL: peer asked for restart before the call was answered — ignored"));
        return;
    }
    if (iceRestartInFlight_) {
        Logger::debug(QStringLiteral("CALL: peer requested restart but ours is in flight"));
        return;
    }
    if (current_->state == CallState::connected && !current_->isReconnecting) {
        setCurrent(current_->copyWith({.isReconnecting = true}));
    }
    Logger::info(QStringLiteral("CALL: peer requested ICE restart — driving it"));
    triggerIceRestartIfNeeded(true);
}

void CallService::armRecoveryHardTimeout(QString callId) {
    if (recoveryHardTimer_.isActive()) return;
    Logger::info(QStringLiteral("CALL: recovery clock started — 60s before teardown"));
    recoveryHardTimer_ = core::clock().singleShot(kRecoveryHardTimeoutMs, [this, callId] {
        iceRestartInFlight_ = false;
        if (!isCurrentLive(callId) || (current_->state == CallState::connected && !current_->isReconnecting)) return;
        Logger::warning(QStringLiteral("CALL: 60s hard recovery timeout reached — tearing call down"));
        const Call call = *current_;
        markServerStatus(callId, QStringLiteral("failed"),
                         {{QStringLiteral("end_reason"), callEndReasonWireName(CallEndReason::iceFailed)},
                          {QStringLiteral("ended_at"), isoUtc(now())}},
                         call);
        teardown(CallEndReason::iceFailed);
    });
}

void CallService::onSignalingConnected() {
    if (disposed_) return;
    core::start(backfillTerminalCalls(), QStringLiteral("CALL: backfill"));
    if (!current_ || current_->state == CallState::ended) return;
    if (pcRebuildCount_ > 0) {
        Logger::info(QStringLiteral("CALL: signaling back — resetting _pcRebuildCount=") + QString::number(pcRebuildCount_));
        pcRebuildCount_ = 0;
    }
    if (!restartDeferredUntilSignaling_) return;
    restartDeferredUntilSignaling_ = false;
    postOutage_ = true;
    if (!recoveryClockRestarted_) {
        recoveryClockRestarted_ = true;
        recoveryHardTimer_.cancel();
        armRecoveryHardTimeout(current_->id);
        Logger::info(QStringLiteral("CALL: signaling back — recovery clock restarted (one-shot)"));
    }
    if (current_->direction == CallDirection::outgoing) {
        Logger::info(QStringLiteral("CALL: signaling back — going straight to PC rebuild (skip stale restart)"));
        pcRebuildCount_ = 1;
        attemptPcRebuild(true);
    } else {
        Logger::info(QStringLiteral("CALL: signaling back — receiver pinging restart-needed"));
        triggerIceRestartIfNeeded(true, true);
    }
}

void CallService::cancelIceReconnectBookkeeping() {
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

QCoro::Task<> CallService::decline(CallEndReason reason) {
    co_await initialize();
    if (!current_) co_return;
    if (current_->direction == CallDirection::outgoing) {
        co_await hangup();
        co_return;
    }
    const Call call = *current_;
    if (signaling_) {
        core::start(signaling_->sendToOwnAccount(
                        std::make_shared<CallHandledElsewhereSignal>(call.id, deviceInstanceId_, QStringLiteral("declined"))),
                    QStringLiteral("CALL: handled"));
    }
    sendToPeerDetached(call.peerId, std::make_shared<CallRejectSignal>(call.id, callEndReasonWireName(reason)),
                       QStringLiteral("reject"));
    markServerStatus(call.id, QStringLiteral("declined"),
                     {{QStringLiteral("end_reason"), callEndReasonWireName(reason)}, {QStringLiteral("ended_at"), isoUtc(now())}},
                     call);
    teardown(reason, true);
}

QCoro::Task<> CallService::hangup() {
    if (!current_ || current_->state == CallState::ended) co_return;
    const Call call = *current_;
    const bool outgoing = call.direction == CallDirection::outgoing;
    const CallEndReason reason = outgoing ? CallEndReason::callerHangup : CallEndReason::calleeHangup;
    const bool wasConnected = call.state == CallState::connected;
    hangupInternal(reason, outgoing && call.state == CallState::ringing, !(outgoing && call.state == CallState::ringing));
    markServerStatus(call.id, wasConnected ? QStringLiteral("ended") : QStringLiteral("cancelled"),
                     {{QStringLiteral("end_reason"), callEndReasonWireName(reason)}, {QStringLiteral("ended_at"), isoUtc(now())}},
                     call);
    co_return;
}

void CallService::hangupInternal(CallEndReason reason, bool sendCancel, bool sendHangup) {
    if (!current_) return;
    const QString callId = current_->id;
    const QString peer = current_->peerId;
    teardown(reason, true);
    if (sendCancel) {
        sendToPeerDetached(peer, std::make_shared<CallCancelSignal>(callId, callEndReasonWireName(reason)), QStringLiteral("cancel"));
    } else if (sendHangup) {
        sendToPeerDetached(peer, std::make_shared<CallHangupSignal>(callId, callEndReasonWireName(reason)), QStringLiteral("hangup"));
    }
}

void CallService::teardown(CallEndReason reason, bool localInitiated) {
    if (!current_ || current_->state == CallState::ended) return;
    const Call call = *current_;
    addBounded(tornDownCallIds_, call.id);
    tearingDown_ = true;
    ringingTimer_ = {};
    cancelIceReconnectBookkeeping();
    iceCheckingStartedAtMs_.reset();
    if (pc_) {
        pc_->setMicMuted(true);
        pc_->dispose();
    }
    pc_.reset();
    ++pcGeneration_;
    pendingRemoteOffer_.reset();
    pendingRemoteCandidates_.clear();
    earlyRemoteCandidates_.clear();
    earlyRemoteOrder_.clear();
    sentLocalCandidates_.clear();
    earlyLocalCandidates_.clear();
    collectingEarlyCandidates_ = false;
    localOfferSdp_.reset();
    lastRemoteOfferSdp_.reset();
    remoteDescApplied_ = false;
    const QDateTime endedAt = call.endedAt.value_or(now());
    setCurrent(call.copyWith({.state = CallState::ended, .endReason = reason, .endedAt = endedAt}));
    voiceRecordingActiveNotifier().setCall(false);
    Q_EMIT callTornDown(*current_, localInitiated);
    clearEndedTimer_ = core::clock().singleShot(kClearEndedMs, [this] {
        if (current_ && current_->state == CallState::ended) setCurrent(std::nullopt);
    });
    tearingDownTimer_ = core::clock().singleShot(kTearingDownMs, [this] { tearingDown_ = false; });
}

void CallService::dismissRing(const QString& callId) {
    addBounded(dismissedRings_, callId);
    Q_EMIT ringDismissed(callId);
}

void CallService::markServerStatus(QString callId, QString status, QJsonObject columns, std::optional<Call> call) {
    columns.insert(QStringLiteral("status"), status);
    auto write = [](CallBackend backend, QString id, QJsonObject values, QString st, std::optional<Call> c,
                    std::optional<QString> endedAt) -> QCoro::Task<> {
        try {
            co_await backend.updateCall(id, values);
        } catch (...) {
            Logger::debug(QStringLiteral("CALL: markServerStatus(") + id + QStringLiteral(", ") + st +
                          QStringLiteral(") failed: ") + core::currentExceptionText());
        }
        if (!call_record_text::isTerminalCallStatus(st) || !c || !backend.recordLocally) co_return;
        Call ended = *c;
        if (endedAt) ended.endedAt = QDateTime::fromString(*endedAt, Qt::ISODateWithMs);
        try {
            co_await backend.recordLocally(ended, st);
        } catch (...) {
            Logger::debug(QStringLiteral("CALL: insertLocalCallSystemMessage failed: ") + core::currentExceptionText());
        }
    };
    std::optional<QString> endedAt;
    if (columns.contains(QStringLiteral("ended_at"))) endedAt = columns.value(QStringLiteral("ended_at")).toString();
    core::start(write(backend_, std::move(callId), std::move(columns), std::move(status), std::move(call), endedAt),
                QStringLiteral("CALL: server status"));
}

void CallService::recordPeerEnd(QString status) {
    if (!current_ || current_->state != CallState::ended || !backend_.recordLocally) return;
    core::start(writePeerEndRecord(*current_, std::move(status)), QStringLiteral("CALL: peer end record"));
}

QCoro::Task<> CallService::writePeerEndRecord(Call ended, QString status) {
    QPointer<CallService> self(this);
    const std::optional<QString> startedFor = userId_;
    const CallBackend backend = backend_;
    // A connected call lasts until the moment the other side ended it, as that side wrote it
    // to the row: both records then count the same seconds, not this side's later arrival of
    // the hangup. The row can lag the signal by a moment.
    for (int read = 0; ended.connectedAt && backend.readCall && read < kPeerEndRowReads; ++read) {
        if (read > 0) co_await core::sleep(kPeerEndRowReadGapMs);
        if (!self || disposed_ || userId_ != startedFor) co_return;
        std::optional<QJsonObject> row;
        try {
            row = co_await backend.readCall(ended.id);
        } catch (...) {
            Logger::debug(QStringLiteral("CALL: reading the ended row failed: ") + core::currentExceptionText());
            break;
        }
        if (!self || disposed_ || userId_ != startedFor) co_return;
        if (const auto end = endWrittenToRow(row)) {
            ended.endedAt = *end;
            break;
        }
    }
    try {
        co_await backend.recordLocally(ended, status);
    } catch (...) {
        Logger::debug(QStringLiteral("CALL: insertLocalCallSystemMessage failed: ") + core::currentExceptionText());
    }
}

void CallService::setMicMuted(bool muted) {
    if (pc_) pc_->setMicMuted(muted);
}

CallSignalingService* CallService::signaling() const { return signaling_; }

void CallService::setSpeakerphone(bool on) {
    speakerOn_ = on;
    Q_EMIT speakerphoneRequested(on);
}

void CallService::offerRemoteOffer(const QString& sdp) {
    if (sdp.isEmpty() || pendingRemoteOffer_) return;
    pendingRemoteOffer_ = SessionDescription{sdp, QStringLiteral("offer")};
}

QCoro::Task<> CallService::adoptInvite(CallInviteSignal invite, bool assumeAccepted, bool nativeUiShown) {
    const QString callId = invite.callId();
    if (adoptionsInFlight_.contains(callId)) {
        Logger::debug(QStringLiteral("CALL: adoption already in progress for ") + callId);
        co_return;
    }
    adoptionsInFlight_.insert(callId);
    QPointer<CallService> self(this);
    bool shouldAnswer = false;
    try {
        auto guard = co_await mutex_.lock();
        if (!self) co_return;
        if (disposed_ || !userId_ || invite.calleeId != *userId_) {
            adoptionsInFlight_.remove(callId);
            co_return;
        }
        if (current_ && current_->id == callId) {
            shouldAnswer = assumeAccepted && current_->direction == CallDirection::incoming &&
                           current_->state == CallState::ringing;
        } else if (!current_) {
            setupIncomingCall(invite, !nativeUiShown);
            shouldAnswer = assumeAccepted && current_ && current_->id == callId;
        } else {
            Logger::debug(QStringLiteral("CALL: adoption of ") + callId + QStringLiteral(" aborted — different call active"));
        }
    } catch (...) {
        if (self) adoptionsInFlight_.remove(callId);
        throw;
    }
    adoptionsInFlight_.remove(callId);
    if (!shouldAnswer) co_return;
    Logger::info(QStringLiteral("CALL: adopted ") + callId + QStringLiteral(" with accept-already-happened — answering"));
    try {
        co_await answer();
    } catch (...) {
        Logger::warning(QStringLiteral("CALL: adoption auto-answer failed: ") + core::currentExceptionText());
    }
}

}  // namespace velm::chat
