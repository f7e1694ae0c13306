#pragma once

#include "velm_chat/models/call.h"

#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <optional>

namespace velm::platform {
class NativeCallScreen;
enum class NativeCallScreenEvent;
}  // namespace velm::platform

namespace velm::chat {

// The colours of the native incoming-call screen.
struct CallKitTheme {
    QString backgroundColor = QStringLiteral("#000000");
    QString actionColor = QStringLiteral("#FFFFFF");
    QString textColor = QStringLiteral("#FFFFFF");
};

CallKitTheme resolveCallKitTheme();

// The bridge to the phone's native call screen: rings, announces, marks connected, ends and
// lists its calls, and turns its raw events into CallKitEvent values. It never fails its
// caller: on the desktop, which has no native call screen, every command is caught and
// logged and no event arrives.
class CallKitService : public QObject {
    Q_OBJECT
public:
    static constexpr int kRingDurationMs = 30000;

    // The facility in force when none is given.
    explicit CallKitService(platform::NativeCallScreen* screen = nullptr, QObject* parent = nullptr);
    ~CallKitService() override;

    // Subscribes once to the facility's events.
    void start();
    void showIncoming(std::optional<QString> avatarUrl, QString callId, QString callerId, QString callerName);
    // The notice of a call that rang here and ended unanswered.
    void showMissed(std::optional<QString> avatarUrl, QString callId, QString callerId, QString callerName);
    void startOutgoing(QString callId, QString calleeName);
    // The incoming call was answered, on the native screen or in the window.
    void setAnswered(QString callId);
    void setConnected(QString callId);
    void endCall(QString callId);
    // The native side's record of the call, or none.
    std::optional<QVariantMap> activeCallById(const QString& callId);
    // No VoIP token is cached by this bridge.
    std::optional<QString> fetchCachedVoipToken() const { return std::nullopt; }

    // The native incoming-call screen's parameters; the background push path leaves the
    // handle kind unset, the foreground marks it normal.
    static QVariantMap incomingParams(const QString& callId, const QString& callerName,
                                      const std::optional<QString>& avatar, bool foreground);
    static QVariantMap outgoingParams(const QString& callId, const QString& calleeName);

Q_SIGNALS:
    void events(const velm::chat::CallKitEvent& event);

private:
    void handleRawEvent(platform::NativeCallScreenEvent event, const QVariant& body);
    platform::NativeCallScreen& screen() const;

    platform::NativeCallScreen* screen_;
    QMetaObject::Connection subscription_;
    bool started_ = false;
};

// A raw native body as a log line may show it: the call id, and only the length of every
// other value (names, avatar URLs and push tokens are the user's or another account's).
QString redactedNativeBody(const QVariant& body);

}  // namespace velm::chat
