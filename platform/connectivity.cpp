#include "platform/connectivity.h"

#include <QNetworkInformation>

#include <atomic>

namespace velm::platform {

namespace {
std::atomic<Connectivity*> installed{nullptr};
}

Connectivity& Connectivity::instance() {
    Connectivity* c = installed.load(std::memory_order_acquire);
    if (c) return *c;
    // Never destroyed: signal connections of any thread may outlive static destruction.
    static auto* system = new SystemConnectivity();
    return *system;
}

void Connectivity::install(Connectivity* connectivity) { installed.store(connectivity, std::memory_order_release); }

SystemConnectivity::SystemConnectivity() {
    loaded_ = QNetworkInformation::instance() || QNetworkInformation::loadDefaultBackend();
    auto* info = QNetworkInformation::instance();
    if (!loaded_ || !info) return;
    auto emitCurrent = [this]() { Q_EMIT changed(current()); };
    connect(info, &QNetworkInformation::reachabilityChanged, this, emitCurrent);
    connect(info, &QNetworkInformation::transportMediumChanged, this, emitCurrent);
}

QStringList SystemConnectivity::current() const {
    auto* info = QNetworkInformation::instance();
    if (!loaded_ || !info) return {};
    return kindsFor(int(info->reachability()), int(info->transportMedium()));
}

QStringList SystemConnectivity::kindsFor(int reachability, int transportMedium) {
    using R = QNetworkInformation::Reachability;
    using M = QNetworkInformation::TransportMedium;
    switch (R(reachability)) {
    case R::Unknown:
        return {};
    case R::Disconnected:
        return {QStringLiteral("none")};
    default:
        break;
    }
    switch (M(transportMedium)) {
    case M::Ethernet:
        return {QStringLiteral("ethernet")};
    case M::WiFi:
        return {QStringLiteral("wifi")};
    case M::Cellular:
        return {QStringLiteral("mobile")};
    case M::Bluetooth:
        return {QStringLiteral("bluetooth")};
    default:
        return {QStringLiteral("other")};
    }
}

}  // namespace velm::platform
