#pragma once

#include "core/async.h"
#include "core/clock.h"
#include "core/completer.h"
#include "velm_chat/models/call.h"
#include "velm_chat/services/call/call_peer_connection.h"

#include <QJsonObject>
#include <QList>
#include <QMap>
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

// What the engine needs of the backend and of the account: the calls table and its
// procedure, the signed-in user and the block cache.
struct CallBackend {
    std::function<std::optional<QString>()> currentUserId;
    // place_call; answers the new call id.
    std::function<QCoro::Task<QString>(QString conversationId, QString calleeId, QString sdpOffer)> placeCall;
    // The row's "id, conversation_id, caller_id, callee_id, status, expires_at, ended_at";
    // none when it cannot be seen.
    std::function<QCoro::Task<std::optional<QJsonObject>>(QString callId)> readCall;
    std::function<QCoro::Task<>(QString callId, QJsonObject columns)> updateCall;
    // Whether the user's block of that account covers calls.
    std::function<bool(QString userId)> isCallsBlocked;
    // Writes the local record of a call that ended (content and preview of the call
    // records); may be empty.
    std::function<QCoro::Task<>(Call call, QString status)> recordLocally;
    // Records the account's ended calls that have no local record yet (CallRecords::backfill);
    // answers their ids. May be empty.
    std::function<QCoro::Task<QStringList>()> backfillRecords;
    // A profile's "display_name, avatar_url"; none when there is no row. May be empty.
    std::function<QCoro::Task<std::optional<QJsonObject>>(QString userId)> fetchProfile;
};

