#pragma once

#include "core/clock.h"
#include "velm_chat/models/call.h"

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class CallAudioSession;
class CallKitService;
class CallService;
class CallTonePlayer;

// What adoption reads and writes on the backend. Each throws when the request fails.
struct CallAdoptionBackend {
    // The row's status; none when no row is visible.
    std::function<QCoro::Task<std::optional<QString>>(QString callId)> callStatus;
    // The newest ringing, unexpired call addressed to the user ("id, conversation_id,
    // caller_id, callee_id, created_at, expires_at, status, caller_sdp_offer"), or none.
    std::function<QCoro::Task<std::optional<QJsonObject>>(QString userId, QString nowIsoUtc)> ringingCallFor;
    // The profile's "display_name, avatar_url", or none.
    std::function<QCoro::Task<std::optional<QJsonObject>>(QString userId)> profile;
    // Updates this device's row of user_devices.
    std::function<QCoro::Task<>(QString userId, QString deviceIdentifier, QJsonObject values)> updateDevice;
};

// The backend client's tables behind CallAdoptionBackend.
CallAdoptionBackend supabaseCallAdoptionBackend();

// Brings a call into the engine when its live invite was missed: a foreground push, an
// invite the background handler stashed, the server's ringing row (the one path that works
// on the desktop: at start and whenever the inbox reconnects), and keeps the engine in step
// with the native call screen's events, its ghost rings and an accept made there while the
// program was in the background. Lives with one engine: every step re-checks that the
// engine and its account are still the ones it started under.
class CallAdoption : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kGhostPollMs = 2000;
    static constexpr int kGhostPolls = 15;

    CallAdoption(CallService& engine, CallKitService& callKit, CallAudioSession& audio, CallTonePlayer& tones,
                 CallAdoptionBackend backend, QObject* parent = nullptr);
    ~CallAdoption() override;

    // Data of a "call.invite" push received in the foreground.
    QCoro::Task<> adoptIncomingCallFromPush(QJsonObject data);
    QCoro::Task<> adoptFromStashedInvite();
    QCoro::Task<> adoptFromDbSweep();
    QCoro::Task<> handleCallKitEvent(CallKitEvent event);
    // The program is in the foreground again.
    QCoro::Task<> onAppResumed();
    QCoro::Task<> persistVoipToken(QString token);

    void armGhostRingWatch(const QString& callId);
    void cancelGhostRingWatch();
    const std::optional<QString>& ghostRingCallId() const { return ghostRingCallId_; }

    static QString stashKey(const QString& callId) { return QStringLiteral("pending_call_invite_") + callId; }
    static QString acceptKey(const QString& callId) { return QStringLiteral("pending_call_accept_") + callId; }
    static constexpr const char* kLatestStashKey = "pending_call_invite_latest";

Q_SIGNALS:
    // The native call screen asked to show this call.
    void navigateToCallRequested(const velm::chat::Call& call);

private:
    bool stillServing(const QString& userId) const;
    QCoro::Task<> dismissIfNoLongerRinging(QString callId);
    QCoro::Task<> ghostTick(QString callId, int tick);
    void dismissRing(const QString& callId);
    QCoro::Task<> removeStash(QString callId);
    QCoro::Task<bool> takeAcceptFlag(QString callId);

    QPointer<CallService> engine_;
    CallKitService& callKit_;
    CallAudioSession& audio_;
    CallTonePlayer& tones_;
    CallAdoptionBackend backend_;
    core::TimerHandle ghostTimer_;
    std::optional<QString> ghostRingCallId_;
    int ghostTicks_ = 0;
    bool ghostReadInFlight_ = false;
};

}  // namespace velm::chat
