#pragma once

#include "core/clock.h"
#include "platform/native_call_screen.h"

#include <QDBusConnection>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <optional>
#include <unordered_map>

class QDBusPendingCallWatcher;

namespace velm::platform {

// The call screen of this desktop: an incoming call rings as the desktop's own incoming-call
// notification (org.freedesktop.Notifications, category "call.incoming", critical) with the
// caller's name and picture and "Accept" / "Decline" buttons that report as the phone's
// buttons do, and the window asks for the user's attention. The ring lasts as long as the
// caller rings; the notification closes once the call is answered (by its button or in the
// window) or ends, or turns into the missed-call notification; a ring that outlives its
// call's row times out, its caller lost. Only the notification
// service's own signals are heard. An outgoing call needs nothing here.
class DesktopCallScreen final : public NativeCallScreen {
    Q_OBJECT
public:
    // A call's row lives this long after it was placed: a ring still going then (past the
    // caller's own 45 s) has lost its caller and times out.
    static constexpr qint64 kCallerLostMs = 60000;

    struct Hooks {
        // The window asks for attention: a call rings.
        std::function<void()> requestAttention;
        // The window comes forward: the user accepted, or opened a call's notification.
        std::function<void()> bringForward;
        // A picture file for the caller (their id, name and the avatar URL the call carries),
        // or none; a local file as the avatar is used as it is.
        std::function<std::optional<QString>(const QString& callerId, const QString& name, const QString& avatarUrl)>
            pictureFile;
    };

    DesktopCallScreen(QDBusConnection bus, QString appName, Hooks hooks, QObject* parent = nullptr);
    ~DesktopCallScreen() override;

    // Throws when no notification service is on the bus (the window still asks for attention).
    void showIncoming(const QVariantMap& params) override;
    void startOutgoing(const QVariantMap&) override {}
    void showMissed(const QVariantMap& params) override;
    void setAnswered(const QString& callId) override;
    void setConnected(const QString& callId) override;
    void endCall(const QString& callId) override;
    // {"id", "isAccepted"} of each call ringing or answered here.
    QVariant activeCalls() override;

private Q_SLOTS:
    void onActionInvoked(uint serverId, const QString& action);
    void onClosed(uint serverId, uint reason);

private:
    struct Popup {
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
    };
    struct Ring {
        uint serverId = 0;
        bool inFlight = false;
        bool accepted = false;
        bool ended = false;
        bool missed = false;
        // What waits for the id of the notification under way.
        std::optional<Popup> next;
        bool closeWhenKnown = false;
        core::TimerHandle lostCaller;
    };
    Popup ringPopup(const QVariantMap& params) const;
    Popup missedPopup(const QVariantMap& params) const;
    QVariantMap pictureHints(const QVariantMap& params) const;
    bool serviceAvailable() const;
    void send(const QString& callId, const Popup& popup);
    void answered(const QString& callId, QDBusPendingCallWatcher* watcher);
    void close(const QString& callId);
    std::optional<QString> callOf(uint serverId) const;

    QDBusConnection bus_;
    QString appName_;
    Hooks hooks_;
    std::unordered_map<QString, Ring> rings_;
};

}  // namespace velm::platform
