/*
 * Runs the new device's side of linking: start() cancels any earlier attempt, checks for an
 * account key already held, creates an offer, shows it and waits for the envelope, then finish()
 * verifies the key and registers the device. Meanwhile phase signals and a one-second tick move
 * the stage to confirming or expired. Those paths share stage_, offer_ and generation_. A
 * coroutine that resumes checks its scope guard and then its generation before touching members,
 * so a closed screen or a newer attempt makes the old one stop quietly.
 */
#include "velm_rodavuz/screens/linking/link_this_device_screen.h"

#include "core/async.h"
#include "platform/screen_wake_lock.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/identity/device_provisioning_service.h"
#include "velm_chat/services/identity/device_naming.h"
#include "velm_chat/services/identity/device_registry_service.h"
#include "velm_chat/utils/logger.h"
#include "velm_chat/utils/state_error.h"
#include "velm_rodavuz/screens/linking/linking_texts.h"
#include "velm_rodavuz/services/app_lifecycle.h"
#include "velm_rodavuz/services/qr_code.h"

#include <QDateTime>

namespace velm::app {

using chat::ProvisioningPhase;

LinkThisDeviceScreen::LinkThisDeviceScreen(LinkingHost host, QString userId, std::function<void()> close, QObject* parent)
    : QObject(parent), host_(std::move(host)), userId_(std::move(userId)), close_(std::move(close)) {
    // An expiry while the window was away shows at once, not on the next second.
    if (host_.lifecycle) {
        // Passing this as the context object ends the connection with the screen, so the captured
        // pointer is not used afterwards.
        connect(host_.lifecycle, &WindowLifecycle::stateChanged, this, [this](AppLifecycleState state) {
            if (state == AppLifecycleState::resumed) tick();
        });
    }
}

// Leaving before the link is complete withdraws the attempt; the cancel is started without
// waiting, since a destructor cannot await.
LinkThisDeviceScreen::~LinkThisDeviceScreen() {
    // QObject would drop this connection itself, but only after the members here are destroyed;
    // doing it first also keeps phases emitted by the cancel below out of onPhase.
    QObject::disconnect(phaseConnection_);
    ticker_.cancel();
    // This tests whether the std::function is set, because calling an empty one throws, and a
    // throw out of a destructor ends the program.
    if (stage_ != Stage::linked && host_.service) {
        core::start(host_.service().cancel(), QStringLiteral("link this device: leave"));
    }
    releaseWakelock();
}

QString LinkThisDeviceScreen::stage() const {
    switch (stage_) {
    case Stage::preparing: return QStringLiteral("preparing");
    case Stage::showingCode: return QStringLiteral("showingCode");
    case Stage::confirming: return QStringLiteral("confirming");
    case Stage::finishing: return QStringLiteral("finishing");
    case Stage::linked: return QStringLiteral("linked");
    case Stage::expired: return QStringLiteral("expired");
    case Stage::failed: return QStringLiteral("failed");
    case Stage::alreadyLinked: return QStringLiteral("alreadyLinked");
    case Stage::unsupported: return QStringLiteral("unsupported");
    }
    return {};
}

// Read as a property and by drawCode, so an offer that cannot be turned into a URI gives an empty
// string instead of an exception.
QString LinkThisDeviceScreen::uri() const {
    try {
        return offer_ ? offer_->toUri() : QString();
    } catch (...) {
        return {};
    }
}

QString LinkThisDeviceScreen::remaining() const { return linking_texts::mmss(remainingMs_); }

QString LinkThisDeviceScreen::confirmation() const {
    return shownNumber_ ? chat::ProvisioningOffer::formatConfirmationNumber(*shownNumber_) : QString();
}

// Only stages that still depend on the connection can report offline; a host without a reachable
// callback counts as online.
bool LinkThisDeviceScreen::offline() const {
    const bool live = stage_ == Stage::preparing || stage_ == Stage::showingCode || stage_ == Stage::confirming ||
                      stage_ == Stage::finishing;
    return live && host_.reachable && !host_.reachable();
}

void LinkThisDeviceScreen::setStage(Stage stage) {
    stage_ = stage;
    Q_EMIT changed();
}

// Rebuilds the QR fields from offer_ without emitting changed, so callers follow it with setStage.
// Without an offer the picture is empty but qrFailed_ stays false, which separates "nothing to
// draw yet" from a failed encoding.
void LinkThisDeviceScreen::drawCode() {
    qrSize_ = 0;
    qrModules_.clear();
    qrFailed_ = false;
    if (!offer_) return;
    const auto matrix = qr_code::encode(uri());
    if (!matrix) {
        qrFailed_ = true;
        return;
    }
    qrSize_ = matrix->size;
    qrModules_.reserve(matrix->modules.size());
    // One character per module, in the matrix's order: modules 1, 0, 1 become "101".
    for (char m : matrix->modules) qrModules_.append(m ? u'1' : u'0');
}

QCoro::Task<> LinkThisDeviceScreen::start() {
    // Marks this run as the current one. If the first run holds 1 and tryAgain starts a second,
    // generation_ becomes 2 and the first run returns at its next check.
    const int generation = ++generation_;
    ticker_.cancel();
    // Disconnected before the cancel, so phases from the attempt being dropped cannot change the
    // stage of the new one.
    QObject::disconnect(phaseConnection_);
    const auto guard = scope_.guard();
    try {
        auto cancelling = host_.service().cancel();
        co_await std::move(cancelling);
    } catch (...) {
    }
    // The guard is tested first because generation_ may be read only while the screen exists; the
    // same order matters after each wait below.
    if (!guard.alive() || generation != generation_) co_return;
    // The old attempt's state is cleared only after the check, so an outdated run cannot wipe the
    // fields of a newer one.
    offer_.reset();
    shownNumber_.reset();
    keyArrived_ = false;
    finishBegun_ = false;
    releaseWakelock();
    registered_.reset();
    failureMessage_.reset();
    failureDetail_.reset();
    remainingMs_ = 0;
    platform_ = chat::DeviceRegistryService::platformLabel();
    drawCode();
    setStage(Stage::preparing);
    auto checking = alreadyHoldsAccountKey();
    const bool holds = co_await std::move(checking);
    if (!guard.alive() || generation != generation_) co_return;
    if (holds) {
        setStage(Stage::alreadyLinked);
        co_return;
    }
    chat::DeviceProvisioningService* service = &host_.service();
    // Connected before createOffer so that phases emitted while the offer is being made are seen.
    phaseConnection_ = connect(service, &chat::DeviceProvisioningService::phaseChanged, this,
                               [this](ProvisioningPhase phase) { onPhase(phase); });
    std::optional<chat::ProvisioningOffer> offer;
    // The exception is kept past the catch block so that the guard and generation are checked
    // before a failure is shown.
    std::exception_ptr error;
    try {
        auto creating = service->createOffer(platform_, userId_);
        offer = co_await std::move(creating);
    } catch (...) {
        error = std::current_exception();
    }
    if (!guard.alive() || generation != generation_) co_return;
    if (error) {
        failFromThrown(error);
        co_return;
    }
    offer_ = offer;
    drawCode();
    setStage(Stage::showingCode);
    acquireWakelock();
    // The ticker needs offer_, set above; its first tick runs at once and may already move on to
    // confirming.
    startTicker();
    std::optional<chat::ProvisioningResult> result;
    try {
        // Passes the coroutine's own offer rather than offer_, which a newer start() may reset
        // during the wait.
        auto waiting = service->awaitEnvelope(*offer);
        result = co_await std::move(waiting);
    } catch (...) {
        error = std::current_exception();
    }
    if (!guard.alive() || generation != generation_) co_return;
    if (error) {
        failFromThrown(error);
        co_return;
    }
    if (result->success) {
        // finish() stops the ticker, but a return to the foreground still calls tick(); this flag
        // keeps that tick from expiring an attempt whose key is already here.
        keyArrived_ = true;
        auto finishing = finish(generation);
        co_await std::move(finishing);
    } else {
        failFromResult(*result);
    }
}

// True only if a local key exists and matches the server. Errors count as false too, so a failed
// check leads to a new offer rather than to a dead end.
QCoro::Task<bool> LinkThisDeviceScreen::alreadyHoldsAccountKey() {
    // Copied before the first wait: the screen may be gone by the second step.
    const QString userId = userId_;
    try {
        auto keys = host_.encryption();
        auto reading = keys->accountPublicKeyBase64(userId);
        const std::optional<QString> local = co_await std::move(reading);
        if (!local) co_return false;
        auto asserting = keys->assertLocalKeyMatchesServer(userId);
        co_await std::move(asserting);
        co_return true;
    } catch (...) {
        co_return false;
    }
}

// Turns service phases into stages; once the screen is linked, already linked or unsupported,
// later phases are ignored.
void LinkThisDeviceScreen::onPhase(ProvisioningPhase phase) {
    if (!scope_.alive() || stage_ == Stage::linked || stage_ == Stage::alreadyLinked || stage_ == Stage::unsupported) return;
    switch (phase) {
    case ProvisioningPhase::idle:
    case ProvisioningPhase::offering:
    case ProvisioningPhase::awaitingScan:
        if (stage_ == Stage::preparing && offer_) setStage(Stage::showingCode);
        break;
    case ProvisioningPhase::sasPending: enterConfirmation(); break;
    case ProvisioningPhase::sending:
        // Goes straight to finishing only when there is no number to compare; otherwise the
        // confirmation stays on screen.
        if (stage_ == Stage::showingCode && !host_.service().confirmationCode()) setStage(Stage::finishing);
        break;
    // No stage change here, because finish() declares the link only after its own key check.
    case ProvisioningPhase::linked: break;
    // No stand-down: the pending start() keeps its generation, and failFromResult can still handle
    // its result.
    case ProvisioningPhase::expired: expire(false); break;
    case ProvisioningPhase::failed:
        // While finishing, the outcome is left to finish() or to the awaited result, which carry a
        // more exact message.
        if (stage_ != Stage::failed && stage_ != Stage::finishing) fail(linking_texts::kStopped);
        break;
    }
}

void LinkThisDeviceScreen::startTicker() {
    ticker_.cancel();
    tick();
    // The timer callback holds a QPointer, which turns null when the screen is destroyed.
    QPointer<LinkThisDeviceScreen> self(this);
    ticker_ = core::clock().repeating(1000, [self] {
        if (self) self->tick();
    });
}

void LinkThisDeviceScreen::tick() {
    if (!scope_.alive() || !offer_) return;
    const qint64 left = offer_->timeRemainingMs();
    // Emits once per displayed second: from 59900 to 59100 both are second 59, so nothing happens,
    // while 58900 emits. The second test catches 400 to 0, where the whole seconds are equal but
    // the time has run out.
    if (left / 1000 != remainingMs_ / 1000 || (left == 0) != (remainingMs_ == 0)) {
        remainingMs_ = left;
        Q_EMIT changed();
    }
    const auto number = host_.service().confirmationCode();
    if (stage_ == Stage::showingCode && number) {
        enterConfirmation();
        return;
    }
    // Confirming can be entered before the service has a number; this fills it in when it appears.
    if (stage_ == Stage::confirming && !shownNumber_ && number) {
        shownNumber_ = number;
        Q_EMIT changed();
    }
    if (!offer_->isExpired()) return;
    if (stage_ == Stage::showingCode) {
        expire();
    } else if ((stage_ == Stage::confirming || stage_ == Stage::finishing) && !keyArrived_) {
        const qint64 past = offer_->expiresAt().msecsTo(
            QDateTime::fromMSecsSinceEpoch(core::clock().nowMicros() / 1000, Qt::UTC));
        // Once the number is being compared or the key is on its way, expiry gets 20 seconds of
        // grace: 20000 ms past the end still waits, 20001 expires.
        if (past > 20000) expire();
    }
}

void LinkThisDeviceScreen::expire(bool standDown) {
    if (stage_ != Stage::showingCode && stage_ != Stage::preparing && stage_ != Stage::confirming &&
        stage_ != Stage::finishing) {
        return;
    }
    ticker_.cancel();
    releaseWakelock();
    if (standDown) {
        // Makes the pending start() outdated, so the cancel's result cannot replace the expired
        // stage when it resumes.
        ++generation_;
        core::start(host_.service().cancel(), QStringLiteral("link this device: expiry"));
    }
    setStage(Stage::expired);
}

void LinkThisDeviceScreen::enterConfirmation() {
    if (!scope_.alive() || stage_ == Stage::finishing || stage_ == Stage::linked || stage_ == Stage::failed ||
        stage_ == Stage::expired) {
        return;
    }
    const auto number = host_.service().confirmationCode();
    // Both the phase signal and the tick lead here, so a repeat with the same number emits
    // nothing, while a changed number is shown.
    if (stage_ == Stage::confirming && shownNumber_ == number) return;
    shownNumber_ = number;
    setStage(Stage::confirming);
}

QCoro::Task<> LinkThisDeviceScreen::finish(int generation) {
    // finishBegun_ lets the steps below run once per attempt; start() clears it.
    if (!scope_.alive() || generation != generation_ || finishBegun_) co_return;
    finishBegun_ = true;
    ticker_.cancel();
    setStage(Stage::finishing);
    const auto guard = scope_.guard();
    auto keys = host_.encryption();
    std::optional<QString> failure;
    QString detail;
    try {
        auto asserting = keys->assertLocalKeyMatchesServer(userId_);
        co_await std::move(asserting);
    } catch (const chat::StateError& e) {
        failure = QStringLiteral(
            "This device could not confirm it received the right key, so it was not linked and nothing was saved. Try "
            "again, and if it keeps happening, contact support.");
        detail = QString::fromUtf8(e.what());
    } catch (...) {
        failure = linking_texts::kDropped;
        detail = core::currentExceptionText();
    }
    if (!guard.alive() || generation != generation_) co_return;
    if (failure) {
        fail(*failure, detail);
        co_return;
    }
    // Registration is secondary: a missing id, a missing registry or an exception only leaves this
    // false, and the stage still becomes linked.
    bool registered = false;
    try {
        auto readingId = keys->readDeviceKeyId(userId_);
        const std::optional<QString> deviceId = co_await std::move(readingId);
        chat::DeviceRegistryService* registry = host_.registry ? host_.registry() : nullptr;
        // The guard comes first because platform_ and userId_ are read here after a wait.
        if (guard.alive() && deviceId && registry) {
            auto registering = registry->ensureRegistered(*deviceId, platform_, userId_, std::nullopt,
                                                          chat::device_naming::thisDeviceName(), QStringLiteral("link"));
            const std::optional<QString> id = co_await std::move(registering);
            registered = id.has_value();
        }
    } catch (...) {
        registered = false;
    }
    if (!guard.alive() || generation != generation_) co_return;
    releaseWakelock();
    QObject::disconnect(phaseConnection_);
    registered_ = registered;
    setStage(Stage::linked);
}

void LinkThisDeviceScreen::fail(const QString& message, const std::optional<QString>& detail) {
    if (!scope_.alive()) return;
    ticker_.cancel();
    releaseWakelock();
    failureMessage_ = message;
    failureDetail_ = detail;
    setStage(Stage::failed);
}

void LinkThisDeviceScreen::failFromThrown(std::exception_ptr error) {
    const linking_texts::Failure failure = linking_texts::fromThrownOnNewDevice(error);
    fail(failure.message, failure.detail.isEmpty() ? std::nullopt : std::optional<QString>(failure.detail));
}

void LinkThisDeviceScreen::failFromResult(const chat::ProvisioningResult& result) {
    const QString message = result.error.value_or(linking_texts::kNotFinished);
    // Expiry has its own stage, so the service's expiry text, or a stage that is already expired,
    // does not end up as a failure.
    if (message == linking_texts::kExpired || stage_ == Stage::expired) {
        if (!scope_.alive()) return;
        ticker_.cancel();
        releaseWakelock();
        failureMessage_ = message;
        setStage(Stage::expired);
        return;
    }
    fail(message);
}

void LinkThisDeviceScreen::tryAgain() { core::start(start(), QStringLiteral("link this device: start")); }

void LinkThisDeviceScreen::cancelAndLeave() { core::start(leave(), QStringLiteral("link this device: cancel")); }

QCoro::Task<> LinkThisDeviceScreen::leave() {
    // Raised before the cancel so that a waiting start() or finish() does not show the cancelled
    // attempt as a failure.
    ++generation_;
    ticker_.cancel();
    releaseWakelock();
    const auto guard = scope_.guard();
    try {
        auto cancelling = host_.service().cancel();
        co_await std::move(cancelling);
    } catch (...) {
    }
    // close_ runs even when the cancel failed, and comes last because it may lead to this screen's
    // destruction.
    if (guard.alive() && close_) close_();
}

void LinkThisDeviceScreen::done() {
    if (close_) close_();
}

void LinkThisDeviceScreen::acquireWakelock() {
    if (wakeLockHeld_) return;
    // Set before the call, so if enabling throws, the later release still tries to disable.
    wakeLockHeld_ = true;
    try {
        platform::ScreenWakeLock::instance().enable();
    } catch (...) {
    }
}

// The flag makes repeated releases harmless, so each exit path can call this without knowing
// whether the lock was taken.
void LinkThisDeviceScreen::releaseWakelock() {
    if (!wakeLockHeld_) return;
    wakeLockHeld_ = false;
    try {
        platform::ScreenWakeLock::instance().disable();
    } catch (...) {
    }
}

}  // namespace velm::app
