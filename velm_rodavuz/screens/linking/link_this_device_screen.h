/*
 * Holds the state of the new device's linking screen and the set of callbacks through which it
 * reaches the rest of the program. QML reads the properties, which share one changed signal, and
 * calls the invokable methods; start() is the coroutine that carries an attempt from preparing to
 * its end. Most private fields belong to a single attempt and are reset by the next start(), while
 * host_, userId_ and close_ last as long as the screen.
 */
#pragma once

#include "velm_chat/models/provisioning.h"
#include "velm_rodavuz/utils/screen_scope.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {
class DeviceProvisioningService;
class DeviceRegistryService;
class EncryptionService;
}  // namespace velm::chat

namespace velm::app {

class WindowLifecycle;

// What the linking screens use of the program; tests and the program fill it.
struct LinkingHost {
    // Returns a reference, so a host whose callback is set must have a service to give; the
    // registry callback below may return null instead.
    std::function<chat::DeviceProvisioningService&()> service;
    std::function<std::shared_ptr<chat::EncryptionService>()> encryption;
    std::function<chat::DeviceRegistryService*()> registry;
    // May be left unset, in which case the screen does not report being offline.
    std::function<bool()> reachable;
    // The program's foreground changes (not owned; none in tests that do not drive it).
    WindowLifecycle* lifecycle = nullptr;
};

// "Link this device": the new device's offer as a QR code and a typed code, the number the
// other device shows, and the finish once the account key arrived.
class LinkThisDeviceScreen : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString stage READ stage NOTIFY changed)
    Q_PROPERTY(QString code READ code NOTIFY changed)
    Q_PROPERTY(int qrSize READ qrSize NOTIFY changed)
    Q_PROPERTY(QString qrModules READ qrModules NOTIFY changed)
    Q_PROPERTY(bool qrFailed READ qrFailed NOTIFY changed)
    Q_PROPERTY(QString remaining READ remaining NOTIFY changed)
    Q_PROPERTY(QString confirmation READ confirmation NOTIFY changed)
    Q_PROPERTY(bool offline READ offline NOTIFY changed)
    Q_PROPERTY(bool registered READ registered NOTIFY changed)
    Q_PROPERTY(QString failureMessage READ failureMessage NOTIFY changed)
    Q_PROPERTY(QString failureDetail READ failureDetail NOTIFY changed)
    Q_PROPERTY(bool windows READ windows NOTIFY changed)

public:
    enum class Stage { preparing, showingCode, confirming, finishing, linked, expired, failed, alreadyLinked, unsupported };

    LinkThisDeviceScreen(LinkingHost host, QString userId, std::function<void()> close, QObject* parent = nullptr);
    ~LinkThisDeviceScreen() override;

    QString stage() const;
    Stage stageValue() const { return stage_; }
    // The code to type is the offer's rid, empty until an offer exists.
    QString code() const { return offer_ ? offer_->rid() : QString(); }
    QString uri() const;
    int qrSize() const { return qrSize_; }
    QString qrModules() const { return qrModules_; }
    bool qrFailed() const { return qrFailed_; }
    QString remaining() const;
    QString confirmation() const;
    bool offline() const;
    // Reads true until finish() has stored a result, so QML sees false only after a registration
    // that did not succeed.
    bool registered() const { return registered_.value_or(true); }
    QString failureMessage() const { return failureMessage_.value_or(QString()); }
    QString failureDetail() const { return failureDetail_.value_or(QString()); }
    bool windows() const { return platform_ == QLatin1String("windows"); }

    Q_INVOKABLE void tryAgain();
    Q_INVOKABLE void cancelAndLeave();
    Q_INVOKABLE void done();
    // Runs the ticker's step now (also when the program returns to the foreground).
    Q_INVOKABLE void tick();

    QCoro::Task<> start();

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<bool> alreadyHoldsAccountKey();
    void onPhase(chat::ProvisioningPhase phase);
    void startTicker();
    // standDown also cancels the service and outdates the running attempt; false is for an expiry
    // that the service itself announced.
    void expire(bool standDown = true);
    void enterConfirmation();
    // Takes the caller's generation so that it can tell whether a newer attempt has replaced it.
    QCoro::Task<> finish(int generation);
    void fail(const QString& message, const std::optional<QString>& detail = std::nullopt);
    void failFromThrown(std::exception_ptr error);
    void failFromResult(const chat::ProvisioningResult& result);
    QCoro::Task<> leave();
    void acquireWakelock();
    void releaseWakelock();
    void setStage(Stage stage);
    void drawCode();

    LinkingHost host_;
    QString userId_;
    std::function<void()> close_;
    ScreenScope scope_;
    Stage stage_ = Stage::preparing;
    std::optional<chat::ProvisioningOffer> offer_;
    QString platform_;
    // Raised by start(), leave() and a stand-down expiry; a coroutine holding an older value must
    // not change the screen.
    int generation_ = 0;
    QMetaObject::Connection phaseConnection_;
    core::TimerHandle ticker_;
    // The value at the last emit, not the exact time left; tick() updates it when the shown second
    // changes.
    qint64 remainingMs_ = 0;
    // Empty in the confirming stage means that the number has not arrived yet.
    std::optional<QString> shownNumber_;
    bool keyArrived_ = false;
    bool finishBegun_ = false;
    // Pairs each enable of the wake lock with one disable.
    bool wakeLockHeld_ = false;
    // Three states: empty before the registration attempt ends, then true or false.
    std::optional<bool> registered_;
    std::optional<QString> failureMessage_;
    std::optional<QString> failureDetail_;
    int qrSize_ = 0;
    // A string of '1' and '0', one per module, which QML splits into rows using qrSize_.
    QString qrModules_;
    bool qrFailed_ = false;
};

}  // namespace velm::app
