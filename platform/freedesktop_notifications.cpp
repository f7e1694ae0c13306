/*
 * Shows chat notifications through the desktop's D-Bus notification service, with one popup per
 * group that later messages replace. show() either sends at once or parks the notification in its
 * popup's next, and answered() records the id the service assigned, then sends what was parked. A
 * popup has at most one Notify call under way, because replacing or closing it needs that id.
 * popups_ holds the state by key, keys_ leads from a notification's id to its key, and shown_
 * leads from the service's id back to the payload for clicks.
 */
#include "platform/freedesktop_notifications.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDebug>
#include <QPointer>
#include <QVariantMap>

namespace velm::platform {

namespace {

const QString kNotificationsInterface = QStringLiteral("org.freedesktop.Notifications");
const QString kOpenAction = QStringLiteral("default");

// Only what starts markup: quotation marks stay as they are, since not every service that
// reads markup turns entities back into characters.
QString escapedForMarkup(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        // Working character by character keeps the ampersand of an entity just written from being
        // escaped again.
        if (c == QLatin1Char('&')) out += QLatin1String("&amp;");
        else if (c == QLatin1Char('<')) out += QLatin1String("&lt;");
        else if (c == QLatin1Char('>')) out += QLatin1String("&gt;");
        else out += c;
    }
    return out;
}

// A service that reads markup in bodies gets other people's texts escaped, so they stay
// text; any other gets them as they are.
QString bodyOf(const LocalNotification& n, bool markup) {
    QStringList lines;
    // A summary of two inbox lines with a summary text gives a body of three lines; without inbox
    // lines it falls back to the plain body.
    if (n.isGroupSummary && !n.inboxLines.isEmpty()) {
        lines = n.inboxLines;
        if (!n.summaryText.isEmpty()) lines << n.summaryText;
    } else {
        lines << n.body;
    }
    if (markup) {
        for (QString& line : lines) line = escapedForMarkup(line);
    }
    return lines.join(QLatin1Char('\n'));
}

}  // namespace

FreedesktopNotifications::FreedesktopNotifications(QDBusConnection bus, QString appName, QObject* parent)
    : LocalNotifications(parent), bus_(std::move(bus)), appName_(std::move(appName)) {
    // Without a bus the capabilities are never asked for; show() and cancel() then throw.
    if (!bus_.isConnected()) return;
    // Only the notification service's own signals count: naming the service makes the bus
    // deliver, and Qt accept, only those sent by the connection that owns its name now.
    bus_.connect(kService, kPath, kNotificationsInterface, QStringLiteral("ActionInvoked"), this,
                 SLOT(onActionInvoked(uint, QString)));
    bus_.connect(kService, kPath, kNotificationsInterface, QStringLiteral("NotificationClosed"), this, SLOT(onClosed(uint, uint)));
    const QDBusMessage ask = QDBusMessage::createMethodCall(kService, kPath, kNotificationsInterface, QStringLiteral("GetCapabilities"));
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(ask), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        // A failed answer counts as no markup, yet still gives markup_ a value: while it has none,
        // show() parks everything.
        const QDBusPendingReply<QStringList> reply = *w;
        // Markup only where the service says it reads it.
        markup_ = !reply.isError() && reply.value().contains(QStringLiteral("body-markup"));
        w->deleteLater();
        // What was shown before the answer goes out now, worded for this service.
        for (auto it = popups_.begin(); it != popups_.end(); ++it) {
            // A popup cancelled before the answer has nothing left in next and is passed over.
            if (it->inFlight || !it->next) continue;
            const LocalNotification next = *std::exchange(it->next, std::nullopt);
            send(it.key(), next);
        }
    });
}

bool FreedesktopNotifications::serviceAvailable() const {
    if (!bus_.isConnected() || !bus_.interface()) return false;
    // A service that is not running still counts when the bus can start it on demand, which the
    // list of activatable names tells. Asking for that list blocks the caller for up to two
    // seconds.
    if (bus_.interface()->isServiceRegistered(kService)) return true;
    const QDBusMessage ask = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                            QStringLiteral("/org/freedesktop/DBus"),
                                                            QStringLiteral("org.freedesktop.DBus"),
                                                            QStringLiteral("ListActivatableNames"));
    // The bus itself answers this, never this process.
    const QDBusMessage names = bus_.call(ask, QDBus::Block, 2000);
    return names.type() == QDBusMessage::ReplyMessage && !names.arguments().isEmpty() &&
           names.arguments().first().toStringList().contains(kService);
}

// An ungrouped notification gets a popup of its own: id 7 becomes "#7". Notifications of one group
// share the group's name as key, and so one popup.
QString FreedesktopNotifications::keyOf(const LocalNotification& n) {
    return n.group.isEmpty() ? QStringLiteral("#") + QString::number(n.id) : n.group;
}

void FreedesktopNotifications::show(const LocalNotification& n) {
    if (!serviceAvailable()) throw LocalNotificationError("no notification service on the session bus");
    const QString key = keyOf(n);
    // Lets cancel() find the group's popup from the id alone.
    keys_.insert(n.id, key);
    Popup& popup = popups_[key];
    // A newer notification overrides a cancel still waiting for the previous one's id.
    popup.closeWhenKnown = false;
    if (popup.inFlight || !markup_) {
        // Waits for the service's capabilities, or for the id of the group's popup it
        // replaces; only the latest counts.
        popup.next = n;
        return;
    }
    send(key, n);
}