// The engine of one-to-one audio calls for the signed-in account: places, rings, answers,
// declines and hangs up one call at a time, follows the peer's signals and keeps the
// server row current. It lives with its account's session: dispose() at sign-out.
class CallService : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kRingingLimitMs = 45000;
    static constexpr qint64 kPlaceCallTimeoutMs = 15000;
    static constexpr qint64 kOfferWaitMs = 5000;
    static constexpr qint64 kOfferPollMs = 100;
    static constexpr qint64 kClearEndedMs = 50;
    static constexpr qint64 kTearingDownMs = 250;
    static constexpr int kBoundedIds = 200;
    // Candidates kept for calls that do not exist yet: this many calls, this many each.
    static constexpr int kEarlyCandidateCalls = 4;
    static constexpr int kEarlyCandidatesPerCall = 32;
    // Recovery of a lost connection.
    static constexpr qint64 kIceCheckingWatchdogMs = 10000;
    static constexpr qint64 kIceGraceMs = 1000;
    static constexpr qint64 kIceRestartCeilingMs = 12000;
    static constexpr qint64 kIceRestartCeilingPostOutageMs = 15000;
    static constexpr qint64 kRestartNeededIntervalMs = 3000;
    static constexpr int kRestartNeededRetryCap = 15;
    static constexpr int kPcRebuildCap = 3;
    static constexpr qint64 kRecoveryHardTimeoutMs = 60000;
    static constexpr qint64 kEarlyFailedIgnoreMs = 2000;
    // Reads of a peer-ended call's row for the end time the peer wrote, before this side's own.
    static constexpr int kPeerEndRowReads = 3;
    static constexpr qint64 kPeerEndRowReadGapMs = 500;
    static constexpr qint64 kMyProfileFreshMs = 30 * 60 * 1000;

    CallService(CallSignalingService* signaling, CallBackend backend, std::shared_ptr<TurnCredentialsService> turn,
                CallPeerConnectionFactory peerConnections, QObject* parent = nullptr);
    ~CallService() override;

    QCoro::Task<> initialize();
    // Ends any call and stops following signals; the engine serves nobody afterwards.
    QCoro::Task<> dispose();
    bool isDisposed() const { return disposed_; }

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
    bool isSpeakerOn() const { return speakerOn_; }

    // The one way in for an invite from a push, a stash or the calls table: sets the call up
    // once, never while another call is current, and answers it when the user already
    // accepted it on the native call screen.
    QCoro::Task<> adoptInvite(CallInviteSignal invite, bool assumeAccepted, bool nativeUiShown);
    bool isAdopting(const QString& callId) const { return adoptionsInFlight_.contains(callId); }
    // An offer that came with the invite; kept only when none is pending.
    void offerRemoteOffer(const QString& sdp);
    // A ring that must not sound again (cancelled, handled elsewhere, no longer live).
    void dismissRing(const QString& callId);
    bool isRingDismissed(const QString& callId) const { return dismissedRings_.contains(callId); }
    bool isAnswering() const { return answering_; }
    // Within 250 ms of the engine's own teardown.
    bool isTearingDown() const { return tearingDown_; }
    CallSignalingService* signaling() const;
    const std::optional<QString>& userId() const { return userId_; }

    const std::optional<Call>& currentCall() const { return current_; }
    const QString& deviceInstanceId() const { return deviceInstanceId_; }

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
    void setCurrent(std::optional<Call> call);
    QCoro::Task<> handleSignal(CallSignalPtr signal);
    QCoro::Task<> handleSignalLocked(CallSignalPtr signal);
    QCoro::Task<> handleLiveInvite(std::shared_ptr<const CallInviteSignal> invite);
    QCoro::Task<bool> inviteMatchesItsRow(std::shared_ptr<const CallInviteSignal> invite);
    void setupIncomingCall(const CallInviteSignal& invite, bool showNativeUi = true);
    QCoro::Task<> onRinging(QString callId);
    QCoro::Task<> onOffer(std::shared_ptr<const CallOfferSignal> offer);
    QCoro::Task<> onAnswer(std::shared_ptr<const CallAnswerSignal> answer);
    QCoro::Task<> onIce(std::shared_ptr<const CallIceSignal> ice);
    void onHandledElsewhere(const CallHandledElsewhereSignal& handled);
    QCoro::Task<Call> startCallInternal(QString conversationId, QString calleeId, QString calleeName,
                                        std::function<void()> onLocalReady, std::optional<QString> calleeAvatarUrl);
    QCoro::Task<> placeCallAndMarkLate(QString conversationId, QString calleeId, QString offerSdp,
                                       std::shared_ptr<core::Completer<QString>> placement);
    QCoro::Task<> dispatchOutgoingSignals(Call call, QString offerSdp);
    void rollbackOutgoingCallSetup();
    void wirePeerConnection(CallPeerConnection* pc, bool isCaller);
    void onLocalCandidate(CallPeerConnection* pc, bool isCaller, const IceCandidate& candidate);
    void onConnectionState(PeerConnectionState state);
    void onIceState(IceConnectionState state);
    void onAudioBytes(qint64 inbound, qint64 outbound);
    void onSignalingConnected();
    void onRestartNeeded(QString callId);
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
    QCoro::Task<> answerRebuildOffer(QString callId, QString peerId, QString sdp);
    void armRecoveryHardTimeout(QString callId);
    void cancelIceReconnectBookkeeping();
    void diagResetCounters();
    QString diagSummary() const;
    bool isCurrentLive(const QString& callId) const;
    QCoro::Task<> markRemoteDescApplied();
    void teardown(CallEndReason reason, bool localInitiated = false);
    void hangupInternal(CallEndReason reason, bool sendCancel, bool sendHangup);
    void sendToPeerDetached(QString peerId, CallSignalPtr signal, QString what);
    void markServerStatus(QString callId, QString status, QJsonObject columns, std::optional<Call> call);
    // The local record of a call the peer ended: the peer writes the row, this side its own
    // record at once, under the status the peer's side gives the row.
    void recordPeerEnd(QString status);
    QCoro::Task<> writePeerEndRecord(Call ended, QString status);
    bool answerStillValid(const QString& callId) const;
    static void addBounded(QList<QString>& ids, const QString& id);
    struct ProfileLite {
        QString displayName;
        std::optional<QString> avatarUrl;
    };
    QCoro::Task<ProfileLite> myProfileForInvite(QString userId);
    QCoro::Task<> prefetchMyProfile(QString userId);
    QCoro::Task<> backfillTerminalCalls();

    QPointer<CallSignalingService> signaling_;
    CallBackend backend_;
    std::shared_ptr<TurnCredentialsService> turn_;
    CallPeerConnectionFactory peerConnections_;
    std::unique_ptr<CallPeerConnection> pc_;
    int pcGeneration_ = 0;
    QList<QMetaObject::Connection> signalConnections_;
    std::optional<Call> current_;
    std::optional<SessionDescription> pendingRemoteOffer_;
    std::optional<QString> localOfferSdp_;
    std::optional<QString> lastRemoteOfferSdp_;
    QList<IceCandidate> sentLocalCandidates_;
    QList<IceCandidate> earlyLocalCandidates_;
    bool collectingEarlyCandidates_ = false;
    QList<IceCandidate> pendingRemoteCandidates_;
    bool remoteDescApplied_ = false;
    QList<QString> earlyRemoteOrder_;
    QMap<QString, QList<IceCandidate>> earlyRemoteCandidates_;
    core::TimerHandle ringingTimer_;
    core::TimerHandle clearEndedTimer_;
    core::TimerHandle tearingDownTimer_;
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
    int diagLocalSent_ = 0;
    int diagRemoteReceived_ = 0;
    int diagRemoteBuffered_ = 0;
    int diagRemoteApplied_ = 0;
    QString deviceInstanceId_;
    core::AsyncMutex mutex_;
    QList<QString> dismissedRings_;
    QList<QString> tornDownCallIds_;
    bool answering_ = false;
    bool initialized_ = false;
    bool disposed_ = false;
    bool tearingDown_ = false;
    bool placingCall_ = false;
    bool speakerOn_ = false;
    QSet<QString> adoptionsInFlight_;
    std::optional<QString> userId_;
    std::optional<ProfileLite> myProfile_;
    qint64 myProfileFetchedAtMs_ = 0;
};

}  // namespace velm::chat
