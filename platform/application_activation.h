#pragma once

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::core {
template <typename T>
class Completer;
}

namespace velm::platform {

// The program's org.freedesktop.Application object under its well-known name on the session
// bus. The bus starts the program for a call to that name when none runs (its service file
// names the program), so a notification server that activates the "open-notification" action
// with a notification's payload opens it in a running program and starts one otherwise.
class ApplicationActivation : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")

public:
    static inline const QString kName = QStringLiteral("chat.velm.VelmChat");
    static inline const QString kPath = QStringLiteral("/chat/velm/VelmChat");
    static inline const QString kOpenNotificationAction = QStringLiteral("open-notification");
    // How long a program the bus started waits for the call it was started for.
    static constexpr qint64 kStartCallWaitMs = 2000;

    // startedByBus: the bus started this process for a call to the name (it then says so
    // in the process's environment).
    explicit ApplicationActivation(QDBusConnection bus, bool startedByBus = startedByBusActivation(),
                                   QObject* parent = nullptr);
    ~ApplicationActivation() override;

    struct Opening {
        QString payload;
        int id = 0;
    };

    // Whether this process holds the name (a second instance does not).
    bool ownsName() const { return ownsName_; }
    // The opening that started this run: the first one that came before this was asked,
    // once; a program the bus started waits for the call it was started for first (at most
    // kStartCallWaitMs). Every opening after the question is signalled instead.
    QCoro::Task<std::optional<Opening>> takeLaunchOpening();
    static bool startedByBusActivation();

public Q_SLOTS:
    void Activate(const QVariantMap& platformData);
    void Open(const QStringList& uris, const QVariantMap& platformData);
    // "open-notification" with the notification's payload and, when known, its id.
    void ActivateAction(const QString& action, const QVariantList& parameter, const QVariantMap& platformData);

Q_SIGNALS:
    void activated();
    // A notification opened after the launch's was asked for.
    void notificationOpened(const QString& payload, int id);

private:
    QDBusConnection bus_;
    bool ownsName_ = false;
    bool startedByBus_ = false;
    // Completed by the first call to the name, or when the wait for it ends.
    std::shared_ptr<core::Completer<void>> firstCall_;
    bool launchTaken_ = false;
    std::optional<Opening> launch_;
    QList<Opening> early_;
};

}  // namespace velm::platform
