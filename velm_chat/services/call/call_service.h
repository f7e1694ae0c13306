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
    // The row's "id, conversation_id, caller_id, callee_id, status, expires_at"; none when
    // it cannot be seen.
    std::function<QCoro::Task<std::optional<QJsonObject>>(QString callId)> readCall;
    std::function<QCoro::Task<>(QString callId, QJsonObject columns)> updateCall;
    // Whether the user's block of that account covers calls.
    std::function<bool(QString userId)> isCallsBlocked;
    // Writes the local record of a call that ended (content and preview of the call
    // records); may be empty.
    std::function<QCoro::Task<>(Call call, QString status)> recordLocally;
};

// The tones a call asks for; the tone player follows toneRequested.
enum class CallTone { ringbackStart, ringbackStop, hangupShort, busyShort };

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
    // The call audio's speakerphone; the platform's audio session follows speakerphoneChanged.
    void setSpeakerphone(bool on);
    bool speakerphone() const { return speakerphone_; }

    const std::optional<Call>& currentCall() const { return current_; }
    const QString& deviceInstanceId() const { return deviceInstanceId_; }

Q_SIGNALS:
    // Each new value of the current call; none when no call remains.
    void callChanged(const std::optional<velm::chat::Call>& call);
    // The native call screen asks the program to show this call (never on the desktop).
    void navigateToCallRequested(const velm::chat::Call& call);
    void toneRequested(velm::chat::CallTone tone);
    void speakerphoneChanged(bool on);

private:
    void setCurrent(std::optional<Call> call);
    QCoro::Task<> handleSignal(CallSignalPtr signal);
    QCoro::Task<> handleSignalLocked(CallSignalPtr signal);
    QCoro::Task<> handleLiveInvite(std::shared_ptr<const CallInviteSignal> invite);
    QCoro::Task<bool> inviteMatchesItsRow(std::shared_ptr<const CallInviteSignal> invite);
    void setupIncomingCall(const CallInviteSignal& invite);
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
    void onConnectionState(PeerConnectionState state);
    QCoro::Task<> markRemoteDescApplied();
    void teardown(CallEndReason reason, bool localInitiated = false);
    void hangupInternal(CallEndReason reason, bool sendCancel, bool sendHangup);
    void dismissRing(const QString& callId);
    void sendToPeerDetached(QString peerId, CallSignalPtr signal, QString what);
    void markServerStatus(QString callId, QString status, QJsonObject columns, std::optional<Call> call);
    bool answerStillValid(const QString& callId) const;
    static void addBounded(QList<QString>& ids, const QString& id);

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
    QString deviceInstanceId_;
    core::AsyncMutex mutex_;
    QList<QString> dismissedRings_;
    QList<QString> tornDownCallIds_;
    bool answering_ = false;
    bool speakerphone_ = false;
    bool initialized_ = false;
    bool disposed_ = false;
    bool tearingDown_ = false;
    bool placingCall_ = false;
    std::optional<QString> userId_;
};

}  // namespace velm::chat
