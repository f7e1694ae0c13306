#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QVariantMap>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

namespace velm::chat {

enum class CallDirection { outgoing, incoming };
enum class CallState { ringing, connecting, connected, ended };
enum class CallEndReason {
    callerHangup,
    calleeHangup,
    remoteHangup,
    declined,
    cancelled,
    busy,
    missed,
    timeout,
    iceFailed,
    permissionDenied,
    appKilledDuringCall,
    blocked,
    unknown,
};
enum class CallKitEventType {
    accepted,
    declined,
    ended,
    toggleMute,
    timeout,
    voipTokenUpdated,
    callbackTapped,
    incoming,
    audioSessionActivated,
};

// "caller_hangup", "ice_failed", …: the reason as signals and the server row carry it.
QString callEndReasonWireName(CallEndReason reason);
// "CallState.ringing" and the like.
QString debugText(CallDirection value);
QString debugText(CallState value);
QString debugText(CallEndReason value);
QString debugText(CallKitEventType value);

// One call as the engine publishes it; the engine replaces it by a changed copy.
struct Call {
    QString id;
    QString conversationId;
    QString peerId;
    std::optional<QString> peerName;
    std::optional<QString> peerAvatarUrl;
    CallDirection direction = CallDirection::outgoing;
    CallState state = CallState::ringing;
    std::optional<CallEndReason> endReason;
    QDateTime startedAt;
    std::optional<QDateTime> answeredAt;
    std::optional<QDateTime> connectedAt;
    std::optional<QDateTime> endedAt;
    bool peerRinging = false;
    bool isReconnecting = false;

    // What a copy changes. The nullable fields are replaced whenever given, also by an
    // empty value; state and the two flags only by a value.
    struct Changes {
        std::optional<CallState> state;
        std::optional<std::optional<CallEndReason>> endReason;
        std::optional<std::optional<QDateTime>> answeredAt;
        std::optional<std::optional<QDateTime>> connectedAt;
        std::optional<std::optional<QDateTime>> endedAt;
        std::optional<bool> peerRinging;
        std::optional<bool> isReconnecting;
    };
    Call copyWith(const Changes& changes) const;

    bool operator==(const Call& other) const = default;
    QString debugText() const;
};

// A failed call operation; message is the sentence for the user.
class CallException : public std::exception {
public:
    CallException(CallEndReason reason, QString message);
    CallEndReason reason() const { return reason_; }
    const QString& message() const { return message_; }
    const char* what() const noexcept override { return what_.c_str(); }
    QString debugText() const;

private:
    CallEndReason reason_;
    QString message_;
    std::string what_;
};

struct CallKitEvent {
    CallKitEventType type = CallKitEventType::accepted;
    std::optional<QString> callId;
    std::optional<QVariantMap> body;
    QString debugText() const;
};

// "signalType", "type" or "callId" of a received signal holds something that is not a text.
class CallSignalTypeError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

class CallSignal;
using CallSignalPtr = std::shared_ptr<const CallSignal>;

// One message of the call protocol between the two accounts of a call.
class CallSignal {
public:
    virtual ~CallSignal() = default;
    const QString& signalType() const { return signalType_; }
    const QString& callId() const { return callId_; }
    // The wire object without "sigId".
    virtual QJsonObject toJson() const = 0;

    // The signal a received object stands for, or null when it is none. Throws
    // CallSignalTypeError when its type or call id holds a value that is not a text.
    // nowMs: the receiver's clock, for an invite that carries no time.
    static CallSignalPtr fromJson(const QJsonObject& json, qint64 nowMs);

protected:
    CallSignal(QString signalType, QString callId);
    QJsonObject baseJson() const;

private:
    QString signalType_;
    QString callId_;
};

class CallInviteSignal : public CallSignal {
public:
    static constexpr const char* kType = "call:invite";
    CallInviteSignal(QString callId, QString callerId, QString calleeId, QString callerDisplayName,
                     std::optional<QString> callerAvatarUrl, QString conversationId, qint64 tsMs);
    QString callerId, calleeId, callerDisplayName;
    std::optional<QString> callerAvatarUrl;
    QString conversationId;
    qint64 tsMs;
    QJsonObject toJson() const override;
};

class CallRingingSignal : public CallSignal {
public:
    static constexpr const char* kType = "call:ringing";
    explicit CallRingingSignal(QString callId);
    QJsonObject toJson() const override;
};

class CallOfferSignal : public CallSignal {
public:
    static constexpr const char* kType = "call:offer";
    CallOfferSignal(QString callId, QString sdp, bool isRebuild = false);
    QString sdp;
    bool isRebuild;
    QJsonObject toJson() const override;
};

class CallAnswerSignal : public CallSignal {
public:
    static constexpr const char* kType = "call:answer";
    CallAnswerSignal(QString callId, QString sdp);
    QString sdp;
    QJsonObject toJson() const override;
};

class CallIceSignal : public CallSignal {
public:
    static constexpr const char* kType = "call:ice";
    CallIceSignal(QString callId, QString candidate, std::optional<QString> sdpMid, std::optional<int> sdpMLineIndex);
    QString candidate;
    std::optional<QString> sdpMid;
    std::optional<int> sdpMLineIndex;
    QJsonObject toJson() const override;
};

// The four kinds that carry only a reason text.
class CallReasonSignal : public CallSignal {
public:
    QString reason;
    QJsonObject toJson() const override;

protected:
    CallReasonSignal(QString signalType, QString callId, QString reason);
};

class CallRejectSignal : public CallReasonSignal {
public:
    static constexpr const char* kType = "call:reject";
    explicit CallRejectSignal(QString callId, QString reason = QStringLiteral("declined"));
};

class CallHangupSignal : public CallReasonSignal {
public:
    static constexpr const char* kType = "call:hangup";
    explicit CallHangupSignal(QString callId, QString reason = QStringLiteral("hangup"));
};

class CallBusySignal : public CallReasonSignal {
public:
    static constexpr const char* kType = "call:busy";
    explicit CallBusySignal(QString callId, QString reason = QStringLiteral("busy"));
};

class CallCancelSignal : public CallReasonSignal {
public:
    static constexpr const char* kType = "call:cancel";
    explicit CallCancelSignal(QString callId, QString reason = QStringLiteral("cancelled"));
};

class CallHandledElsewhereSignal : public CallSignal {
public:
    static constexpr const char* kType = "call:handled";
    CallHandledElsewhereSignal(QString callId, QString byDeviceId, QString action = QStringLiteral("answered"));
    QString byDeviceId;
    QString action;
    QJsonObject toJson() const override;
};

class CallRestartNeededSignal : public CallSignal {
public:
    static constexpr const char* kType = "call:restart-needed";
    explicit CallRestartNeededSignal(QString callId);
    QJsonObject toJson() const override;
};

// A received object as a log line may show it: session descriptions and candidates, which
// carry ICE passwords and addresses, are replaced by their length, at any depth.
QString redactedSignalText(const QJsonObject& json);

}  // namespace velm::chat
