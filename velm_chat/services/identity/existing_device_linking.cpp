/*
 * Hands the account key from a signed-in device to a new one over a relay, as one run kept in
 * ProvisioningRun. beginLink checks the account, the code and the local key, starts the run, waits
 * for the live offer, prepares the ready and envelope frames, then sends ready and waits for its
 * ack. A scanned code that matches the relay sends the envelope at once; otherwise it waits for
 * confirmAndSend. Incoming frames wake the waiting coroutines through completers, and repeated
 * offers trigger resends. The object or its run can go away during a wait, so both are checked
 * before work goes on.
 */
#include "velm_chat/services/identity/existing_device_linking.h"

#include "core/async.h"
#include "supabase/supabase_client.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/identity/device_registry_service.h"
#include "velm_chat/services/identity/linking_crypto.h"
#include "velm_chat/services/identity/linking_protocol.h"
#include "velm_chat/services/identity/provisioning_limits.h"
#include "velm_chat/utils/logger.h"
#include "velm_chat/utils/state_error.h"

#include <QPointer>

namespace velm::chat {

using namespace linking_protocol;

// The run is borrowed by reference, so it must outlive this object.
ExistingDeviceLinking::ExistingDeviceLinking(ProvisioningRun& run, QObject* parent) : QObject(parent), run_(run) {}

// Resets the counters and flags that belong to one run. lastLinkAcknowledged_ is not among them;
// beginLink clears it once the new run has started.
void ExistingDeviceLinking::onRunStarted() {
    readySent_ = 0;
    envelopeSent_ = 0;
    acknowledged_ = false;
    liveOfferTaken_ = false;
}

// Stops the timers and fails both waits with kStopped, so a suspended beginLink wakes up instead
// of hanging. lastLinkAcknowledged_ keeps its value, which lets peerAcknowledged answer after the
// run has been torn down.
void ExistingDeviceLinking::endRun() {
    ackWindow_.cancel();
    liveOfferTimer_.cancel();
    readyAckTimer_.cancel();
    // The member is emptied before the completer fails, so code woken by the failure finds no wait
    // pending. The Clear guard in awaitLiveOffer compares pointers and then has nothing left to
    // undo.
    auto liveOffer = std::move(pendingLiveOffer_);
    pendingLiveOffer_.reset();
    if (liveOffer) liveOffer->fail(std::make_exception_ptr(StateError(kStopped)));
    auto readyAck = std::move(pendingReadyAck_);
    pendingReadyAck_.reset();
    if (readyAck) readyAck->fail(std::make_exception_ptr(StateError(kStopped)));
    readyFrame_.reset();
    readySent_ = 0;
    // The envelope is sealed with this run's key, so it must not outlive the run; sendEnvelope
    // refuses to work without it.
    envelopeFrame_.reset();
    envelopeSent_ = 0;
    acknowledged_ = false;
    liveOfferTaken_ = false;
}

// Other events are ignored. The handlers compare the run number and role themselves, so a late
// frame from an earlier run is dropped there.
void ExistingDeviceLinking::onFrame(quint64 run, const QString& event, const QJsonObject& frame) {
    if (event == QLatin1String("offer")) {
        onOfferFrame(run, frame);
    } else if (event == QLatin1String("ready_ack")) {
        onReadyAck(run, frame);
    } else if (event == QLatin1String("ack")) {
        onAck(run, frame);
    }
}

void ExistingDeviceLinking::onRelayRefused() {
    // The local copy keeps the completer alive while it fails, because the waiter's clean-up
    // resets the member. When no live offer is awaited, a refusal changes nothing here.
    if (auto live = pendingLiveOffer_) live->fail(std::make_exception_ptr(StateError(kNotSwitchedOn)));
}

// An early check that spares the user a run bound to be refused. It is best effort: without a
// registry, or when the listing fails, linking goes on and claimOnServer can still answer
// device_limit.
QCoro::Task<> ExistingDeviceLinking::refuseIfAccountIsFull(QString userId) {
    DeviceRegistryService* registry = run_.env().registry ? run_.env().registry() : nullptr;
    if (!registry) co_return;
    int count = 0;
    try {
        auto listing = registry->listDevices(userId);
        const QList<LinkedDevice> devices = co_await std::move(listing);
        for (const auto& d : devices) {
            // Revoked devices keep their rows but take up no place in the limit.
            if (!d.revokedAt) ++count;
        }
    } catch (const StateError&) {
        // listDevices throws StateError when the account is not the one signed in, which must stop
        // the link; the handler below would swallow it.
        throw;
    } catch (...) {
        Logger::info(QStringLiteral("PROVISION: device count unavailable (") + core::currentExceptionText() +
                     QStringLiteral(") — continuing"));
        co_return;
    }
    // Reaching the limit already refuses, since the new device would be one more.
    if (count >= kDeviceLimit) throw StateError(kFull);
}

// Asks the server to reserve the code for this device and turns its refusal into the sentence to
// show. Returning normally means the claim succeeded.
QCoro::Task<> ExistingDeviceLinking::claimOnServer(QString code) {
    auto source = run_.env().client;
    auto keys = run_.env().encryption();
    auto readingId = keys->readDeviceKeyId(run_.userId());
    const std::optional<QString> deviceId = co_await std::move(readingId);
    const QString claimer = deviceId.value_or(QString());
    // The lambda holds its own copies of the code and device id, so it does not depend on this
    // object while the query runs.
    auto operation = [source, code, claimer]() {
        return source().rpc(QStringLiteral("claim_device_link"), QJsonObject{{"p_rid", code}, {"p_device_id", claimer}});
    };
    auto pending = run_.env().query(QStringLiteral("provisioning_claim"), operation, 1, 10000);
    const QueryResult<QJsonValue> answer = co_await std::move(pending);
    if (answer.success) co_return;
    const QString refusal = velmCode(answer.error);
    if (refusal == QLatin1String("code_used")) throw StateError(kUsed);
    if (refusal == QLatin1String("device_limit")) throw StateError(kFull);
    if (refusal == QLatin1String("unknown_code")) throw StateError(kExpired);
    // An error without a known refusal, such as a timeout, is reported as a lost connection.
    throw StateError(kDropped);
}

// The checks run from cheap to costly, and the run starts only after all of them pass, so a
// refusal up to that point has no relay to leave. Each wait is followed by a check of self,
// because run_ is reached through this object.
QCoro::Task<QString> ExistingDeviceLinking::beginLink(ProvisioningOffer offer, QString userId) {
    QPointer<ExistingDeviceLinking> self(this);
    // Ends whatever run is still open first, so its timers and waits cannot reach into the new
    // one.
    auto cancelling = run_.cancel();
    co_await std::move(cancelling);
    if (!self) throw StateError(kStopped);
    if (userId.trimmed().isEmpty()) throw StateError(QStringLiteral("Sign in first, then add a device to your account."));
    if (!run_.isSignedInAs(userId)) {
        throw StateError(QStringLiteral(
            "You are not signed in on this device any more. Sign in again, then try adding a device."));
    }
    // An offer without a user id passes, as there is nothing to compare. Ids that differ only in
    // letter case count as the same account.
    if (!offer.userId().isEmpty() && offer.userId().compare(userId, Qt::CaseInsensitive) != 0) {
        throw StateError(QStringLiteral(
            "That code belongs to a different velm account. Show the code again on the device you are signing in."));
    }
    if (!run_.env().hasTransport()) throw StateError(kDropped);
    auto keys = run_.env().encryption();
    auto readingId = keys->readDeviceKeyId(userId);
    std::optional<QString> thisDevice;
    try {
        // An unreadable device id is not fatal: thisDevice stays empty and is only used for the
        // same-device checks.
        thisDevice = co_await std::move(readingId);
    } catch (...) {
    }
    if (!self) throw StateError(kStopped);
    if (offer.isSameDeviceAs(thisDevice)) throw StateError(kMadeHere);
    // A spent code is refused before chargeAttempt, so scanning it again does not use up an
    // attempt.
    if (provisioning_limits::codeWasUsed(userId, offer.rid())) throw StateError(kUsed);
    if (!provisioning_limits::chargeAttempt(userId)) throw StateError(kTooMany);
    auto counting = refuseIfAccountIsFull(userId);
    co_await std::move(counting);
    if (!self) throw StateError(kStopped);
    auto exporting = keys->exportIdentityScalarBase64(userId);
    const std::optional<QString> exported = co_await std::move(exporting);
    if (!self) throw StateError(kStopped);
    if (!exported || exported->isEmpty()) {
        throw StateError(QStringLiteral("This device does not have your account key, so it cannot set up another device."));
    }
    // The published row supplies the key id that goes into the envelope next to the locally
    // exported key. The two must describe the same key, which the comparison below establishes.
    auto reading = run_.fetchActiveIdentityRow(userId);
    const ProvisioningRun::KeyRow row = co_await std::move(reading);
    if (!self) throw StateError(kStopped);
    // An unresolved row means the lookup itself failed, which is different from an account that
    // has no published key.
    if (!row.resolved) throw StateError(kDropped);
    if (!row.keyId || !row.publicKey) {
        throw StateError(QStringLiteral("Your account has no encryption key published yet, so there is nothing to copy "
                                        "across. Open a chat on this device first, then try again."));
    }
    std::optional<QString> localPublic;
    bool unreadable = false;
    try {
        auto computing = keys->accountPublicKeyBase64(userId);
        localPublic = co_await std::move(computing);
    } catch (...) {
        Logger::error(QStringLiteral("PROVISION: local keystore unreadable for ") + userId + QStringLiteral(": ") +
                      core::currentExceptionText());
        // The failure is only noted here, so that the check of self comes before the sentence is
        // chosen.
        unreadable = true;
    }
    if (!self) throw StateError(kStopped);
    if (unreadable) throw StateError(QStringLiteral("This device could not read your account key. Restart velm and try again."));
    // If the keys differ, the new device would receive an old private key under the current key
    // id. A missing local key is refused in the same way.
    if (!localPublic || *localPublic != *row.publicKey) {
        throw StateError(QStringLiteral(
            "This device is holding an old copy of your account key, so it must not set up another device. Open velm "
            "here first and let it finish syncing, then try again."));
    }
    run_.startRun(ProvisioningRun::Role::existingDevice, userId, offer.rid());
    // Cleared here because neither onRunStarted nor endRun does so; otherwise peerAcknowledged
    // could answer for the previous link.
    lastLinkAcknowledged_ = false;
    // Taken once and compared after later waits: if another start replaces the run, current() no
    // longer matches this number.
    const quint64 run = run_.current();
    run_.openRelay(run);

    // Every failure from here on ends this run first, so the caller sees the sentence with
    // the channel left and the timers stopped.
    std::optional<QString> failure;
    QString number;
    try {
        // A QCoro task starts running when called, so the wait for the offer is in place before
        // control returns to the event loop. A suspension between openRelay and this call could
        // lose the first offer, since onOfferFrame drops offers nobody waits for.
        auto linking = linkWithLiveOffer(run, offer, *exported, *row.keyId, thisDevice);
        number = co_await std::move(linking);
    } catch (const StateError& e) {
        // Only the text is carried out of the handler, because C++ does not allow co_await inside
        // a catch block and ending the run needs one.
        failure = QString::fromUtf8(e.what());
    }
    // A run that another start replaced is that start's to end.
    if (!self || (failure && !run_.isCurrent(run))) throw StateError(kStopped);
    if (!failure) co_return number;
    auto ending = run_.cancel();
    co_await std::move(ending);
    throw StateError(*failure);
}

// Failures of the waits and of the preparation are turned into StateError, the type beginLink
// catches in order to end the run.
QCoro::Task<QString> ExistingDeviceLinking::linkWithLiveOffer(quint64 run, ProvisioningOffer offer, QString exported,
                                                              QString keyId, std::optional<QString> thisDevice) {
    QPointer<ExistingDeviceLinking> self(this);
    std::optional<ProvisioningOffer> live;
    try {
        auto waiting = awaitLiveOffer();
        live = co_await std::move(waiting);
    } catch (const ProvisioningFormatError& e) {
        throw StateError(e.sentence());
    } catch (const StateError&) {
        throw;
    } catch (...) {
        throw StateError(kUnreachable);
    }
    if (!self || !run_.isCurrent(run)) throw StateError(kStopped);
    // A scanned code carries the new device's public key, while a typed one leaves it empty. Only
    // with that key can the relay's offer be checked without the user comparing numbers.
    const bool verified = !offer.ephPubNew().isEmpty();
    // Sealing for a different key would give the account key to whoever holds that one, so a
    // mismatch ends the link before ready is sent.
    if (verified && offer.ephPubNew() != live->ephPubNew()) {
        Logger::error(QStringLiteral("PROVISION: rid=") + run_.code() +
                      QStringLiteral(" eph_pub_new from the QR does not match the one on the relay — refusing to continue"));
        throw StateError(QStringLiteral(
            "This code does not match the device that is showing it. Stop, and start again on the device you are adding."));
    }
    // Checked again because the live offer is separate data from the offer passed in, which may
    // lack fields.
    if (live->isSameDeviceAs(thisDevice)) throw StateError(kMadeHere);
    try {
        prepareLink(*live, exported, keyId, verified);
    } catch (...) {
        Logger::error(QStringLiteral("PROVISION: rid=") + run_.code() + QStringLiteral(" could not prepare the link: ") +
                      core::currentExceptionText());
        throw StateError(QStringLiteral("Something about that code was wrong, so nothing was sent. Ask the other device "
                                        "for a new code and try again."));
    }
    try {
        // The number is not announced here until the other device reports that it shows its own,
        // so the user has two numbers to compare.
        auto acking = awaitReadyAck(run);
        co_await std::move(acking);
    } catch (const StateError&) {
        throw;
    } catch (...) {
        throw StateError(kUnreachable);
    }
    if (!self || !run_.isCurrent(run)) throw StateError(kStopped);
    // Set before the phase, so whatever reacts to sasPending already finds the right answer. The
    // verified path passes through sasPending too, because sendEnvelope(true) accepts no other
    // phase.
    run_.setNeedsConfirmation(!verified);
    run_.setPhase(ProvisioningPhase::sasPending);
    const QString number = run_.confirmationNumber().value_or(QString());
    if (!verified) {
        Logger::info(QStringLiteral("PROVISION: rid=") + run_.code() +
                     QStringLiteral(" the number is up on both devices — waiting for the user to confirm it; nothing has "
                                    "been sent"));
        co_return number;
    }
    Logger::info(QStringLiteral("PROVISION: rid=") + run_.code() +
                 QStringLiteral(" the code was read by camera and matches the relay — sending without a confirmation step"));
    auto sending = sendEnvelope(true);
    co_await std::move(sending);
    co_return number;
}

// Derives the run key from a fresh key pair and builds both frames ahead of time; nothing is sent
// here. The private half lives only in this call, and what the run keeps is the key derived from
// it.
void ExistingDeviceLinking::prepareLink(const ProvisioningOffer& live, const QString& exported, const QString& keyId,
                                        bool verified) {
    const QString& code = run_.code();
    const QByteArray newPoint = live.ephPubNewBytes();
    const auto peer = linking_crypto::publicKeyFromBytes(newPoint);
    const crypto::SecureBytes own = linking_crypto::mintEphemeralScalar();
    const QByteArray ownPoint = linking_crypto::publicPointBytes(own);
    run_.runKey() = linking_crypto::runKey(own, peer, code);
    // Worked out from the two public points and the code. The other device gets this side's point
    // in the ready frame, so it can reach the same number.
    run_.setConfirmationNumber(linking_crypto::confirmationNumber(newPoint, ownPoint, code));
    readyFrame_ = readyFrame(code, ownPoint, verified);
    envelopeFrame_ = sealedEnvelope(*run_.runKey(), code, ownPoint, run_.userId(), exported, keyId);
}

// Waits for onOfferFrame to complete the offer, or for the timer, a relay refusal or endRun to
// fail it.
QCoro::Task<ProvisioningOffer> ExistingDeviceLinking::awaitLiveOffer() {
    auto pending = std::make_shared<core::Completer<ProvisioningOffer>>();
    pendingLiveOffer_ = pending;
    QPointer<ExistingDeviceLinking> self(this);
    // The timer holds the completer weakly, so it does not prolong a wait that is over.
    std::weak_ptr<core::Completer<ProvisioningOffer>> weak = pending;
    liveOfferTimer_ = core::clock().singleShot(kLiveOfferWaitMs, [self, weak] {
        auto p = weak.lock();
        if (!self || !p) return;
        // The sentence depends on the state when the time runs out: if the channel was joined the
        // other device stayed silent, otherwise the connection here is at fault.
        p->fail(std::make_exception_ptr(StateError(
            self->run_.joined() ? QStringLiteral("The other device did not answer. Make sure it is still showing the code "
                                                 "and connected to the internet, then scan again.")
                                : kDropped)));
    });
    struct Clear {
        QPointer<ExistingDeviceLinking> s;
        std::shared_ptr<core::Completer<ProvisioningOffer>> p;
        // Runs on success and failure alike. The pointer comparison keeps an old wait from
        // clearing the completer and timer of a newer one.
        ~Clear() {
            if (s && s->pendingLiveOffer_ == p) {
                s->pendingLiveOffer_.reset();
                s->liveOfferTimer_.cancel();
            }
        }
    } clear{self, pending};
    auto waiting = waitOn(pending);
    ProvisioningOffer offer = co_await std::move(waiting);
    co_return offer;
}

// The first readable offer completes the wait. Later ones suggest that the new device has not
// received the answer, so they trigger a resend of ready or of the envelope, depending on how far
// the run has got.
void ExistingDeviceLinking::onOfferFrame(quint64 run, const QJsonObject& frame) {
    if (!run_.isCurrent(run) || run_.role() != ProvisioningRun::Role::existingDevice) return;
    const auto rid = ProvisioningOffer::normaliseRid(frame.value(QLatin1String("rid")).toString());
    if (!rid || *rid != run_.code()) return;
    if (auto live = pendingLiveOffer_; live && !liveOfferTaken_) {
        try {
            ProvisioningOffer offer = ProvisioningOffer::fromJson(frame, run_.userId());
            // Set before completing, so a second offer arriving before the waiter has cleaned up
            // is not taken as the first.
            liveOfferTaken_ = true;
            live->complete(offer);
        } catch (const ProvisioningFormatError& e) {
            live->fail(std::make_exception_ptr(e));
        } catch (const std::exception& e) {
            // The wait stays open after such a frame, so a later good offer can still complete it.
            Logger::info(QStringLiteral("PROVISION: unreadable offer frame ignored (") + QString::fromUtf8(e.what()) + u')');
        }
        return;
    }
    if (!liveOfferTaken_) return;
    if (pendingReadyAck_) {
        sendReadyAgain(run);
    } else if (run_.phase() == ProvisioningPhase::sending && !acknowledged_) {
        core::start(sendEnvelope(false), QStringLiteral("provisioning envelope resend"));
    }
}

void ExistingDeviceLinking::sendReadyAgain(quint64 run) {
    // The first send goes through here as well and counts, so repeats get one fewer than
    // kMaxReadyFrames.
    if (!readyFrame_ || readySent_ >= kMaxReadyFrames) return;
    ++readySent_;
    run_.sendDetached(run, QStringLiteral("ready"), *readyFrame_);
}

QCoro::Task<> ExistingDeviceLinking::awaitReadyAck(quint64 run) {
    auto pending = std::make_shared<core::Completer<void>>();
    // The completer and timer are in place before ready goes out, so a fast ready_ack finds
    // something to complete.
    pendingReadyAck_ = pending;
    readySent_ = 0;
    QPointer<ExistingDeviceLinking> self(this);
    std::weak_ptr<core::Completer<void>> weak = pending;
    readyAckTimer_ = core::clock().singleShot(kReadyAckWaitMs, [weak] {
        if (auto p = weak.lock()) {
            p->fail(std::make_exception_ptr(StateError(QStringLiteral(
                "The other device never showed its number, so nothing was sent. Make sure it is still on its linking "
                "screen and connected, then try again."))));
        }
    });
    struct Clear {
        QPointer<ExistingDeviceLinking> s;
        std::shared_ptr<core::Completer<void>> p;
        ~Clear() {
            if (s && s->pendingReadyAck_ == p) {
                s->pendingReadyAck_.reset();
                s->readyAckTimer_.cancel();
            }
        }
    } clear{self, pending};
    sendReadyAgain(run);
    auto waiting = waitOn(pending);
    co_await std::move(waiting);
}

void ExistingDeviceLinking::onReadyAck(quint64 run, const QJsonObject& frame) {
    if (!run_.isCurrent(run) || run_.role() != ProvisioningRun::Role::existingDevice || !isRunFrame(frame, run_.code())) {
        return;
    }
    // Copied because the waiter's clean-up resets the member. A repeated ready_ack finds no wait
    // and is ignored.
    if (auto pending = pendingReadyAck_) {
        Logger::info(QStringLiteral("PROVISION: rid=") + run_.code() +
                     QStringLiteral(" the other device is showing the number"));
        pending->complete();
    }
}

// confirmed is true for the user's confirmation or a verified scan, and false for a resend after a
// repeated offer. A confirmed call reports failure by throwing; a resend gives up quietly.
QCoro::Task<> ExistingDeviceLinking::sendEnvelope(bool confirmed) {
    const quint64 run = run_.current();
    if (run_.role() != ProvisioningRun::Role::existingDevice || !envelopeFrame_) {
        if (confirmed) throw StateError(kStopped);
        co_return;
    }
    // A second confirmation while the first is still claiming or sending finds the phase at
    // sending and is refused.
    if (confirmed && run_.phase() != ProvisioningPhase::sasPending) throw StateError(kStopped);
    if (acknowledged_ || envelopeSent_ >= kMaxEnvelopeFrames) co_return;
    QPointer<ExistingDeviceLinking> self(this);
    if (confirmed) {
        run_.setPhase(ProvisioningPhase::sending);
        if (envelopeSent_ == 0) {
            std::optional<QString> refusal;
            try {
                auto claiming = claimOnServer(run_.code());
                co_await std::move(claiming);
            } catch (const StateError& e) {
                refusal = QString::fromUtf8(e.what());
            }
            if (!self || !run_.isCurrent(run)) throw StateError(kStopped);
            if (refusal) {
                // Back to the one phase that accepts a confirmed send, so confirmAndSend can be
                // tried again if the run is still open.
                run_.setPhase(ProvisioningPhase::sasPending);
                throw StateError(*refusal);
            }
        }
        // Started by the confirmed send only, so resends do not lengthen the window.
        ackWindow_ = core::clock().singleShot(kAckWindowMs, [self, run] {
            if (self) self->onAckWindowClosed(run);
        });
    }
    // Counted before the wait, so resends that overlap are held to the same limit.
    ++envelopeSent_;
    // A copy, because endRun can drop envelopeFrame_ while the send is suspended.
    const QJsonObject frame = *envelopeFrame_;
    auto sending = run_.send(run, QStringLiteral("envelope"), frame);
    const bool sent = co_await std::move(sending);
    if (!self || !run_.isCurrent(run)) {
        if (confirmed) throw StateError(kStopped);
        co_return;
    }
    if (!confirmed) co_return;
    if (!sent) {
        // A failed send returns to the state before confirmation. With the count at zero, the next
        // confirmation claims the code again and has the full number of sends.
        envelopeSent_ = 0;
        ackWindow_.cancel();
        run_.setPhase(ProvisioningPhase::sasPending);
        throw StateError(kDropped);
    }
    Logger::info(QStringLiteral("PROVISION: rid=") + run_.code() + QStringLiteral(" envelope published"));
    // Marked only after the send succeeded; from then on beginLink refuses this code for the
    // account.
    provisioning_limits::markCodeUsed(run_.userId(), run_.code());
}

void ExistingDeviceLinking::onAck(quint64 run, const QJsonObject& frame) {
    if (!run_.isCurrent(run) || run_.role() != ProvisioningRun::Role::existingDevice || acknowledged_ ||
        !isRunFrame(frame, run_.code())) {
        return;
    }
    // Blocks duplicate acks and further envelope resends, while lastLinkAcknowledged_ carries the
    // result past teardown.
    acknowledged_ = true;
    lastLinkAcknowledged_ = true;
    ackWindow_.cancel();
    Logger::info(QStringLiteral("PROVISION: rid=") + run_.code() + QStringLiteral(" acknowledged by the new device"));
    run_.setPhase(ProvisioningPhase::linked);
    core::start(run_.teardown(), QStringLiteral("provisioning teardown"));
}

// Silence is treated as done because the envelope did go out. lastLinkAcknowledged_ stays false,
// so peerAcknowledged tells this ending from a confirmed one.
void ExistingDeviceLinking::onAckWindowClosed(quint64 run) {
    if (!run_.isCurrent(run) || acknowledged_) return;
    Logger::warning(QStringLiteral("PROVISION: rid=") + run_.code() + QStringLiteral(" no ack within ") +
                    QString::number(kAckWindowMs / 1000) + QStringLiteral("s after ") + QString::number(envelopeSent_) +
                    QStringLiteral(" send(s) — reporting the send as done"));
    run_.setPhase(ProvisioningPhase::linked);
    core::start(run_.teardown(), QStringLiteral("provisioning teardown"));
}

}  // namespace velm::chat
