/*
 * Runs the joining device's half of a link on top of a shared ProvisioningRun. createOffer starts
 * the run, mints the ephemeral key and broadcasts the offer. A ready frame then fixes the peer and
 * the run key, and an envelope that opens under that key supplies the payload to adopt.
 * awaitEnvelope waits for the run's result, which adoption or expiry completes. Coroutines may
 * resume after the object or the run is gone, so createOffer and adoptReceivedIdentity compare a
 * QPointer and the run number after suspending.
 */
#include "velm_chat/services/identity/new_device_linking.h"

#include "core/async.h"
#include "supabase/supabase_client.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/identity/linking_crypto.h"
#include "velm_chat/services/identity/linking_protocol.h"
#include "velm_chat/services/identity/provisioning_limits.h"
#include "velm_chat/utils/logger.h"
#include "velm_chat/utils/state_error.h"

#include <QDateTime>
#include <QPointer>
#include <QUuid>

namespace velm::chat {

using namespace linking_protocol;

// Only a reference is kept, so the run must outlive this object.
NewDeviceLinking::NewDeviceLinking(ProvisioningRun& run, QObject* parent) : QObject(parent), run_(run) {}

// Clears what a peer supplied in an earlier run, so an old point, payload or confirmation cannot
// count for the new one. The offer and key pair are overwritten later by createOffer.
void NewDeviceLinking::onRunStarted() {
    heldPayload_.reset();
    peerPoint_.clear();
    confirmed_ = false;
}

// Cancels the timer and forgets both sides' keys and the payload. adopting_ is left alone because
// the guard in adoptReceivedIdentity resets it when that coroutine finishes.
void NewDeviceLinking::endRun() {
    expiry_.cancel();
    ownOffer_.reset();
    ownScalar_.reset();
    ownPoint_.clear();
    peerPoint_.clear();
    heldPayload_.reset();
    confirmed_ = false;
}

void NewDeviceLinking::onFrame(quint64 run, const QString& event, const QJsonObject& frame) {
    if (event == QLatin1String("ready")) {
        onReady(run, frame);
    } else if (event == QLatin1String("envelope")) {
        onEnvelope(run, frame);
    }
}

void NewDeviceLinking::onJoined(quint64 run) {
    // Only the first step moves forward here: joining again in a later phase must not put the
    // screen back to waiting for a scan. The offer is sent again either way, within the limits of
    // broadcastOffer.
    if (run_.role() == ProvisioningRun::Role::newDevice && run_.phase() == ProvisioningPhase::offering) {
        run_.setPhase(ProvisioningPhase::awaitingScan);
    }
    broadcastOffer(run);
}

void NewDeviceLinking::onTick(quint64 run) {
    // Repeating the offer lets a device that subscribes late still receive it.
    if (run_.role() == ProvisioningRun::Role::newDevice) broadcastOffer(run);
}

// Tries up to three codes and returns the one to use. Only a "code_used" refusal leads to another
// round; a start limit throws kTooMany, and three collisions in a row throw kNotFinished.
QCoro::Task<QString> NewDeviceLinking::recordServerStart(QString userId) {
    auto source = run_.env().client;
    for (int tries = 0; tries < 3; ++tries) {
        const QString code = linking_crypto::mintLinkCode();
        auto operation = [source, code]() {
            return source().rpc(QStringLiteral("begin_device_link"), QJsonObject{{"p_rid", code}});
        };
        auto pending = run_.env().query(QStringLiteral("provisioning_begin"), operation, 1, 10000);
        const QueryResult<QJsonValue> answer = co_await std::move(pending);
        if (answer.success) co_return code;
        const QString refusal = velmCode(answer.error);
        if (refusal == QLatin1String("too_many_starts")) throw StateError(kTooMany);
        if (refusal == QLatin1String("code_used")) continue;  // a collision with an earlier code
        // Any other failure, such as a lost connection, does not stop the link: the code is used
        // although the server has not recorded it.
        Logger::warning(QStringLiteral("PROVISION: the server did not record the start for ") + userId + QStringLiteral(" (") +
                        answer.error + QStringLiteral(") — continuing"));
        co_return code;
    }
    throw StateError(kNotFinished);
}

QCoro::Task<ProvisioningOffer> NewDeviceLinking::createOffer(QString platform, QString userId) {
    QPointer<NewDeviceLinking> self(this);
    auto cancelling = run_.cancel();
    // An earlier run is ended before anything else, so its state cannot mix with the run started
    // below. There is no new run number to compare yet, hence the check of self alone.
    co_await std::move(cancelling);
    if (!self) throw StateError(kStopped);
    if (userId.trimmed().isEmpty()) throw StateError(QStringLiteral("Sign in first, then add this device to your account."));
    if (!run_.isSignedInAs(userId)) {
        throw StateError(
            QStringLiteral("You are not signed in on this device any more. Sign in again, then add it to your account."));
    }
    // Charged after the sign-in checks, so a signed-out call costs no attempt, but before the
    // server is asked, so a start that fails there still counts.
    if (!provisioning_limits::chargeAttempt(userId)) throw StateError(kTooMany);
    // The run exists before the server is asked: leaving the screen meanwhile cancels it,
    // and no key can arrive for a screen that is gone.
    run_.startRun(ProvisioningRun::Role::newDevice, userId, QString());
    const quint64 run = run_.current();
    // The exception is stored rather than handled in the catch block, so that the check for a
    // stale run comes first. A cancelled start then reports kStopped instead of the server's
    // refusal, and dropStart touches only the run this call began.
    std::exception_ptr refused;
    QString code;
    try {
        auto recording = recordServerStart(userId);
        code = co_await std::move(recording);
    } catch (...) {
        refused = std::current_exception();
    }
    if (!self || !run_.isCurrent(run)) throw StateError(kStopped);
    if (refused) {
        run_.dropStart();
        std::rethrow_exception(refused);
    }
    run_.setCode(code);
    ownScalar_ = linking_crypto::mintEphemeralScalar();
    ownPoint_ = linking_crypto::publicPointBytes(*ownScalar_);
    auto keys = run_.env().encryption();
    auto readingId = keys->readDeviceKeyId(userId);
    std::optional<QString> stored;
    // A failed read counts as no stored id, and a random UUID takes its place in the offer.
    try {
        stored = co_await std::move(readingId);
    } catch (...) {
    }
    if (!self || !run_.isCurrent(run)) throw StateError(kStopped);
    const QString deviceId = stored.value_or(QUuid::createUuid().toString(QUuid::WithoutBraces));
    // The clock gives microseconds: 1000000000 becomes 1000000 ms, and adding the 180000 ms
    // lifetime gives a deadline of 1180000 ms.
    ProvisioningOffer offer(code, userId, deviceId, b64(ownPoint_),
                            QDateTime::fromMSecsSinceEpoch(core::clock().nowMicros() / 1000 + kOfferLifetimeMs, Qt::UTC),
                            platform);
    ownOffer_ = offer;
    // awaitEnvelope compares offer.rid() with the run's code, so the run takes the code as the
    // offer holds it.
    run_.setCode(offer.rid());
    run_.openResult();
    run_.setPhase(ProvisioningPhase::offering);
    Logger::info(QStringLiteral("PROVISION: offering rid=") + run_.code() + QStringLiteral(" for ") + userId +
                 QStringLiteral(" (") + platform + u')');
    // The relay is opened last because its callbacks rely on what was set above: onJoined needs
    // the offer and the offering phase, and onReady needs the scalar.
    run_.openRelay(run);
    // The timer carries the run number as well as the guarded pointer, so one that fires late
    // cannot expire a newer run.
    expiry_ = core::clock().singleShot(kOfferLifetimeMs, [self, run] {
        if (self) self->onExpiry(run);
    });
    broadcastOffer(run);
    co_return offer;
}

// Must follow createOffer and be given the offer it returned. Another role, another code or a run
// without an open result gives a kExpired failure at once instead of waiting.
QCoro::Task<ProvisioningResult> NewDeviceLinking::awaitEnvelope(ProvisioningOffer offer) {
    if (run_.role() != ProvisioningRun::Role::newDevice || offer.rid() != run_.code() || !run_.result()) {
        co_return ProvisioningResult::failure(kExpired);
    }
    // This local shared pointer keeps the completer alive while waiting, even if the run lets go
    // of its own.
    auto pending = run_.result();
    auto waiting = waitOn(pending);
    ProvisioningResult result = co_await std::move(waiting);
    co_return result;
}

void NewDeviceLinking::broadcastOffer(quint64 run) {
    // Offers go on after a peer has answered and stop once a payload is held or the run is over.
    if (!run_.isCurrent(run) || run_.role() != ProvisioningRun::Role::newDevice || !ownOffer_ || heldPayload_) return;
    if (run_.isOver()) return;
    run_.sendDetached(run, QStringLiteral("offer"), ownOffer_->toJson());
}

void NewDeviceLinking::onExpiry(quint64 run) {
    if (!run_.isCurrent(run)) return;
    // Once onReady has accepted a peer the phase is sending or sasPending, so a link already under
    // way is not cut off by the offer's lifetime.
    if (run_.phase() != ProvisioningPhase::offering && run_.phase() != ProvisioningPhase::awaitingScan) return;
    Logger::info(QStringLiteral("PROVISION: rid=") + run_.code() + QStringLiteral(" expired after ") +
                 QString::number(kOfferLifetimeMs / 60000) + u'm');
    // If the relay was never joined, nobody could have seen the offer, so the user is told about
    // the connection rather than an expired code.
    const QString sentence = run_.joined() ? kExpired : kDropped;
    run_.setPhase(ProvisioningPhase::expired);
    run_.completeResult(ProvisioningResult::failure(sentence));
    core::start(run_.teardown(), QStringLiteral("provisioning teardown"));
}

// Accepts the first usable ready frame and binds the run to its sender. A frame that fails a check
// returns before any member changes, so a later good one can still be accepted.
void NewDeviceLinking::onReady(quint64 run, const QJsonObject& frame) {
    if (!run_.isCurrent(run) || run_.role() != ProvisioningRun::Role::newDevice || heldPayload_ ||
        !isRunFrame(frame, run_.code())) {
        return;
    }
    if (run_.isOver()) return;
    const QString text = frame.value(QLatin1String("eph_pub_old")).toString().trimmed();
    if (text.isEmpty()) return;
    QByteArray peer;
    std::optional<crypto::p256::PublicPoint> point;
    try {
        peer = linking_crypto::decodeBase64Any(text);
        point = linking_crypto::publicKeyFromBytes(peer);
    } catch (const std::exception& e) {
        Logger::info(QStringLiteral("PROVISION: malformed ready frame ignored (") + QString::fromUtf8(e.what()) + u')');
        return;
    }
    if (!peerPoint_.isEmpty()) {
        // The same point again probably means the ack was lost, so it is only sent again. Decoded
        // bytes are compared, so the same point in another base64 form still matches. A different
        // point is ignored, because the key and any number on screen belong to the first.
        if (peer == peerPoint_) {
            run_.sendDetached(run, QStringLiteral("ready_ack"), readyAckFrame(run_.code()));
        } else {
            Logger::warning(QStringLiteral("PROVISION: rid=") + run_.code() +
                            QStringLiteral(" a second, different ready frame ignored — the number on screen is already "
                                           "committed to one device"));
        }
        return;
    }
    // peerPoint_ is set only after the key agreement succeeds; a failure leaves it empty, and
    // another ready frame can be tried.
    try {
        run_.runKey() = linking_crypto::runKey(*ownScalar_, *point, run_.code());
    } catch (const std::exception& e) {
        Logger::info(QStringLiteral("PROVISION: ready key agreement failed (") + QString::fromUtf8(e.what()) + u')');
        return;
    }
    peerPoint_ = peer;
    // A missing flag, or anything other than true or the text "true", counts as unverified, and
    // the confirmation number is shown.
    const bool verified = isTrue(frame.value(QLatin1String("verified")));
    run_.setNeedsConfirmation(!verified);
    confirmed_ = true;
    if (verified) {
        run_.setPhase(ProvisioningPhase::sending);
        Logger::info(QStringLiteral("PROVISION: rid=") + run_.code() +
                     QStringLiteral(" the other device read this code by camera — finishing without a confirmation step"));
    } else {
        // This is the new device, so its own point goes first; the existing device must pass the
        // same two points in the same order.
        run_.setConfirmationNumber(linking_crypto::confirmationNumber(ownPoint_, peerPoint_, run_.code()));
        run_.setNeedsConfirmation(false);
        run_.setPhase(ProvisioningPhase::sasPending);
        Logger::info(QStringLiteral("PROVISION: rid=") + run_.code() +
                     QStringLiteral(" showing the confirmation number for comparison — the other device asks; nothing "
                                    "has been received or written here"));
    }
    // Sent last, so the phase and any number are already set when the other device learns that
    // this one is ready.
    run_.sendDetached(run, QStringLiteral("ready_ack"), readyAckFrame(run_.code()));
}

// Checks an envelope from the cheapest test to the costliest and holds its payload only when all
// pass. A rejected frame is dropped without ending the run, so a damaged or foreign one cannot
// stop a good one that follows.
void NewDeviceLinking::onEnvelope(quint64 run, const QJsonObject& frame) {
    if (!run_.isCurrent(run) || run_.role() != ProvisioningRun::Role::newDevice || heldPayload_ ||
        !isRunFrame(frame, run_.code())) {
        return;
    }
    // onReady sets both of these, so an envelope that overtakes the ready frame is refused and has
    // to be sent again.
    if (peerPoint_.isEmpty() || !run_.runKey()) {
        Logger::warning(QStringLiteral("PROVISION: rid=") + run_.code() +
                        QStringLiteral(" an envelope arrived before this device had agreed a key with anyone — refused"));
        return;
    }
    const QString oldText = frame.value(QLatin1String("eph_pub_old")).toString().trimmed();
    const QString ivText = frame.value(QLatin1String("iv")).toString().trimmed();
    const QString cipherText = frame.value(QLatin1String("ciphertext")).toString().trimmed();
    if (oldText.isEmpty() || ivText.isEmpty() || cipherText.isEmpty()) return;
    QByteArray old, iv, sealed;
    try {
        old = linking_crypto::decodeBase64Any(oldText);
        iv = linking_crypto::decodeBase64Any(ivText);
        sealed = linking_crypto::decodeBase64Any(cipherText);
    } catch (const std::exception& e) {
        Logger::info(QStringLiteral("PROVISION: malformed envelope ignored (") + QString::fromUtf8(e.what()) + u')');
        return;
    }
    // AES-GCM adds a 16-byte tag, so 17 bytes is the least that carries any content: 16 bytes
    // would be a tag alone.
    if (iv.size() != 12 || sealed.size() < 17) return;
    // The sender must name the point accepted in onReady, the one the run key and any number on
    // screen were derived from.
    if (old != peerPoint_) {
        Logger::warning(QStringLiteral("PROVISION: rid=") + run_.code() +
                        QStringLiteral(" an envelope from a different device than the one on screen was refused"));
        return;
    }
    const std::optional<QJsonObject> opened = openEnvelope(*run_.runKey(), iv, sealed);
    if (!opened) {
        Logger::info(QStringLiteral("PROVISION: an envelope did not open — still waiting"));
        return;
    }
    const QJsonObject& payload = *opened;
    // The version inside the sealed payload is checked on its own; isRunFrame saw only the one
    // outside.
    if (asInt(payload.value(QLatin1String("v"))) != std::optional<qint64>(2)) {
        Logger::info(QStringLiteral("PROVISION: envelope wire version mismatch — ignored"));
        return;
    }
    // User ids are compared without regard to case, so the same id written in capitals still
    // matches.
    if (payload.value(QLatin1String("user_id")).toString().trimmed().toLower() != run_.userId().toLower()) {
        Logger::warning(QStringLiteral("PROVISION: envelope is for another account — ignored"));
        return;
    }
    if (payload.value(QLatin1String("identity_scalar")).toString().trimmed().isEmpty()) {
        Logger::warning(QStringLiteral("PROVISION: envelope carries no key — ignored"));
        return;
    }
    // From here on onReady, onEnvelope and broadcastOffer return early, so later frames cannot
    // replace the payload. Ticking and expiry stop too, since adoption now decides how the run
    // ends.
    heldPayload_ = payload;
    run_.stopTicking();
    expiry_.cancel();
    if (confirmed_) {
        Logger::info(QStringLiteral("PROVISION: rid=") + run_.code() +
                     QStringLiteral(" the key arrived after this device was confirmed — adopting"));
        core::start(adoptFromEnvelope(run), QStringLiteral("provisioning adoption"));
    } else {
        Logger::info(QStringLiteral("PROVISION: rid=") + run_.code() +
                     QStringLiteral(" the key is here, held unopened — waiting for the user to confirm the number on "
                                    "this device"));
    }
}

// Started without anyone awaiting it, so exceptions have to become the run's failure here. A
// StateError brings a sentence for the user; anything else is logged and shown as kNotFinished. If
// the run has been replaced, it is left untouched.
QCoro::Task<> NewDeviceLinking::adoptFromEnvelope(quint64 run) {
    QPointer<NewDeviceLinking> self(this);
    try {
        auto adopting = adoptReceivedIdentity(run);
        co_await std::move(adopting);
    } catch (const StateError& e) {
        if (!self || !run_.isCurrent(run)) co_return;
        const QString sentence = QString::fromUtf8(e.what()).trimmed();
        run_.fail(run, sentence.isEmpty() ? kNotFinished : sentence);
    } catch (...) {
        if (!self || !run_.isCurrent(run)) co_return;
        Logger::error(QStringLiteral("PROVISION: adoption failed after confirmation: ") + core::currentExceptionText());
        run_.fail(run, kNotFinished);
    }
}

// Needs a held payload and confirmed_. It reads the account's published key, imports the scalar
// against it, keeps the history key, sends the ack and only then reports the link, so the other
// device hears "linked" after the import has succeeded.
QCoro::Task<> NewDeviceLinking::adoptReceivedIdentity(quint64 run) {
    if (!heldPayload_ || !confirmed_) {
        throw StateError(QStringLiteral("Nothing has arrived from the other device yet. Wait for the number to appear on "
                                        "both screens."));
    }
    // confirm and onEnvelope can both lead here; a second call while the first is suspended
    // returns without doing anything.
    if (adopting_) co_return;
    adopting_ = true;
    QPointer<NewDeviceLinking> self(this);
    // Resets the flag on every way out, including exceptions and early returns. The guarded
    // pointer matters because the object may be destroyed while the coroutine is suspended.
    struct Release {
        QPointer<NewDeviceLinking> s;
        ~Release() {
            if (s) s->adopting_ = false;
        }
    } release{self};
    const QString userId = run_.userId();
    auto reading = run_.fetchActiveIdentityRow(userId);
    const ProvisioningRun::KeyRow row = co_await std::move(reading);
    if (!self || !run_.isCurrent(run)) throw StateError(kStopped);
    // An unresolved row means the lookup gave no answer and is reported as a dropped connection; a
    // resolved row without a key means the account has none published.
    if (!row.resolved) {
        run_.fail(run, kDropped);
        co_return;
    }
    if (!row.keyId || !row.publicKey) {
        run_.fail(run, QStringLiteral("Your account has no encryption key published any more, so nothing was saved. "
                                      "Start again from your other device."));
        co_return;
    }
    run_.setPhase(ProvisioningPhase::sending);
    // A copy, because endRun may clear heldPayload_ while the import is suspended.
    const QJsonObject payload = *heldPayload_;
    const QString scalar = payload.value(QLatin1String("identity_scalar")).toString().trimmed();
    auto keys = run_.env().encryption();
    // The public key and key id come from the account's row, not from the envelope, so the
    // received scalar is imported against what the account publishes.
    auto importing = keys->importIdentityScalarBase64(*row.publicKey, *row.keyId, scalar, userId);
    const bool imported = co_await std::move(importing);
    if (!self || !run_.isCurrent(run)) co_return;
    if (!imported) {
        run_.fail(run, kWrongKey);
        co_return;
    }
    const QString history = payload.value(QLatin1String("history_transfer_key")).toString().trimmed();
    // The history key is optional: an envelope without one still links the device, and the result
    // then carries nullopt.
    if (!history.isEmpty()) {
        auto keeping = keepHistoryTransferKey(keys, userId, history);
        co_await std::move(keeping);
        if (!self || !run_.isCurrent(run)) co_return;
    }
    auto readingId = keys->readDeviceKeyId(userId);
    std::optional<QString> stored;
    try {
        stored = co_await std::move(readingId);
    } catch (...) {
    }
    if (!self || !run_.isCurrent(run)) co_return;
    // A stored id is preferred; if there is none or the read failed, the ack names the id that was
    // sent in the offer.
    const QString deviceId = stored.value_or(ownOffer_ ? ownOffer_->deviceId() : QString());
    // The ack is awaited before teardown, because it travels through the run that teardown ends.
    auto acking = run_.send(run, QStringLiteral("ack"), ackFrame(run_.code(), deviceId));
    co_await std::move(acking);
    if (!self || !run_.isCurrent(run)) co_return;
    run_.setPhase(ProvisioningPhase::linked);
    Logger::info(QStringLiteral("PROVISION: rid=") + run_.code() + QStringLiteral(" linked (device=") + deviceId + u')');
    run_.completeResult(ProvisioningResult::succeeded(*row.keyId, history.isEmpty() ? std::nullopt
                                                                                    : std::optional<QString>(history)));
    auto ending = run_.teardown();
    co_await std::move(ending);
}

// Never lets an exception out: each failure becomes a logged reason, and adoption carries on.
QCoro::Task<> NewDeviceLinking::keepHistoryTransferKey(std::shared_ptr<EncryptionService> keys, QString userId,
                                                       QString text) {
    // Copied before the first suspension. After it only locals are used, so logging still works if
    // this object is gone by then.
    const QString rid = run_.code();
    QString problem;
    try {
        QByteArray raw = linking_crypto::decodeBase64Any(text);
        crypto::SecureBytes key(raw);
        crypto::wipe(raw);
        // 32 bytes is the size sealedEnvelope mints. A 31-byte key is logged as "it is 31 bytes,
        // not 32" and not stored.
        if (key.size() != 32) {
            problem = QStringLiteral("it is ") + QString::number(key.size()) + QStringLiteral(" bytes, not 32");
        } else {
            auto storing = keys->storeHistoryTransferKey(userId, key);
            co_await std::move(storing);
        }
    } catch (...) {
        problem = core::currentExceptionText();
    }
    // The identity key is already in place: a history key that cannot be kept does not undo the link.
    if (!problem.isEmpty()) {
        Logger::warning(QStringLiteral("PROVISION: rid=") + rid + QStringLiteral(" the history transfer key was not kept (") +
                        problem + u')');
    }
}

// Valid only after onReady has accepted a peer and while the phase is sasPending or sending; at
// other times it throws a sentence for the user.
QCoro::Task<> NewDeviceLinking::confirm() {
    const ProvisioningPhase phase = run_.phase();
    if (peerPoint_.isEmpty() || (phase != ProvisioningPhase::sasPending && phase != ProvisioningPhase::sending)) {
        throw StateError(QStringLiteral("The other device has not reached this one yet. Wait a moment and try again."));
    }
    confirmed_ = true;
    // With no payload yet there is nothing to adopt, so the call only records the confirmation and
    // returns; onEnvelope starts adoption when the key arrives.
    if (!heldPayload_) {
        run_.setPhase(ProvisioningPhase::sending);
        Logger::info(QStringLiteral("PROVISION: rid=") + run_.code() +
                     QStringLiteral(" confirmed on this device — waiting for the other one to be confirmed too"));
        co_return;
    }
    // Unlike the start from onEnvelope, this one is awaited, so a StateError thrown during
    // adoption reaches the caller instead of being turned into a failed run.
    auto adopting = adoptReceivedIdentity(run_.current());
    co_await std::move(adopting);
}

}  // namespace velm::chat