// Called only when no Notify is under way for the key, after the capabilities are known.
void FreedesktopNotifications::send(const QString& key, const LocalNotification& n) {
    Popup& popup = popups_[key];
    popup.inFlight = true;
    const QVariantMap hints{{QStringLiteral("category"), QStringLiteral("im.received")},
                            {QStringLiteral("desktop-entry"), QStringLiteral("velm-chat")}};
    const QStringList actions{kOpenAction, QStringLiteral("Open chat")};
    QDBusMessage notify = QDBusMessage::createMethodCall(kService, kPath, kNotificationsInterface, QStringLiteral("Notify"));
    // A server id of 0 asks for a new popup, any other replaces that one; the final -1 leaves the
    // display time to the service.
    notify << appName_ << popup.serverId << QString() << n.title << bodyOf(n, markup_.value_or(false))
           << actions << hints << -1;
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(notify), this);
    // The notification travels with the call, so the id is recorded with the payload that was
    // sent, whatever show() has parked since.
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, key, n](QDBusPendingCallWatcher* w) { answered(key, n, w); });
}

void FreedesktopNotifications::answered(const QString& key, const LocalNotification& n, QDBusPendingCallWatcher* w) {
    w->deleteLater();
    const QDBusPendingReply<uint> reply = *w;
    Popup& popup = popups_[key];
    popup.inFlight = false;
    if (reply.isError() || reply.value() == 0) {
        qWarning().noquote() << "NOTIFICATIONS: the desktop did not show a notification:" << reply.error().message();
    } else {
        const uint serverId = reply.value();
        if (popup.serverId != 0 && popup.serverId != serverId) forget(popup.serverId);
        popup.serverId = serverId;
        shown_.insert(serverId, Shown{n.payload, n.id, key});
    }
    // A cancel came while the call was under way: what was parked is dropped too, and the popup
    // closes now that its id is known.
    if (popup.closeWhenKnown) {
        popup.closeWhenKnown = false;
        popup.next.reset();
        if (popup.serverId != 0) close(popup.serverId);
        return;
    }
    if (std::optional<LocalNotification> next = std::exchange(popup.next, std::nullopt)) send(key, *next);
}

void FreedesktopNotifications::cancel(int id, const QString& group) {
    if (!bus_.isConnected()) throw LocalNotificationError("no session bus");
    // A given group wins over the id. An unknown id yields an empty key, which keyOf() never
    // produces, so nothing is found and the call does nothing.
    const QString key = group.isEmpty() ? keys_.value(id) : group;
    const auto it = popups_.find(key);
    if (it == popups_.end()) return;
    if (it->inFlight) {
        it->closeWhenKnown = true;
        return;
    }
    it->next.reset();  // still waiting for the service's capabilities
    if (it->serverId != 0) close(it->serverId);
}

QCoro::Task<std::optional<NotificationLaunchDetails>> FreedesktopNotifications::launchDetails() {
    // With no activation to ask, or no opening from it, the default details are returned.
    if (!activation_) co_return NotificationLaunchDetails{};
    auto taking = activation_->takeLaunchOpening();
    const std::optional<ApplicationActivation::Opening> opening = co_await std::move(taking);
    if (!opening) co_return NotificationLaunchDetails{};
    co_return NotificationLaunchDetails{true, opening->payload, opening->id};
}

void FreedesktopNotifications::followActivation(ApplicationActivation* activation) {
    activation_ = activation;
    if (!activation) return;
    // Openings that arrive through the activation leave by the same signal as clicks on a popup,
    // so listeners need only activated.
    connect(activation, &ApplicationActivation::notificationOpened, this, &FreedesktopNotifications::activated);
}

void FreedesktopNotifications::close(uint serverId) {
    QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kNotificationsInterface, QStringLiteral("CloseNotification"));
    message << serverId;
    bus_.asyncCall(message);
    // Forgotten without waiting for the service; its NotificationClosed signal then finds no entry
    // and changes nothing.
    forget(serverId);
}

void FreedesktopNotifications::onActionInvoked(uint serverId, const QString& action) {
    const auto it = shown_.constFind(serverId);
    if (it == shown_.cend()) return;  // another program's notification
    if (action != kOpenAction) return;
    // Copied because a listener may cancel the notification during the signal, which erases the
    // entry.
    const Shown opened = *it;
    Q_EMIT activated(opened.payload, opened.id);
}

// Dismissed, expired or closed on request: the reason makes no difference.
void FreedesktopNotifications::onClosed(uint serverId, uint) { forget(serverId); }

void FreedesktopNotifications::forget(uint serverId) {
    const auto it = shown_.find(serverId);
    if (it == shown_.end()) return;
    // Copied before the erase below destroys the entry it comes from.
    const QString key = it->group;
    shown_.erase(it);
    const auto popup = popups_.find(key);
    if (popup != popups_.end() && popup->serverId == serverId && !popup->inFlight) {
        popups_.erase(popup);
        // Every id that led to this popup goes with it, since a group's popup may have stood for
        // several notifications.
        for (auto k = keys_.begin(); k != keys_.end();) k = k.value() == key ? keys_.erase(k) : std::next(k);
    } else if (popup != popups_.end() && popup->serverId == serverId) {
        // With a replacement under way the popup must stay, as its reply and anything parked still
        // need it. Only the closed id is cleared.
        popup->serverId = 0;
    }
}

}  // namespace velm::platform
