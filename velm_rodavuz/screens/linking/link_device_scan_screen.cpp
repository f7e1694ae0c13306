#include "velm_rodavuz/screens/linking/link_device_scan_screen.h"

#include "core/async.h"
#include "core/completer.h"
#include "velm_chat/models/linked_device.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/identity/device_provisioning_service.h"
#include "velm_chat/services/identity/device_registry_service.h"
#include "velm_chat/utils/logger.h"
#include "velm_rodavuz/screens/linking/linking_texts.h"
#include "velm_rodavuz/services/app_lifecycle.h"
#include "velm_rodavuz/services/qr_code.h"

#include <QUrl>

namespace velm::app {

using chat::ProvisioningPhase;

namespace {

const QString kEnterAgain = QStringLiteral("Enter a code again");

class LinkExpired : public std::runtime_error {
public:
    LinkExpired() : std::runtime_error("the link expired") {}
};
class LinkFailed : public std::runtime_error {
public:
    LinkFailed() : std::runtime_error("the link failed") {}
};

qint64 nowMs() { return core::clock().nowMicros() / 1000; }

}  // namespace

LinkDeviceScanScreen::LinkDeviceScanScreen(LinkingHost host, QString userId, std::function<void(bool)> close,
                                           QObject* parent)
    : QObject(parent), host_(std::move(host)), userId_(std::move(userId)), close_(std::move(close)) {
    phaseConnection_ = connect(&host_.service(), &chat::DeviceProvisioningService::phaseChanged, this,
                               [this](ProvisioningPhase phase) { onPhase(phase); });
    // A code that ran out while the window was away shows as expired at once, before
    // anyone can confirm it.
    if (host_.lifecycle) {
        connect(host_.lifecycle, &WindowLifecycle::stateChanged, this, [this](AppLifecycleState state) {
            if (state == AppLifecycleState::resumed) checkExpiry();
        });
    }
    core::start(loadThisDeviceId(), QStringLiteral("link scan: device id"));
}

LinkDeviceScanScreen::~LinkDeviceScanScreen() {
    QObject::disconnect(phaseConnection_);
    expiryTicker_.cancel();
    if (stage_ != Stage::linked && stage_ != Stage::sentUnconfirmed) {
        core::start(host_.service().cancel(), QStringLiteral("link scan: leave"));
    }
}

QString LinkDeviceScanScreen::stage() const {
    switch (stage_) {
    case Stage::scanning: return QStringLiteral("scanning");
    case Stage::preparing: return QStringLiteral("preparing");
    case Stage::confirm: return QStringLiteral("confirm");
    case Stage::sending: return QStringLiteral("sending");
    case Stage::verifying: return QStringLiteral("verifying");
    case Stage::linked: return QStringLiteral("linked");
    case Stage::sentUnconfirmed: return QStringLiteral("sentUnconfirmed");
    case Stage::failed: return QStringLiteral("failed");
    }
    return {};
}

QString LinkDeviceScanScreen::title() const {
    if (stage_ == Stage::confirm) return QStringLiteral("Check the number");
    if (stage_ == Stage::sending || stage_ == Stage::verifying) return QStringLiteral("Adding device");
    return QStringLiteral("Add a device");
}

void LinkDeviceScanScreen::setStage(Stage stage) {
    stage_ = stage;
    Q_EMIT changed();
}

QCoro::Task<> LinkDeviceScanScreen::loadThisDeviceId() {
    if (!host_.encryption) co_return;
    const auto guard = scope_.guard();
    try {
        auto keys = host_.encryption();
        auto reading = keys->readDeviceKeyId(userId_);
        const std::optional<QString> id = co_await std::move(reading);
        if (guard.alive()) thisDeviceId_ = id;
    } catch (...) {
        chat::Logger::warning(QStringLiteral("LINK_SCAN: could not read this device id: ") + core::currentExceptionText());
    }
}

QString LinkDeviceScanScreen::filterTypedCode(const QString& text) {
    QString out;
    for (QChar c : text) {
        const bool allowed = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
                             c == u' ' || c == u'-';
        if (allowed) out.append(c.toUpper());
    }
    return out.left(12);
}

void LinkDeviceScanScreen::openTypedCodeSheet() {
    typedCode_.clear();
    typedCodeValid_ = false;
    sheetOpen_ = true;
    Q_EMIT changed();
}

void LinkDeviceScanScreen::closeTypedCodeSheet() {
    sheetOpen_ = false;
    Q_EMIT changed();
}

void LinkDeviceScanScreen::setTypedCode(const QString& text) {
    const QString filtered = filterTypedCode(text);
    const bool valid = chat::ProvisioningOffer::normaliseRid(filtered).has_value();
    if (filtered == typedCode_ && valid == typedCodeValid_) return;
    typedCode_ = filtered;
    typedCodeValid_ = valid;
    Q_EMIT changed();
}

void LinkDeviceScanScreen::submitTypedCode() {
    if (!typedCodeValid_) return;
    sheetOpen_ = false;
    setStage(Stage::preparing);
    core::start(handleCode(typedCode_.trimmed(), false), QStringLiteral("link scan: typed code"));
}

void LinkDeviceScanScreen::readCodeFromPicture(const QUrl& file) {
    if (stage_ != Stage::scanning && stage_ != Stage::failed) return;
    if (handling_) return;
    const std::optional<QString> text = qr_code::readFile(file.isLocalFile() ? file.toLocalFile() : file.toString());
    const QString trimmed = text.value_or(QString()).trimmed();
    if (trimmed.isEmpty() || !trimmed.toLower().startsWith(QLatin1String("velm:"))) {
        toast_ = QStringLiteral("No velm linking code was found in that picture.");
        Q_EMIT changed();
        return;
    }
    handling_ = true;
    core::start(handleCode(trimmed, true), QStringLiteral("link scan: picture"));
}

void LinkDeviceScanScreen::refuse(const QString& message, bool fromCamera) {
    handling_ = false;
    if (fromCamera) {
        toast_ = message;
        if (stage_ != Stage::failed) stage_ = Stage::scanning;
        Q_EMIT changed();
        return;
    }
    fail(QStringLiteral("That code can't be used"), message, FailedAction::enterAgain, kEnterAgain);
}

void LinkDeviceScanScreen::fail(const QString& title, const QString& message, FailedAction action, const QString& label) {
    expiryTicker_.cancel();
    if (!scope_.alive()) return;
    handling_ = false;
    failedTitle_ = title;
    failedMessage_ = message;
    failedAction_ = action;
    failedLabel_ = label;
    setStage(Stage::failed);
}

QCoro::Task<> LinkDeviceScanScreen::handleCode(QString code, bool fromCamera) {
    if (!scope_.alive()) co_return;
    std::optional<chat::ProvisioningOffer> offer;
    try {
        offer = chat::DeviceProvisioningService::parseLinkUri(code);
    } catch (const chat::ProvisioningFormatError& e) {
        refuse(e.sentence(), fromCamera);
        co_return;
    } catch (...) {
        chat::Logger::warning(QStringLiteral("LINK_SCAN: could not read a linking code: ") + core::currentExceptionText());
        refuse(QStringLiteral("That linking code could not be read. Ask your other device to show a new one."), fromCamera);
        co_return;
    }
    if (!offer->userId().isEmpty() && offer->userId() != userId_.trimmed().toLower()) {
        refuse(QStringLiteral("That code belongs to a different velm account."), fromCamera);
        co_return;
    }
    if (!offer->deviceId().isEmpty() && offer->isSameDeviceAs(thisDeviceId_)) {
        refuse(QStringLiteral("That code was made by this device. Show the code on the device you are adding, and scan "
                              "it with this one."),
               fromCamera);
        co_return;
    }
    offer_ = offer;
    windowEndMs_ = nowMs() + kWindowMs;
    notice_.reset();
    snapshot_.reset();
    serviceLinked_ = false;
    setStage(Stage::preparing);
    const auto guard = scope_.guard();
    std::exception_ptr error;
    QString answer;
    try {
        auto beginning = host_.service().beginLink(*offer, userId_);
        answer = co_await std::move(beginning);
    } catch (...) {
        error = std::current_exception();
    }
    if (!guard.alive()) co_return;
    handling_ = false;
    if (error) {
        chat::Logger::warning(QStringLiteral("LINK_SCAN: beginLink failed: ") + core::exceptionText(error));
        fail(QStringLiteral("Couldn't set up the link"), linking_texts::explainOnExistingDevice(error),
             FailedAction::enterAgain, kEnterAgain);
        co_return;
    }
    if (!host_.service().needsConfirmation()) {
        core::start(snapshotRegistry(offer->deviceId()), QStringLiteral("link scan: registry snapshot"));
        number_.clear();
        setStage(Stage::sending);
        auto completing = awaitCompletion(nullptr);
        co_await std::move(completing);
        co_return;
    }
    QString number = answer.isEmpty() ? host_.service().confirmationCode().value_or(QString()) : answer;
    if (number.isEmpty()) {
        auto cancelling = cancelProvisioning();
        co_await std::move(cancelling);
        if (!guard.alive()) co_return;
        fail(QStringLiteral("Couldn't prepare the number"), linking_texts::kNotFinished, FailedAction::enterAgain,
             kEnterAgain);
        co_return;
    }
    number_ = number;
    setStage(Stage::confirm);
    startExpiryTicker();
    core::start(snapshotRegistry(offer->deviceId()), QStringLiteral("link scan: registry snapshot"));
}

QCoro::Task<> LinkDeviceScanScreen::snapshotRegistry(QString deviceId) {
    chat::DeviceRegistryService* registry = host_.registry ? host_.registry() : nullptr;
    if (!registry) co_return;
    const auto guard = scope_.guard();
    try {
        auto listing = core::withTimeout(registry->listDevices(userId_), 8000);
        const QList<chat::LinkedDevice> devices = co_await std::move(listing);
        if (!guard.alive()) co_return;
        QSet<QString> ids;
        for (const auto& d : devices) ids.insert(d.deviceId.toLower());
        snapshot_ = ids;
        if (!deviceId.isEmpty() && ids.contains(deviceId.toLower()) && stage_ == Stage::confirm) {
            notice_ = QStringLiteral("This device is already part of your account. There is nothing more to do.");
        }
        Q_EMIT changed();
    } catch (...) {
        chat::Logger::debug(QStringLiteral("LINK_SCAN: registry snapshot skipped: ") + core::currentExceptionText());
    }
}

bool LinkDeviceScanScreen::windowClosed() const { return windowEndMs_ && !(nowMs() < *windowEndMs_); }

void LinkDeviceScanScreen::startExpiryTicker() {
    expiryTicker_.cancel();
    QPointer<LinkDeviceScanScreen> self(this);
    expiryTicker_ = core::clock().repeating(1000, [self] {
        if (self && self->stage_ == Stage::confirm) self->checkExpiry();
    });
}

void LinkDeviceScanScreen::checkExpiry() {
    if (stage_ == Stage::confirm && windowClosed()) failExpired();
}

void LinkDeviceScanScreen::failExpired() {
    expiryTicker_.cancel();
    core::start(cancelProvisioning(), QStringLiteral("link scan: expiry"));
    fail(QStringLiteral("That code expired"), linking_texts::kExpired, FailedAction::enterAgain, kEnterAgain);
}

void LinkDeviceScanScreen::confirmMatch() {
    if (stage_ != Stage::confirm) return;
    core::start(confirm(), QStringLiteral("link scan: confirm"));
}

QCoro::Task<> LinkDeviceScanScreen::confirm() {
    expiryTicker_.cancel();
    if (windowClosed()) {
        failExpired();
        co_return;
    }
    setStage(Stage::sending);
    auto waiter = std::make_shared<core::Completer<void>>();
    waiter_ = waiter;
    const auto guard = scope_.guard();
    std::exception_ptr error;
    try {
        auto sending = host_.service().confirmAndSend();
        co_await std::move(sending);
    } catch (...) {
        error = std::current_exception();
    }
    if (!guard.alive()) co_return;
    if (error) {
        chat::Logger::warning(QStringLiteral("LINK_SCAN: confirmAndSend failed: ") + core::exceptionText(error));
        waiter_.reset();
        fail(QStringLiteral("Couldn't reach your other device"), linking_texts::explainOnExistingDevice(error),
             FailedAction::retrySend, QStringLiteral("Try again"));
        co_return;
    }
    auto completing = awaitCompletion(waiter);
    co_await std::move(completing);
}

void LinkDeviceScanScreen::rejectMatch() {
    if (stage_ != Stage::confirm) return;
    core::start(reject(), QStringLiteral("link scan: reject"));
}

QCoro::Task<> LinkDeviceScanScreen::reject() {
    expiryTicker_.cancel();
    const auto guard = scope_.guard();
    auto cancelling = cancelProvisioning();
    co_await std::move(cancelling);
    if (!guard.alive()) co_return;
    fail(QStringLiteral("Nothing was sent"),
         QStringLiteral("The numbers did not match, so nothing was sent and nothing changed. Start again, and if the "
                        "numbers differ a second time, stop and try on a network you trust."),
         FailedAction::enterAgain, kEnterAgain);
}

void LinkDeviceScanScreen::failedAction() {
    if (failedAction_ == FailedAction::retrySend) {
        if (windowClosed()) {
            failExpired();
            return;
        }
        failedTitle_.clear();
        failedMessage_.clear();
        failedLabel_.clear();
        failedAction_.reset();
        setStage(Stage::confirm);
        confirmMatch();
        return;
    }
    openTypedCodeSheet();
}

void LinkDeviceScanScreen::onPhase(ProvisioningPhase phase) {
    if (phase == ProvisioningPhase::linked) {
        serviceLinked_ = true;
        if (auto w = waiter_) w->complete();
    } else if (phase == ProvisioningPhase::expired) {
        if (auto w = waiter_) {
            w->fail(std::make_exception_ptr(LinkExpired()));
        } else if (scope_.alive() && stage_ == Stage::confirm) {
            failExpired();
        }
    } else if (phase == ProvisioningPhase::failed) {
        if (auto w = waiter_) w->fail(std::make_exception_ptr(LinkFailed()));
    }
}

QCoro::Task<> LinkDeviceScanScreen::awaitCompletion(std::shared_ptr<core::Completer<void>> waiter) {
    const auto guard = scope_.guard();
    if (serviceLinked_) {
        waiter_.reset();
        auto settling = settleOutcome();
        co_await std::move(settling);
        co_return;
    }
    if (!waiter) waiter = std::make_shared<core::Completer<void>>();
    waiter_ = waiter;
    std::weak_ptr<core::Completer<void>> weak = waiter;
    core::TimerHandle timeout = core::clock().singleShot(kCompletionWaitMs, [weak] {
        if (auto w = weak.lock()) w->complete();  // the wait ran out: settle from the registry
    });
    std::exception_ptr error;
    try {
        co_await waiter->wait();
    } catch (...) {
        error = std::current_exception();
    }
    timeout.cancel();
    if (!guard.alive()) co_return;
    if (waiter_ == waiter) waiter_.reset();
    if (!error) {
        auto settling = settleOutcome();
        co_await std::move(settling);
        co_return;
    }
    try {
        std::rethrow_exception(error);
    } catch (const LinkExpired&) {
        failExpired();
    } catch (...) {
        chat::Logger::warning(QStringLiteral("LINK_SCAN: link did not complete: ") + core::currentExceptionText());
        fail(QStringLiteral("Your other device did not finish"), linking_texts::kStopped, FailedAction::enterAgain,
             kEnterAgain);
    }
}

QCoro::Task<> LinkDeviceScanScreen::settleOutcome() {
    if (!scope_.alive()) co_return;
    if (host_.service().peerAcknowledged()) {
        chat::Logger::info(QStringLiteral("LINK_SCAN: the other device acknowledged the key — skipping the registry poll"));
        setStage(Stage::linked);
        co_return;
    }
    setStage(Stage::verifying);
    const auto guard = scope_.guard();
    auto checking = confirmArrivalInRegistry();
    const bool arrived = co_await std::move(checking);
    if (!guard.alive()) co_return;
    setStage(arrived ? Stage::linked : Stage::sentUnconfirmed);
}

QCoro::Task<bool> LinkDeviceScanScreen::confirmArrivalInRegistry() {
    const QString expected = offer_ ? offer_->deviceId().toLower() : QString();
    // Copies: "Cancel" may close the screen while the registry answers.
    const auto snapshot = snapshot_;
    const QString userId = userId_;
    if (expected.isEmpty() && !snapshot) co_return false;
    chat::DeviceRegistryService* registry = host_.registry ? host_.registry() : nullptr;
    if (!registry) co_return false;
    const auto guard = scope_.guard();
    const qint64 deadline = core::clock().monotonicMs() + 10000;
    while (guard.alive() && core::clock().monotonicMs() < deadline) {
        try {
            auto listing = core::withTimeout(registry->listDevices(userId), 8000);
            const QList<chat::LinkedDevice> devices = co_await std::move(listing);
            if (!guard.alive()) co_return false;
            for (const auto& d : devices) {
                const QString id = d.deviceId.toLower();
                if (!expected.isEmpty() && id == expected) co_return true;
                if (snapshot && !snapshot->contains(id)) co_return true;
            }
        } catch (...) {
            chat::Logger::debug(QStringLiteral("LINK_SCAN: arrival check failed, will retry: ") + core::currentExceptionText());
        }
        if (!guard.alive()) co_return false;
        auto pausing = core::sleep(2000);
        co_await std::move(pausing);
    }
    co_return false;
}

QCoro::Task<> LinkDeviceScanScreen::cancelProvisioning() {
    try {
        auto cancelling = host_.service().cancel();
        co_await std::move(cancelling);
    } catch (...) {
        chat::Logger::warning(QStringLiteral("LINK_SCAN: cancel failed: ") + core::currentExceptionText());
    }
}

void LinkDeviceScanScreen::close() {
    if (close_) close_(false);
}

void LinkDeviceScanScreen::done() {
    if (close_) close_(stage_ == Stage::linked || stage_ == Stage::sentUnconfirmed);
}

}  // namespace velm::app
