#include "tests/support/fake_notification_daemon.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>

namespace velm::test {

namespace {

const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kName = QStringLiteral("org.freedesktop.Notifications");

}  // namespace

FakeNotificationDaemon::FakeNotificationDaemon(const QString& busAddress, QStringList capabilities)
    : connectionName_(QStringLiteral("fake-notification-daemon-%1").arg(quintptr(this))),
      capabilities_(std::move(capabilities)) {
    if (busAddress.isEmpty()) return;
    bus_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(busAddress, connectionName_));
    if (!bus_->isConnected()) return;
    started_ = bus_->registerObject(kPath, this, QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals) &&
               bus_->registerService(kName);
}

FakeNotificationDaemon::~FakeNotificationDaemon() {
    if (bus_ && bus_->isConnected()) {
        bus_->unregisterService(kName);
        bus_->unregisterObject(kPath);
    }
    bus_.reset();
    QDBusConnection::disconnectFromBus(connectionName_);
}

uint FakeNotificationDaemon::Notify(const QString& appName, uint replacesId, const QString&, const QString& summary,
                                    const QString& body, const QStringList& actions, const QVariantMap& hints, int) {
    const uint id = replacesId != 0 ? replacesId : nextId_++;
    notified << Notified{id, appName, replacesId, summary, body, actions, hints};
    return id;
}

void FakeNotificationDaemon::CloseNotification(uint id) {
    closed << id;
    QDBusMessage signal = QDBusMessage::createSignal(kPath, kName, QStringLiteral("NotificationClosed"));
    signal << id << uint(3);
    bus_->send(signal);
}

QStringList FakeNotificationDaemon::GetCapabilities() { return capabilities_ + QStringList{QStringLiteral("actions")}; }

QString FakeNotificationDaemon::GetServerInformation(QString& vendor, QString& version, QString& specVersion) {
    vendor = QStringLiteral("velm tests");
    version = QStringLiteral("1");
    specVersion = QStringLiteral("1.2");
    return QStringLiteral("fake notification daemon");
}

void FakeNotificationDaemon::click(uint id, const QString& action) {
    QDBusMessage invoked = QDBusMessage::createSignal(kPath, kName, QStringLiteral("ActionInvoked"));
    invoked << id << action;
    bus_->send(invoked);
    QDBusMessage closedSignal = QDBusMessage::createSignal(kPath, kName, QStringLiteral("NotificationClosed"));
    closedSignal << id << uint(2);
    bus_->send(closedSignal);
}

}  // namespace velm::test
