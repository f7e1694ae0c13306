#include "platform/desktop_call_screen.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDebug>
#include <QFileInfo>
#include <QMetaObject>
#include <QUrl>
#include <QVariantList>

namespace velm::platform {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
const QString kAccept = QStringLiteral("accept");
const QString kDecline = QStringLiteral("decline");
const QString kOpen = QStringLiteral("default");
constexpr uchar kNormalUrgency = 1;
constexpr uchar kCriticalUrgency = 2;

QString text(const QVariantMap& params, const char* key) { return params.value(QLatin1String(key)).toString(); }

}  // namespace

DesktopCallScreen::DesktopCallScreen(QDBusConnection bus, QString appName, Hooks hooks, QObject* parent)
    : bus_(std::move(bus)), appName_(std::move(appName)), hooks_(std::move(hooks)) {
    setParent(parent);
    if (!bus_.isConnected()) return;
    // Only the notification service's own signals count: naming the service makes the bus
    // deliver, and Qt accept, only those sent by the connection that owns its name now, so
    // no other program on the bus can answer or decline a call by a guessed id.
    bus_.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this, SLOT(onActionInvoked(uint, QString)));
    bus_.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this, SLOT(onClosed(uint, uint)));
}

DesktopCallScreen::~DesktopCallScreen() = default;

bool DesktopCallScreen::serviceAvailable() const {
    return bus_.isConnected() && bus_.interface() && bus_.interface()->isServiceRegistered(kService);
}

QVariantMap DesktopCallScreen::pictureHints(const QVariantMap& params) const {
    const QString avatar = text(params, "avatar");
    std::optional<QString> file;
    if (!avatar.isEmpty() && QFileInfo(avatar).isFile()) {
        file = avatar;
    } else if (hooks_.pictureFile) {
        file = hooks_.pictureFile(text(params, "callerId"), text(params, "nameCaller"), avatar);
    }
    if (!file || file->isEmpty()) return {};
    return {{QStringLiteral("image-path"), QUrl::fromLocalFile(*file).toString()}};
}

DesktopCallScreen::Popup DesktopCallScreen::ringPopup(const QVariantMap& params) const {
    QVariantMap hints = pictureHints(params);
    hints.insert(QStringLiteral("category"), QStringLiteral("call.incoming"));
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(kCriticalUrgency));
    hints.insert(QStringLiteral("resident"), true);
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("velm-chat"));
    return Popup{text(params, "nameCaller"), QStringLiteral("Incoming voice call"),
                 QStringList{kAccept, text(params, "textAccept"), kDecline, text(params, "textDecline")}, hints};
}

DesktopCallScreen::Popup DesktopCallScreen::missedPopup(const QVariantMap& params) const {
    QVariantMap hints = pictureHints(params);
    hints.insert(QStringLiteral("category"), QStringLiteral("call.unanswered"));
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(kNormalUrgency));
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("velm-chat"));
    return Popup{text(params, "nameCaller"), QStringLiteral("Missed voice call"), QStringList{kOpen, QStringLiteral("Open")},
                 hints};
}

void DesktopCallScreen::showIncoming(const QVariantMap& params) {
    // The window asks for attention even where no notification can be shown.
    if (hooks_.requestAttention) hooks_.requestAttention();
    if (!serviceAvailable()) throw NativeCallScreenError("no notification service on the session bus");
    const QString callId = text(params, "id");
    if (callId.isEmpty()) throw NativeCallScreenError("an incoming call without an id");
    Ring& ring = rings_[callId];
    ring.ended = false;
    ring.missed = false;
    ring.accepted = false;
    ring.closeWhenKnown = false;
    // Not a phone's "duration": a desktop rings for as long as the caller does, and the
    // caller's limit ends it as missed. Only a ring that outlives its call's row has lost
    // its caller (a crash, a lost network) and gives up by itself.
    ring.lostCaller = core::clock().singleShot(kCallerLostMs, [this, callId] {
        const auto it = rings_.find(callId);
        if (it == rings_.end() || it->second.accepted || it->second.ended || it->second.missed) return;
        Q_EMIT rawEvent(NativeCallScreenEvent::timeout, QVariantMap{{QStringLiteral("id"), callId}});
    });
    send(callId, ringPopup(params));
}

void DesktopCallScreen::showMissed(const QVariantMap& params) {
    if (!serviceAvailable()) throw NativeCallScreenError("no notification service on the session bus");
    const QString callId = text(params, "id");
    Ring& ring = rings_[callId];
    ring.missed = true;
    ring.closeWhenKnown = false;
    ring.lostCaller = {};
    send(callId, missedPopup(params));
}

