/*
 * Holds the account's device list for a view and runs three asynchronous jobs on it: loading it,
 * removing a device and opening the linking page. Each public entry starts a coroutine, which
 * changes the members and emits changed(); the view then reads rows() afresh. After every co_await
 * the coroutine checks its scope guard before touching a member, because the screen may be gone by
 * then. Loads are numbered as well, so that an overtaken one drops its answer. A removal and a
 * finished linking page both end in a silent load, which brings the list back in line with the
 * registry.
 */
#include "velm_rodavuz/screens/linking/linked_devices_screen.h"

#include "core/async.h"
#include "core/date_time.h"
#include "velm_chat/services/identity/device_registry_service.h"
#include "velm_rodavuz/screens/linking/linking_texts.h"
#include "velm_rodavuz/services/app_lifecycle.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/snack_bar_host.h"

#include <QHash>
#include <QPointer>
#include <QVariantMap>

namespace velm::app {

LinkedDevicesScreen::LinkedDevicesScreen(Host host, QObject* parent) : QObject(parent), host_(std::move(host)) {
    if (host_.lifecycle) {
        // With this as the context object, Qt drops the connection when the screen is destroyed,
        // so the lambda cannot run on a dead screen.
        connect(host_.lifecycle, &WindowLifecycle::stateChanged, this, [this](AppLifecycleState state) {
            if (state == AppLifecycleState::resumed) refreshSilently();
        });
    }
}

QVariantList LinkedDevicesScreen::rows() const {
    QVariantList out;
    if (!devices_) return out;
    // Names are counted in a first pass, so that the second can tell which ones need a code. Two
    // "Pixel" devices on "android" count 2 and both get one; "Pixel" on "android" and "Pixel" on
    // "linux" are different keys and count 1 each.
    QHash<QString, int> seen;
    for (const auto& d : *devices_) ++seen[linking_texts::deviceDisplayName(d) + u'|' + d.platform];
    // One clock reading serves all rows, so their labels agree with each other.
    const core::DateTime now = core::DateTime::nowUtc();
    for (const auto& d : *devices_) {
        const QString name = linking_texts::deviceDisplayName(d);
        const bool ambiguous = seen.value(name + u'|' + d.platform) > 1;
        // The code is the first six characters of the id: "a1b2c3d4" gives "Device code a1b2c3".
        out.append(QVariantMap{
            {"id", d.deviceId},
            {"name", name},
            {"platform", d.platform},
            {"thisDevice", d.isThisDevice},
            {"seen", d.isThisDevice ? QStringLiteral("Active now — you are using it")
                                    : linking_texts::lastSeenLabel(now, d.lastSeenAt)},
            {"linked", linking_texts::linkedLabel(d)},
            {"code", ambiguous ? QStringLiteral("Device code ") + d.deviceId.left(6) : QString()},
            {"removing", removing_.contains(d.deviceId)},
        });
    }
    return out;
}

bool LinkedDevicesScreen::thisDeviceMissing() const {
    // Without a list, or with an empty one, nothing is claimed; the answer is true only when other
    // devices are listed and this one is not among them.
    if (!devices_ || devices_->isEmpty()) return false;
    return std::none_of(devices_->begin(), devices_->end(), [](const chat::LinkedDevice& d) { return d.isThisDevice; });
}

QString LinkedDevicesScreen::nameOf(const QString& deviceId) const {
    if (devices_) {
        for (const auto& d : *devices_) {
            if (d.deviceId == deviceId) return linking_texts::deviceDisplayName(d);
        }
    }
    return QStringLiteral("This device");
}

void LinkedDevicesScreen::reload() { core::start(load(false), QStringLiteral("linked devices: load")); }
void LinkedDevicesScreen::refreshSilently() { core::start(load(true), QStringLiteral("linked devices: refresh")); }

QCoro::Task<> LinkedDevicesScreen::load(bool silent) {
    const std::optional<QString> user = host_.currentUserId ? host_.currentUserId() : std::nullopt;
    // "signed-out" is a marker that signedOut() compares with; the two spellings must stay the
    // same.
    if (!user || user->isEmpty()) {
        loading_ = false;
        fatal_ = QStringLiteral("signed-out");
        stale_.reset();
        Q_EMIT changed();
        co_return;
    }
    // Only the newest load may write its result. If load 1 is waiting when load 2 starts,
    // generation_ becomes 2, and load 1 later finds 1 != 2 and leaves. Load 2 then clears
    // loading_, even if it is a silent one.
    const int generation = ++generation_;
    // A silent load leaves the spinner and the stale mark as they are until its answer arrives.
    if (!silent) {
        loading_ = true;
        stale_.reset();
        if (!devices_) fatal_.reset();
        Q_EMIT changed();
    }
    const auto guard = scope_.guard();
    chat::DeviceRegistryService* registry = host_.registry ? host_.registry() : nullptr;
    std::optional<QList<chat::LinkedDevice>> listed;
    QString error;
    try {
        // Thrown so that a missing registry ends in the same error handling as a failed call.
        if (!registry) throw std::runtime_error("the device registry is not running");
        auto listing = registry->listDevices(*user);
        listed = co_await std::move(listing);
    } catch (...) {
        error = core::currentExceptionText();
    }
    if (!guard.alive() || generation != generation_) co_return;
    loading_ = false;
    // A failed load never discards a list that is already there: it only marks it stale. The error
    // becomes fatal when there is nothing to show.
    if (listed) {
        devices_ = linking_texts::sortedForList(*listed);
        fatal_.reset();
        stale_.reset();
    } else if (!devices_) {
        fatal_ = error;
    } else {
        stale_ = error;
    }
    Q_EMIT changed();
}

void LinkedDevicesScreen::remove(const QString& deviceId) {
    core::start(removeDevice(deviceId), QStringLiteral("linked devices: remove"));
}

// The id is taken by value because the coroutine outlives the caller's reference.
QCoro::Task<> LinkedDevicesScreen::removeDevice(QString deviceId) {
    // Read before the first wait, since the device may have left the list by the time the closing
    // message needs its name.
    const QString name = nameOf(deviceId);
    const auto guard = scope_.guard();
    DialogRequest request{
        QStringLiteral("Remove ") + name + u'?',
        // The removal ends the device's sign-in at the server at once, so no hour of grace is promised.
        name + QStringLiteral(" stops being one of your devices straight away: it is signed out, it will not get your new "
                              "messages, and it cannot add itself back — someone would have to link it again from a "
                              "device you still have."),
        QStringList{QStringLiteral("Cancel"), QStringLiteral("Remove")}, true};
    auto asking = host_.dialogs().ask(request);
    const std::optional<QString> answer = co_await std::move(asking);
    // No answer counts as Cancel. removing_ is tested after the dialog, because another dialog for
    // the same device may have been confirmed meanwhile; only one revocation per id runs at a
    // time.
    if (!guard.alive() || answer != QStringLiteral("Remove") || removing_.contains(deviceId)) co_return;
    removing_.insert(deviceId);
    Q_EMIT changed();
    bool removed = false;
    chat::DeviceRegistryService* registry = host_.registry ? host_.registry() : nullptr;
    try {
        // Without a registry, removed stays false and the user gets the same notice as after a
        // failed call.
        if (registry) {
            auto revoking = registry->revokeDevice(deviceId);
            removed = co_await std::move(revoking);
        }
    } catch (...) {
        removed = false;
    }
    if (!guard.alive()) co_return;
    removing_.remove(deviceId);
    if (removed) {
        if (devices_) {
            // Taken out locally so the row disappears at once, without waiting for the refresh
            // below.
            devices_->removeIf([&](const chat::LinkedDevice& d) { return d.deviceId == deviceId; });
        }
        Q_EMIT changed();
        host_.snackBars().show(name + QStringLiteral(" was removed."));
        refreshSilently();
        co_return;
    }
    Q_EMIT changed();
    // The action may be pressed after the screen is gone, hence the QPointer. Trying again goes
    // through remove(), so the question is asked once more.
    QPointer<LinkedDevicesScreen> self(this);
    host_.snackBars().showWithAction(QStringLiteral("Could not remove ") + name +
                                         QStringLiteral(". Either it is the last device left on your account, or the "
                                                        "connection dropped."),
                                     QStringLiteral("Try again"), [self, deviceId] {
                                         if (self) self->remove(deviceId);
                                     });
}

void LinkedDevicesScreen::linkDevice() { core::start(openLinker(), QStringLiteral("linked devices: link")); }

QCoro::Task<> LinkedDevicesScreen::openLinker() {
    // A second press does nothing while a linking page is open; the flag is set before the first
    // wait.
    if (openingLinker_) co_return;
    const std::optional<QString> user = host_.currentUserId ? host_.currentUserId() : std::nullopt;
    if (!user || user->isEmpty()) {
        host_.snackBars().show(QStringLiteral("You are signed out. Sign in again to link a device."));
        co_return;
    }
    openingLinker_ = true;
    Q_EMIT changed();
    const auto guard = scope_.guard();
    bool linked = false;
    try {
        auto opening = host_.openLinker(*user);
        linked = co_await std::move(opening);
    } catch (...) {
        // The flag has to be cleared before rethrowing, or linkDevice() would stay blocked for the
        // rest of the screen's life.
        if (guard.alive()) {
            openingLinker_ = false;
            Q_EMIT changed();
        }
        throw;
    }
    if (!guard.alive()) co_return;
    if (linked) host_.snackBars().show(QStringLiteral("Device linked."));
    openingLinker_ = false;
    Q_EMIT changed();
    // Runs whether or not a device was linked.
    refreshSilently();
}

}  // namespace velm::app
