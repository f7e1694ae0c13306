/*
 * Declares the model of a device list view: the properties expose its state, the invokable methods
 * start work, and the one signal changed() covers every property. Services arrive through Host as
 * functions, called at the time they are needed. The list is optional, which separates "never
 * loaded" from "loaded and empty", and a failed load is recorded differently depending on whether
 * a list exists.
 */
#pragma once

#include "velm_chat/models/linked_device.h"
#include "velm_rodavuz/utils/screen_scope.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVariantList>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {
class DeviceRegistryService;
}

namespace velm::app {

class DialogService;
class SnackBarHost;
class WindowLifecycle;

// "Linked devices": the account's devices, removing one, and adding one (up to four).
class LinkedDevicesScreen : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool hasList READ hasList NOTIFY changed)
    Q_PROPERTY(bool signedOut READ signedOut NOTIFY changed)
    Q_PROPERTY(QString fatalError READ fatalError NOTIFY changed)
    Q_PROPERTY(bool stale READ stale NOTIFY changed)
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(bool atLimit READ atLimit NOTIFY changed)
    Q_PROPERTY(bool openingLinker READ openingLinker NOTIFY changed)
    Q_PROPERTY(bool thisDeviceMissing READ thisDeviceMissing NOTIFY changed)

public:
    // Used by atLimit(), which compares it with the loaded list; linkDevice() itself does not test
    // it.
    static constexpr int kLimit = 4;

    struct Host {
        std::function<chat::DeviceRegistryService*()> registry;
        std::function<std::optional<QString>()> currentUserId;
        std::function<DialogService&()> dialogs;
        std::function<SnackBarHost&()> snackBars;
        // Opens the existing-device linking page and answers whether a device was linked.
        std::function<QCoro::Task<bool>(QString userId)> openLinker;
        // Returning to the foreground refreshes the list silently (not owned; may be null).
        WindowLifecycle* lifecycle = nullptr;
    };

    explicit LinkedDevicesScreen(Host host, QObject* parent = nullptr);

    bool loading() const { return loading_; }
    // True for an empty list too.
    bool hasList() const { return devices_.has_value(); }
    bool signedOut() const { return fatal_ == QLatin1String("signed-out"); }
    QString fatalError() const { return fatal_.value_or(QString()); }
    bool stale() const { return stale_.has_value(); }
    // Each row: {"id", "name", "platform", "thisDevice", "seen", "linked", "code", "removing"}.
    QVariantList rows() const;
    // False until a list has been loaded.
    bool atLimit() const { return devices_ && devices_->size() >= kLimit; }
    bool openingLinker() const { return openingLinker_; }
    bool thisDeviceMissing() const;

    Q_INVOKABLE void reload();
    Q_INVOKABLE void refreshSilently();
    Q_INVOKABLE void remove(const QString& deviceId);
    Q_INVOKABLE void linkDevice();

    QCoro::Task<> load(bool silent);
    QCoro::Task<> removeDevice(QString deviceId);
    QCoro::Task<> openLinker();

Q_SIGNALS:
    void changed();

private:
    QString nameOf(const QString& deviceId) const;

    Host host_;
    // Gives the coroutines the guards that tell them, after a wait, whether the screen still
    // exists.
    ScreenScope scope_;
    std::optional<QList<chat::LinkedDevice>> devices_;
    bool loading_ = false;
    // Set when a load fails with no list to show, or to "signed-out" when there is no user.
    std::optional<QString> fatal_;
    // The error of a load that failed while an earlier list stays on show.
    std::optional<QString> stale_;
    // Ids whose revocation is running; an id leaves the set when the call ends, whichever way.
    QSet<QString> removing_;
    bool openingLinker_ = false;
    // Number of the newest load; a load holding a lower number discards its result.
    int generation_ = 0;
};

}  // namespace velm::app