void DesktopCallScreen::send(const QString& callId, const Popup& popup) {
    Ring& ring = rings_[callId];
    if (ring.inFlight) {
        // Replaces the notification under way once its id is known; only the latest counts.
        ring.next = popup;
        return;
    }
    ring.inFlight = true;
    QDBusMessage notify = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    notify << appName_ << ring.serverId << QStringLiteral("velm-chat") << popup.summary << popup.body << popup.actions
           << popup.hints << (ring.missed ? -1 : 0);
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(notify), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, callId](QDBusPendingCallWatcher* w) { answered(callId, w); });
}

void DesktopCallScreen::answered(const QString& callId, QDBusPendingCallWatcher* w) {
    w->deleteLater();
    const QDBusPendingReply<uint> reply = *w;
    const auto it = rings_.find(callId);
    if (it == rings_.end()) return;
    Ring& ring = it->second;
    ring.inFlight = false;
    if (reply.isError() || reply.value() == 0) {
        qWarning().noquote() << "NOTIFICATIONS: the desktop did not show the call's notification:" << reply.error().message();
    } else {
        ring.serverId = reply.value();
    }
    if (std::optional<Popup> next = std::exchange(ring.next, std::nullopt)) {
        send(callId, *next);
        return;
    }
    if (ring.closeWhenKnown) close(callId);
}

void DesktopCallScreen::setAnswered(const QString& callId) {
    const auto it = rings_.find(callId);
    if (it == rings_.end() || it->second.missed || it->second.ended) return;
    // Answered, here or in the window: the ring is over, and its buttons with it.
    it->second.accepted = true;
    it->second.lostCaller = {};
    close(callId);
}

void DesktopCallScreen::setConnected(const QString& callId) { setAnswered(callId); }

void DesktopCallScreen::endCall(const QString& callId) {
    const auto it = rings_.find(callId);
    if (it == rings_.end()) return;
    it->second.ended = true;
    it->second.lostCaller = {};
    if (it->second.missed) return;
    // The call's missed notice may follow in this same turn and take the ring's place.
    QMetaObject::invokeMethod(
        this,
        [this, callId] {
            const auto ring = rings_.find(callId);
            if (ring != rings_.end() && ring->second.ended && !ring->second.missed) close(callId);
        },
        Qt::QueuedConnection);
}

void DesktopCallScreen::close(const QString& callId) {
    const auto it = rings_.find(callId);
    if (it == rings_.end()) return;
    Ring& ring = it->second;
    if (ring.inFlight) {
        ring.next.reset();
        ring.closeWhenKnown = true;
        return;
    }
    if (ring.serverId != 0) {
        QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("CloseNotification"));
        message << ring.serverId;
        bus_.asyncCall(message);
    }
    // An answered call stays listed as accepted until it ends.
    if (ring.ended) {
        rings_.erase(it);
    } else {
        ring.serverId = 0;
        ring.closeWhenKnown = false;
    }
}

QVariant DesktopCallScreen::activeCalls() {
    QVariantList calls;
    for (const auto& [id, ring] : rings_) {
        if (ring.ended || ring.missed) continue;
        calls << QVariantMap{{QStringLiteral("id"), id}, {QStringLiteral("isAccepted"), ring.accepted}};
    }
    return calls;
}

std::optional<QString> DesktopCallScreen::callOf(uint serverId) const {
    if (serverId == 0) return std::nullopt;
    for (const auto& [id, ring] : rings_) {
        if (ring.serverId == serverId) return id;
    }
    return std::nullopt;
}

void DesktopCallScreen::onActionInvoked(uint serverId, const QString& action) {
    const std::optional<QString> callId = callOf(serverId);
    if (!callId) return;  // another program's notification
    Ring& ring = rings_[*callId];
    const QVariantMap body{{QStringLiteral("id"), *callId}};
    if (ring.missed) {
        if (hooks_.bringForward) hooks_.bringForward();
        return;
    }
    if (ring.accepted) return;  // a late click on a ring that was answered already
    if (action == kAccept) {
        if (hooks_.bringForward) hooks_.bringForward();
        setAnswered(*callId);
        Q_EMIT rawEvent(NativeCallScreenEvent::accepted, body);
    } else if (action == kDecline) {
        Q_EMIT rawEvent(NativeCallScreenEvent::declined, body);
    } else if (action == kOpen) {
        if (hooks_.bringForward) hooks_.bringForward();
    }
}

void DesktopCallScreen::onClosed(uint serverId, uint) {
    const std::optional<QString> callId = callOf(serverId);
    if (!callId) return;
    const auto it = rings_.find(*callId);
    Ring& ring = it->second;
    ring.serverId = 0;
    // A dismissed ring leaves the call ringing in the window; a missed call's notice is done.
    if (ring.missed || ring.ended) rings_.erase(it);
}

}  // namespace velm::platform
