/*
 * Registers the three linking screens by name, each with a factory that builds a model and returns
 * it with the address of its QML view, and supplies the services they use. The device list and the
 * scan page work as a pair. The list pushes the scan page with a pointer to an outcome object and
 * waits for it to close; the page's callback writes the result there before popping, and the
 * waiting coroutine returns it.
 */
#include "velm_rodavuz/screens/linking/linking_section.h"

#include "core/async.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/encryption/supabase_encryption_backend.h"
#include "velm_chat/services/identity/device_provisioning_service.h"
#include "velm_chat/services/identity/device_registry_service.h"
#include "velm_chat/services/network/network_health.h"
#include "velm_rodavuz/screens/home/screen_registry.h"
#include "velm_rodavuz/screens/linking/link_device_scan_screen.h"
#include "velm_rodavuz/screens/linking/linked_devices_screen.h"
#include "velm_rodavuz/services/navigator.h"

#include <QPointer>

namespace velm::app {

namespace {

const QUrl kLinkThisDeviceView(QStringLiteral("qrc:/velm/qml/linking/LinkThisDeviceScreen.qml"));
const QUrl kLinkDeviceScanView(QStringLiteral("qrc:/velm/qml/linking/LinkDeviceScanScreen.qml"));
const QUrl kLinkedDevicesView(QStringLiteral("qrc:/velm/qml/linking/LinkedDevicesScreen.qml"));

// What the existing-device page reports to the list that opened it.
class LinkOutcome : public QObject {
public:
    // Stays false if the page closes without reporting, so leaving it early counts as nothing
    // linked.
    bool linked = false;
};

}  // namespace

LinkingHost programLinkingHost() {
    LinkingHost host;
    // The host holds functions, so a service is looked up when it is asked for and not while the
    // host is being built.
    host.service = []() -> chat::DeviceProvisioningService& { return chat::DeviceProvisioningService::instance(); };
    host.encryption = [] {
        // Every call builds a new service on a new backend; a caller that needs the same one again
        // has to keep the pointer.
        return std::make_shared<chat::EncryptionService>(
            std::make_shared<chat::SupabaseEncryptionBackend>(chat::SupabaseEncryptionBackend::throughQueryService()));
    };
    host.registry = [] { return chat::DeviceRegistryService::instance(); };
    host.reachable = [] { return chat::NetworkHealth::isReachable().value(); };
    return host;
}

void defineLinkingSection(LinkingSectionHost host) {
    // The factories capture the host by value, since they run long after this function has
    // returned.
    ScreenRegistry::define(QStringLiteral("LinkThisDeviceScreen"), [host](const ScreenRequest& request, QObject* parent) {
        auto navigator = host.navigator;
        auto* model = new LinkThisDeviceScreen(host.linking, request.arguments.value(QStringLiteral("userId")).toString(),
                                               [navigator] { navigator().pop(); }, parent);
        core::start(model->start(), QStringLiteral("link this device: start"));
        return ScreenInstance{kLinkThisDeviceView, model};
    });
    ScreenRegistry::define(QStringLiteral("LinkDeviceScanScreen"), [host](const ScreenRequest& request, QObject* parent) {
        auto navigator = host.navigator;
        // The outcome belongs to the coroutine that pushed the page. The QPointer becomes null if
        // that object is destroyed first, and the report is then dropped.
        QPointer<QObject> outcome = request.arguments.value(QStringLiteral("outcome")).value<QObject*>();
        auto* model = new LinkDeviceScanScreen(
            host.linking, request.arguments.value(QStringLiteral("userId")).toString(),
            [navigator, outcome](bool linked) {
                // The cast is unchecked: LinkOutcome has no Q_OBJECT macro, so qobject_cast cannot
                // be used on it. Whoever pushes this page must pass a LinkOutcome or nothing. The
                // flag is written before pop(), because closing the page is what lets the waiting
                // side read it.
                if (auto* o = static_cast<LinkOutcome*>(outcome.data())) o->linked = linked;
                navigator().pop();
            },
            parent);
        return ScreenInstance{kLinkDeviceScanView, model};
    });
    ScreenRegistry::define(QStringLiteral("LinkedDevicesScreen"), [host](const ScreenRequest&, QObject* parent) {
        LinkedDevicesScreen::Host screenHost;
        screenHost.registry = host.linking.registry;
        screenHost.currentUserId = host.currentUserId;
        screenHost.dialogs = host.dialogs;
        screenHost.snackBars = host.snackBars;
        screenHost.lifecycle = host.linking.lifecycle;
        auto navigator = host.navigator;
        screenHost.openLinker = [navigator](QString userId) -> QCoro::Task<bool> {
            // Lives in the coroutine's frame until the page has closed; the page arguments carry
            // only a plain pointer to it.
            auto outcome = std::make_unique<LinkOutcome>();
            const int handle = navigator().push(
                QStringLiteral("LinkDeviceScanScreen"),
                QVariantMap{{"userId", userId}, {"outcome", QVariant::fromValue<QObject*>(outcome.get())}});
            // The captured navigator belongs to the lambda and not to the coroutine's frame, so it
            // is used before the wait only. After it, just the local outcome is read.
            auto waiting = waitUntilClosed(navigator(), handle);
            co_await std::move(waiting);
            co_return outcome->linked;
        };
        auto* model = new LinkedDevicesScreen(std::move(screenHost), parent);
        // The constructor loads nothing, so the first load is started here.
        model->reload();
        return ScreenInstance{kLinkedDevicesView, model};
    });
}

}  // namespace velm::app
