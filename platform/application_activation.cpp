#include "platform/application_activation.h"

#include "core/clock.h"
#include "core/completer.h"

#include <QDBusConnectionInterface>
#include <QDebug>
#include <QPointer>

namespace velm::platform {

bool ApplicationActivation::startedByBusActivation() { return !qEnvironmentVariableIsEmpty("DBUS_STARTER_BUS_TYPE"); }

ApplicationActivation::ApplicationActivation(QDBusConnection bus, bool startedByBus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), firstCall_(std::make_shared<core::Completer<void>>()) {
    if (!bus_.isConnected() || !bus_.interface()) return;
    if (!bus_.registerObject(kPath, this, QDBusConnection::ExportAllSlots)) {
        qWarning().noquote() << "ACTIVATION: could not export" << kPath;
        return;
    }
    // Queued openings wait for the name: the bus hands them over once it is held.
    const auto reply = bus_.interface()->registerService(kName, QDBusConnectionInterface::DontQueueService,
                                                         QDBusConnectionInterface::DontAllowReplacement);
    ownsName_ = reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered;
    startedByBus_ = startedByBus && ownsName_;
}

ApplicationActivation::~ApplicationActivation() {
    if (!bus_.isConnected()) return;
    bus_.unregisterObject(kPath);
    if (ownsName_) bus_.unregisterService(kName);
}

void ApplicationActivation::Activate(const QVariantMap&) {
    firstCall_->complete();
    Q_EMIT activated();
}

void ApplicationActivation::Open(const QStringList&, const QVariantMap&) {
    firstCall_->complete();
    Q_EMIT activated();
}

void ApplicationActivation::ActivateAction(const QString& action, const QVariantList& parameter, const QVariantMap&) {
    // Completed once this call has been taken in (the waiter resumes inline).
    struct CompleteOnReturn {
        core::Completer<void>& first;
        ~CompleteOnReturn() { first.complete(); }
    } completeOnReturn{*firstCall_};
    if (action != kOpenNotificationAction) {
        qWarning().noquote() << "ACTIVATION: unknown action" << action;
        return;
    }
    if (parameter.isEmpty() || parameter.first().typeId() != QMetaType::QString) {
        qWarning().noquote() << "ACTIVATION: an opened notification without its payload";
        return;
    }
    bool known = false;
    const int id = parameter.size() > 1 ? parameter.at(1).toInt(&known) : 0;
    const Opening opening{parameter.first().toString(), known ? id : 0};
    if (!launchTaken_) {
        // Before the question: the first is the launch's, any more are taps handed on
        // once it is asked.
        if (!launch_) {
            launch_ = opening;
        } else {
            early_ << opening;
        }
        return;
    }
    Q_EMIT notificationOpened(opening.payload, opening.id);
}

QCoro::Task<std::optional<ApplicationActivation::Opening>> ApplicationActivation::takeLaunchOpening() {
    if (startedByBus_ && !launchTaken_ && !firstCall_->isCompleted()) {
        // The bus hands the call over once the name is held: it is on its way.
        const std::shared_ptr<core::Completer<void>> first = firstCall_;
        QPointer<ApplicationActivation> self(this);
        const core::TimerHandle limit = core::clock().singleShot(kStartCallWaitMs, [first]() { first->complete(); });
        co_await first->wait();
        if (!self) co_return std::nullopt;
    }
    if (launchTaken_) co_return std::nullopt;
    launchTaken_ = true;
    // The ones queued behind the launch's are taps, after it.
    const QList<Opening> early = std::exchange(early_, {});
    for (const Opening& opening : early) {
        QMetaObject::invokeMethod(
            this, [this, opening]() { Q_EMIT notificationOpened(opening.payload, opening.id); }, Qt::QueuedConnection);
    }
    co_return std::exchange(launch_, std::nullopt);
}

}  // namespace velm::platform
