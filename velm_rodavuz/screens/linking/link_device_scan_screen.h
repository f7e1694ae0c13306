/*
 * Drives the sending side of device linking as a stage machine that QML reads through string and
 * bool properties. Those properties all notify through the one changed signal, so a single emit
 * refreshes every binding. User input enters through the invokable methods, while steps that have
 * to wait are QCoro tasks working on the same fields. Because stage_, offer_ and number_ are
 * shared in this way, code that resumes after a wait has to expect that they have moved on.
 */
#pragma once

#include "velm_chat/models/provisioning.h"
#include "velm_rodavuz/screens/linking/link_this_device_screen.h"
#include "velm_rodavuz/utils/screen_scope.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::core {
// A forward declaration is enough, because the class holds the completer only through shared_ptr,
// which needs the complete type only where one is created.
template <typename T>
class Completer;
}

namespace velm::app {

// "Add a device" on the device that holds the account key: a typed code (or a picture of
// the other device's QR code) becomes an offer, the 6-digit number is compared, and only
// "Yes, they match" sends the key. close(true) after a link, close(false) otherwise.
class LinkDeviceScanScreen : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString stage READ stage NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString confirmation READ confirmation NOTIFY changed)
    Q_PROPERTY(QString notice READ notice NOTIFY changed)
    Q_PROPERTY(QString failedTitle READ failedTitle NOTIFY changed)
    Q_PROPERTY(QString failedMessage READ failedMessage NOTIFY changed)
    Q_PROPERTY(QString failedLabel READ failedLabel NOTIFY changed)
    Q_PROPERTY(QString toast READ toast NOTIFY changed)
    // The typed-code sheet.
    Q_PROPERTY(bool sheetOpen READ sheetOpen NOTIFY changed)
    Q_PROPERTY(QString typedCode READ typedCode NOTIFY changed)
    Q_PROPERTY(bool typedCodeValid READ typedCodeValid NOTIFY changed)

public:
    enum class Stage { scanning, preparing, confirm, sending, verifying, linked, sentUnconfirmed, failed };
    // 180000 ms is 3 minutes and the wait below is 45 seconds; both are public, so code outside
    // the class can refer to the same limits.
    static constexpr qint64 kWindowMs = 180000;
    static constexpr qint64 kCompletionWaitMs = 45000;

    LinkDeviceScanScreen(LinkingHost host, QString userId, std::function<void(bool linked)> close,
                         QObject* parent = nullptr);
    ~LinkDeviceScanScreen() override;

    QString stage() const;
    Stage stageValue() const { return stage_; }
    QString title() const;
    // number_ stays unformatted and is formatted on each read, so comparisons and resets work on
    // the plain value.
    QString confirmation() const { return chat::ProvisioningOffer::formatConfirmationNumber(number_); }
    // No notice and an empty notice look the same to QML: both read as an empty string.
    QString notice() const { return notice_.value_or(QString()); }
    QString failedTitle() const { return failedTitle_; }
    QString failedMessage() const { return failedMessage_; }
    QString failedLabel() const { return failedLabel_; }
    QString toast() const { return toast_; }
    bool sheetOpen() const { return sheetOpen_; }
    QString typedCode() const { return typedCode_; }
    bool typedCodeValid() const { return typedCodeValid_; }

    // The sheet's field: letters, digits, space and hyphen only, upper-cased, 12 at most.
    static QString filterTypedCode(const QString& text);

    Q_INVOKABLE void openTypedCodeSheet();
    Q_INVOKABLE void closeTypedCodeSheet();
    Q_INVOKABLE void setTypedCode(const QString& text);
    Q_INVOKABLE void submitTypedCode();
    // A picture of the other device's screen: its QR code is read as the camera would.
    Q_INVOKABLE void readCodeFromPicture(const QUrl& file);
    Q_INVOKABLE void confirmMatch();
    Q_INVOKABLE void rejectMatch();
    Q_INVOKABLE void failedAction();
    Q_INVOKABLE void close();
    Q_INVOKABLE void done();

    // The code is taken by value so that the coroutine frame owns it; a reference could dangle
    // once the task suspends and the caller returns.
    QCoro::Task<> handleCode(QString code, bool fromCamera);

Q_SIGNALS:
    void changed();

private:
    enum class FailedAction { enterAgain, retrySend };
    QCoro::Task<> loadThisDeviceId();
    void refuse(const QString& message, bool fromCamera);
    void fail(const QString& title, const QString& message, FailedAction action, const QString& label);
    QCoro::Task<> snapshotRegistry(QString deviceId);
    void startExpiryTicker();
    void checkExpiry();
    bool windowClosed() const;
    void failExpired();
    QCoro::Task<> confirm();
    QCoro::Task<> reject();
    void onPhase(chat::ProvisioningPhase phase);
    // The task holds its own share of the completer, so replacing or resetting waiter_ during the
    // wait does not destroy the object being awaited.
    QCoro::Task<> awaitCompletion(std::shared_ptr<core::Completer<void>> waiter);
    QCoro::Task<> settleOutcome();
    QCoro::Task<bool> confirmArrivalInRegistry();
    QCoro::Task<> cancelProvisioning();
    void setStage(Stage stage);

    LinkingHost host_;
    QString userId_;
    std::function<void(bool)> close_;
    ScreenScope scope_;
    Stage stage_ = Stage::scanning;
    bool handling_ = false;
    std::optional<chat::ProvisioningOffer> offer_;
    QString number_;
    std::optional<QString> notice_;
    // Empty means no snapshot exists, which is different from a snapshot holding zero devices.
    std::optional<QSet<QString>> snapshot_;
    QString failedTitle_;
    QString failedMessage_;
    QString failedLabel_;
    std::optional<FailedAction> failedAction_;
    QString toast_;
    QMetaObject::Connection phaseConnection_;
    bool serviceLinked_ = false;
    std::shared_ptr<core::Completer<void>> waiter_;
    core::TimerHandle expiryTicker_;
    // The optional keeps "no end time set" apart from an end time of 0.
    std::optional<qint64> windowEndMs_;
    std::optional<QString> thisDeviceId_;
    bool sheetOpen_ = false;
    QString typedCode_;
    bool typedCodeValid_ = false;
};

}  // namespace velm::app
