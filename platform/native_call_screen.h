#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <stdexcept>

namespace velm::platform {

// A command the native call screen could not carry out.
class NativeCallScreenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the operating system's own call screen reports.
enum class NativeCallScreenEvent {
    voipTokenUpdated,
    incoming,
    accepted,
    declined,
    ended,
    timeout,
    callbackTapped,
    toggleMute,
    audioSessionToggled,
    started,
    connected,
    other,
};

// The phone's native call screen: rings an incoming call, announces an outgoing one and
// reports what the user did there. The desktop has none: the default facility throws on
// every command and never emits.
class NativeCallScreen : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Each throws NativeCallScreenError when the command could not be carried out.
    virtual void showIncoming(const QVariantMap& params) = 0;
    virtual void startOutgoing(const QVariantMap& params) = 0;
    // A call that rang here ended unanswered: its missed-call notice, in the ring's place.
    virtual void showMissed(const QVariantMap& params) = 0;
    // The call was answered, here or on the native screen: a ring still shown goes. A phone's
    // screen does this by itself.
    virtual void setAnswered(const QString&) {}
    virtual void setConnected(const QString& callId) = 0;
    virtual void endCall(const QString& callId) = 0;
    // The calls the native side holds, as it lists them.
    virtual QVariant activeCalls() = 0;

    // This thread's facility: the installed one, else the one without a native side.
    static NativeCallScreen& instance();
    // Installs a facility for this thread (null restores the default); the caller keeps it.
    static void install(NativeCallScreen* screen);

Q_SIGNALS:
    void rawEvent(velm::platform::NativeCallScreenEvent event, const QVariant& body);
};

}  // namespace velm::platform
