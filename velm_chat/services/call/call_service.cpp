/*
 * Runs the account's calls by wiring the parts together and deciding when they may act. initialize
 * opens signalling and subscribes to it; from then on incoming signals pass handleSignal, which
 * hands them to signalHandler_ one at a time under mutex_. adoptInvite takes the same lock, so an
 * invite from elsewhere and a live signal are not worked on at once. The parts share state_, and
 * since the service can go away during an await, handleSignal, adoptInvite and dispose look at a
 * QPointer to it before going on. dispose ends the call first and closes signalling last.
 */
#include "velm_chat/services/call/call_service.h"

#include "velm_chat/services/call/call_signaling_service.h"
#include "velm_chat/services/call/turn_credentials_service.h"
#include "velm_chat/utils/logger.h"

#include <QUuid>

namespace velm::chat {

// Members are built in the header's order, so ladder_ copies turn and peerConnections before
// machine_ moves them away; declaring ladder_ after machine_ would hand it empty ones. The ladder
// and the machine need each other, so the ladder reaches the machine through lambdas that look up
// machine_ when called. They must not run before machine_ is built.
CallService::CallService(CallSignalingService* signaling, CallBackend backend, std::shared_ptr<TurnCredentialsService> turn,
                         CallPeerConnectionFactory peerConnections, QObject* parent)
    : QObject(parent),
      signaling_(signaling),
      backend_(std::move(backend)),
      state_{.deviceInstanceId = QUuid::createUuid().toString(QUuid::WithoutBraces)},
      records_(state_, backend_),
      ownProfile_(*this, state_, backend_),
      link_(*this, state_, signaling),
      ladder_(*this, state_, signaling, turn, peerConnections, link_, records_,
              {.setCurrent = [this](std::optional<Call> call) { machine_.setCurrent(std::move(call)); },
               .teardown = [this](CallEndReason reason) { machine_.teardown(reason); },
               .wire = [this](CallPeerConnection* pc, bool isCaller) { machine_.wirePeerConnection(pc, isCaller); }}),
      machine_(*this, state_, signaling, backend_, std::move(turn), std::move(peerConnections),
               {.link = link_, .ladder = ladder_, .records = records_, .ownProfile = ownProfile_},
               {.callChanged = [this](const std::optional<Call>& call) { Q_EMIT callChanged(call); },
                .incomingCallSetUp = [this](const Call& call, bool showNativeUi) { Q_EMIT incomingCallSetUp(call, showNativeUi); },
                .callTornDown = [this](const Call& call, bool localInitiated) { Q_EMIT callTornDown(call, localInitiated); }}),
      signalHandler_(*this, state_, backend_, {.machine = machine_, .ladder = ladder_, .link = link_, .records = records_},
                     [this](const QString& callId) { dismissRing(callId); }) {}

// Disconnects by hand because QObject drops its connections only after the members here are
// destroyed, and a signal in between would reach dead parts. It hangs up no call and waits for no
// writes; dispose does that.
CallService::~CallService() {
    for (const auto& c : signalConnections_) QObject::disconnect(c);
    if (state_.pc) state_.pc->dispose();
}

// Can be called again at no cost: once set up, or after dispose, it returns at once. It throws
// when nobody is signed in. initialized_ is set only after the connect succeeded, so a connect
// that threw is tried again by the next call.
QCoro::Task<> CallService::initialize() {
    if (initialized_ || state_.disposed) co_return;
    const auto user = backend_.currentUserId ? backend_.currentUserId() : std::nullopt;
    if (!user) throw std::logic_error("CallService.initialize requires an authenticated user");
    QPointer<CallService> self(this);
    state_.userId = user;
    co_await signaling_->connect(*user);
    if (!self || state_.disposed) co_return;
    signalConnections_.append(QObject::connect(signaling_, &CallSignalingService::signalReceived, this,
                                               [this](CallSignalPtr s, const QString& sender) {
                                                   core::start(handleSignal(s, sender), "CALL: signal");
                                               }));
    signalConnections_.append(
        QObject::connect(signaling_, &CallSignalingService::onConnected, this, [this](bool) { onSignalingConnected(); }));
    core::start(ownProfile_.prefetch(*user), QStringLiteral("CALL: own profile"));
    initialized_ = true;
    Logger::info(QStringLiteral("CALL: service initialized for user=") + *user);
    core::start(backfillTerminalCalls(), QStringLiteral("CALL: backfill"));
}

void CallService::invalidateMyProfileCache() { ownProfile_.invalidate(); }

QCoro::Task<> CallService::backfillTerminalCalls() {
    if (!backend_.backfillRecords || !state_.userId) co_return;
    QPointer<CallService> self(this);
    const QString me = *state_.userId;
    // A copy of the function, so that it outlives the service if that is destroyed while the
    // backfill runs.
    auto backfill = backend_.backfillRecords;
    const QStringList seen = co_await backfill();
    // The account may have been signed out during the wait; an empty userId also differs from me,
    // so the ids of one account never dismiss rings after it has gone.
    if (!self || state_.disposed || state_.userId != me) co_return;
    for (const QString& id : seen) dismissRing(id);
}

QCoro::Task<> CallService::dispose() {
    if (state_.disposed) co_return;
    QPointer<CallService> self(this);
    machine_.abandonPlacement();
    // Hangs up while userId is still set and disposed still false, so the call ends with its
    // account in place. The flag that turns new signals away follows only afterwards.
    if (state_.current && state_.current->state != CallState::ended) co_await machine_.hangup();
    if (!self) co_return;
    state_.disposed = true;
    state_.userId.reset();
    for (const auto& c : signalConnections_) QObject::disconnect(c);
    signalConnections_.clear();
    machine_.stopRingingTimer();
    ladder_.cancelBookkeeping();
    if (state_.pc) state_.pc->dispose();
    state_.pc.reset();
    state_.current.reset();
    Q_EMIT callChanged(std::nullopt);
    // The interface already hears that no call remains; only then does this wait for the writes
    // the hangup began. Signalling is closed after it.
    co_await records_.settle(kEndWritesMs);
    if (!self) co_return;
    if (signaling_) co_await signaling_->disconnect();
}

QCoro::Task<Call> CallService::startCall(QString conversationId, QString calleeId, QString calleeName,
                                         std::function<void()> onLocalReady, std::optional<QString> calleeAvatarUrl) {
    co_await initialize();
    co_return co_await machine_.place(conversationId, calleeId, calleeName, std::move(onLocalReady), calleeAvatarUrl);
}

QCoro::Task<> CallService::answer() {
    co_await initialize();
    co_await machine_.answer();
}

QCoro::Task<> CallService::decline(CallEndReason reason) {
    co_await initialize();
    co_await machine_.decline(reason);
}

// Needs no initialize, unlike answer and decline: a hangup has no reason to open signalling.
QCoro::Task<> CallService::hangup() { co_await machine_.hangup(); }

// Signals start as separate tasks, so the lock keeps one from changing the call while another is
// suspended halfway. The service may be disposed while a signal waits for its turn, hence the
// check after the lock. An exception is logged and goes no further, so one bad signal does not
// stop the next.
QCoro::Task<> CallService::handleSignal(CallSignalPtr signal, QString senderId) {
    QPointer<CallService> self(this);
    auto guard = co_await mutex_.lock();
    if (!self || state_.disposed) co_return;
    try {
        co_await signalHandler_.handle(signal, senderId);
    } catch (...) {
        if (self) Logger::warning(QStringLiteral("CALL: signal handler error: ") + core::currentExceptionText());
    }
}

// Calls may have ended while signalling was down, so the backfill runs again to silence their
// rings before the ladder resumes its work.
void CallService::onSignalingConnected() {
    if (state_.disposed) return;
    core::start(backfillTerminalCalls(), QStringLiteral("CALL: backfill"));
    ladder_.onSignalingBack();
}

void CallService::dismissRing(const QString& callId) {
    CallEngineState::addBounded(state_.dismissedRings, callId);
    Q_EMIT ringDismissed(callId);
}

void CallService::setMicMuted(bool muted) {
    if (state_.pc) state_.pc->setMicMuted(muted);
}

CallSignalingService* CallService::signaling() const { return signaling_; }

void CallService::setSpeakerphone(bool on) {
    state_.speakerOn = on;
    Q_EMIT speakerphoneRequested(on);
    // The screen stays lit for a call on the speaker and darkens at the ear otherwise.
    if (on) {
        // Letting go of the lock needs no call, while taking it below needs one that has not
        // ended.
        machine_.setProximityLock(false);
    } else if (state_.current && state_.current->state != CallState::ended) {
        machine_.setProximityLock(true);
    }
}

// The first offer wins here, whereas an offer that comes as a signal replaces the pending one.
void CallService::offerRemoteOffer(const QString& sdp) {
    if (sdp.isEmpty() || state_.pendingRemoteOffer) return;
    state_.pendingRemoteOffer = SessionDescription{sdp, QStringLiteral("offer")};
}

QCoro::Task<> CallService::adoptInvite(CallInviteSignal invite, bool assumeAccepted, bool nativeUiShown) {
    const QString callId = invite.callId();
    if (adoptionsInFlight_.contains(callId)) {
        Logger::debug(QStringLiteral("CALL: adoption already in progress for ") + callId);
        co_return;
    }
    // Marked before waiting for the lock, so a second adoption of the same call returns at once
    // instead of queueing behind this one. Each way out from here has to remove the id again, or
    // the call could not be adopted later.
    adoptionsInFlight_.insert(callId);
    QPointer<CallService> self(this);
    bool shouldAnswer = false;
    try {
        auto guard = co_await mutex_.lock();
        if (!self) co_return;
        const auto& current = state_.current;
        // Checked only under the lock, because a sign-out may have happened during the wait.
        if (state_.disposed || !state_.userId || invite.calleeId != *state_.userId) {
            adoptionsInFlight_.remove(callId);
            co_return;
        }
        // The call is already set up, for example by a live invite that rang before the push came.
        // With assumeAccepted it is answered now, but only while ringing: one already connecting
        // is not answered twice.
        if (current && current->id == callId) {
            shouldAnswer = assumeAccepted && current->direction == CallDirection::incoming &&
                           current->state == CallState::ringing;
        } else if (!current) {
            machine_.setupIncomingCall(invite, !nativeUiShown);
            // current refers to state_.current, so it shows what setupIncomingCall left there; if
            // no call was set up, nothing is answered.
            shouldAnswer = assumeAccepted && current && current->id == callId;
        } else {
            Logger::debug(QStringLiteral("CALL: adoption of ") + callId + QStringLiteral(" aborted — different call active"));
        }
    } catch (...) {
        if (self) adoptionsInFlight_.remove(callId);
        throw;
    }
    // The lock was released at the end of the try block. Answering under it would hold back
    // handleSignal, and with it an offer that arrives meanwhile.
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
