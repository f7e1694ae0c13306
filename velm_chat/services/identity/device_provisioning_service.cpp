#include "velm_chat/services/identity/device_provisioning_service.h"

#include "core/async.h"
#include "supabase/realtime_channel.h"
#include "supabase/realtime_client.h"
#include "supabase/supabase_client.h"
#include "velm_chat/crypto/aes_gcm.h"
#include "velm_chat/crypto/secure_random.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/encryption/supabase_encryption_backend.h"
#include "velm_chat/services/identity/device_registry_service.h"
#include "velm_chat/services/identity/linking_crypto.h"
#include "velm_chat/services/identity/provisioning_limits.h"
#include "velm_chat/services/network/network_health.h"
#include "velm_chat/utils/logger.h"
#include "velm_chat/utils/state_error.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QUuid>

namespace velm::chat {

namespace {

const QString kStopped = QStringLiteral(
    "Linking stopped before it finished, so nothing was changed. Keep both screens open and try again.");
const QString kDropped = QStringLiteral(
    "The connection dropped before linking finished. Nothing was changed on this device. Check your internet and try "
    "again.");
const QString kExpired = QStringLiteral("The linking code expired before this finished. Start again to get a new one.");
const QString kNotSwitchedOn = QStringLiteral(
    "Device linking is not switched on for this account yet, so nothing was changed. Please try again later, or "
    "contact support.");
const QString kTooMany =
    QStringLiteral("Too many linking attempts on this device in the last hour. Wait a while, then try again.");
const QString kFull =
    QStringLiteral("This account already has four devices. Remove one from Linked devices, then try again.");
const QString kMadeHere = QStringLiteral(
    "That code was made by this device. Show the code on the device you are adding, and scan it with this one.");
const QString kUsed = QStringLiteral("That code has already been used. Ask the other device to show a new one.");
const QString kUnreachable =
    QStringLiteral("Could not reach the other device. Make sure it is still showing the code, then scan it again.");
const QString kNotFinished = QStringLiteral("Linking did not finish and nothing was changed. Please try again.");
const QString kWrongKey = QStringLiteral(
    "This device could not confirm it received the right key, so it was not linked and nothing was saved. Try again, "
    "and if it keeps happening, contact support.");

QString b64(QByteArrayView bytes) { return QString::fromLatin1(bytes.toByteArray().toBase64()); }

QString isoNowPlus(qint64 ms) {
    return QDateTime::fromMSecsSinceEpoch(core::clock().nowMicros() / 1000 + ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

bool isTrue(const QJsonValue& value) {
    return value.isBool() ? value.toBool()
                          : value.isString() && value.toString().compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
}

template <typename T>
QCoro::Task<T> waitOn(std::shared_ptr<core::Completer<T>> completer) {
    if constexpr (std::is_void_v<T>) {
        co_await completer->wait();
    } else {
        T value = co_await completer->wait();
        co_return value;
    }
}

// The velm_code of a refused procedure call, from the failure text.
QString velmCode(const QString& error) {
    const int at = error.indexOf(QLatin1String("velm_code="));
    if (at < 0) return {};
    QString code;
    for (int i = at + 10; i < error.size() && (error[i].isLetterOrNumber() || error[i] == u'_'); ++i) code.append(error[i]);
    return code;
}

}  // namespace

DeviceProvisioningService::Environment DeviceProvisioningService::programEnvironment() {
    Environment env;
    env.client = []() -> supabase::SupabaseClient& { return supabase::SupabaseClient::instance(); };
    env.query = SupabaseEncryptionBackend::throughQueryService();
    env.hasTransport = [] { return NetworkHealth::hasTransport(); };
    env.encryption = [] {
        return std::make_shared<EncryptionService>(
            std::make_shared<SupabaseEncryptionBackend>(SupabaseEncryptionBackend::throughQueryService()));
    };
    env.registry = [] { return DeviceRegistryService::instance(); };
    return env;
}

DeviceProvisioningService::DeviceProvisioningService(Environment environment, QObject* parent)
    : QObject(parent), env_(std::move(environment)) {}

DeviceProvisioningService::~DeviceProvisioningService() {
    ++run_;
    if (pendingResult_) pendingResult_->complete(ProvisioningResult::failure(kStopped));
    if (pendingLiveOffer_) pendingLiveOffer_->fail(std::make_exception_ptr(StateError(kStopped)));
    if (pendingReadyAck_) pendingReadyAck_->fail(std::make_exception_ptr(StateError(kStopped)));
    if (channel_) {
        auto channel = std::move(channel_);
        try {
            core::start(client().realtime().removeChannel(channel), QStringLiteral("provisioning relay leave"));
        } catch (...) {
        }
    }
}

DeviceProvisioningService& DeviceProvisioningService::instance() {
    static DeviceProvisioningService* service = new DeviceProvisioningService(programEnvironment());
    return *service;
}

std::optional<QString> DeviceProvisioningService::signedInUserId() const {
    try {
        const auto user = client().auth().currentUser();
        if (user && !user->id.isEmpty()) return user->id;
    } catch (...) {
    }
    return std::nullopt;
}

void DeviceProvisioningService::setPhase(ProvisioningPhase phase) {
    if (phase_ == phase) return;
    phase_ = phase;
    Q_EMIT phaseChanged(phase);
}

void DeviceProvisioningService::completeResult(const ProvisioningResult& result) {
    auto pending = std::move(pendingResult_);
    pendingResult_.reset();
    if (pending && !pending->isCompleted()) pending->complete(result);
}

void DeviceProvisioningService::fail(quint64 run, const QString& sentence) {
    if (run != run_) return;
    Logger::warning(QStringLiteral("PROVISION: rid=") + code_ + QStringLiteral(" failed — ") + sentence);
    setPhase(ProvisioningPhase::failed);
    completeResult(ProvisioningResult::failure(sentence));
    core::start(teardown(), QStringLiteral("provisioning teardown"));
}

QCoro::Task<> DeviceProvisioningService::cancel() {
    if (!role_ && !channel_ && !tick_.isActive()) {
        confirmationNumber_.reset();
        co_return;
    }
    Logger::info(QStringLiteral("PROVISION: session cancelled (rid=") + code_ + QStringLiteral(", role=") +
                 (role_ == Role::newDevice ? QStringLiteral("newDevice") : QStringLiteral("existingDevice")) + u')');
    ++run_;
    completeResult(ProvisioningResult::failure(kStopped));
    QPointer<DeviceProvisioningService> self(this);
    co_await teardown();
    if (!self) co_return;
    setPhase(ProvisioningPhase::idle);
}

QCoro::Task<> DeviceProvisioningService::teardown() {
    tick_.cancel();
    expiry_.cancel();
    ackWindow_.cancel();
    liveOfferTimer_.cancel();
    readyAckTimer_.cancel();
    auto liveOffer = std::move(pendingLiveOffer_);
    pendingLiveOffer_.reset();
    if (liveOffer) liveOffer->fail(std::make_exception_ptr(StateError(kStopped)));
    auto readyAck = std::move(pendingReadyAck_);
    pendingReadyAck_.reset();
    if (readyAck) readyAck->fail(std::make_exception_ptr(StateError(kStopped)));
    if (runKey_) runKey_->wipe();
    runKey_.reset();
    role_.reset();
    confirmationNumber_.reset();
    channelBuiltAtMs_.reset();
    rejectedJoins_ = 0;
    joined_ = false;
    userId_.clear();
    code_.clear();
    ownOffer_.reset();
    ownScalar_.reset();
    ownPoint_.clear();
    peerPoint_.clear();
    heldPayload_.reset();
    confirmed_ = false;
    readyFrame_.reset();
    readySent_ = 0;
    envelopeFrame_.reset();
    envelopeSent_ = 0;
    acknowledged_ = false;
    liveOfferTaken_ = false;
    auto channel = std::move(channel_);
    channel_.reset();
    if (channel) {
        QPointer<DeviceProvisioningService> self(this);
        try {
            auto leaving = client().realtime().removeChannel(channel);
            co_await std::move(leaving);
        } catch (...) {
        }
        if (!self) co_return;
    }
}

void DeviceProvisioningService::startRun(Role role, const QString& userId, const QString& code) {
    ++run_;
    role_ = role;
    userId_ = userId;
    code_ = code;
    channelBuiltAtMs_.reset();
    rejectedJoins_ = 0;
    joined_ = false;
    confirmationNumber_.reset();
    heldPayload_.reset();
    peerPoint_.clear();
    confirmed_ = false;
    readySent_ = 0;
    envelopeSent_ = 0;
    acknowledged_ = false;
    liveOfferTaken_ = false;
    requiresConfirmation_ = true;
}

// ---- Relay ----

void DeviceProvisioningService::openChannel(quint64 run) {
    if (run != run_) return;
    if (!env_.hasTransport()) {
        Logger::info(QStringLiteral("PROVISION: no transport — deferring the relay join"));
        return;
    }
    if (auto previous = std::move(channel_)) {
        channel_.reset();
        try {
            core::start(client().realtime().removeChannel(previous), QStringLiteral("provisioning relay leave"));
        } catch (...) {
        }
    }
    channelBuiltAtMs_ = core::clock().monotonicMs();
    supabase::ChannelOptions options;
    options.isPrivate = true;
    options.broadcastAck = false;
    options.broadcastSelf = false;
    options.presenceEnabled = false;
    auto channel = client().realtime().channel(topicFor(userId_), options);
    QPointer<DeviceProvisioningService> self(this);
    auto bind = [&](const char* event, void (DeviceProvisioningService::*handler)(quint64, const QJsonObject&)) {
        channel->onBroadcast(QString::fromLatin1(event), [self, run, handler](const QJsonObject& message) {
            if (self) (self.data()->*handler)(run, unwrap(message));
        });
    };
    bind("offer", &DeviceProvisioningService::onOfferFrame);
    bind("ready", &DeviceProvisioningService::onReady);
    bind("ready_ack", &DeviceProvisioningService::onReadyAck);
    bind("envelope", &DeviceProvisioningService::onEnvelope);
    bind("ack", &DeviceProvisioningService::onAck);
    channel_ = channel;
    const supabase::RealtimeChannel* raw = channel.get();
    channel->subscribe([self, run, raw](supabase::ChannelStatus status, const std::optional<QString>& error) {
        if (self) self->onChannelStatus(run, raw, int(status), error.value_or(QString()));
    });
}

void DeviceProvisioningService::onChannelStatus(quint64 run, const supabase::RealtimeChannel* channel, int statusValue,
                                                const QString& error) {
    if (run != run_ || channel != channel_.get()) return;
    const auto status = supabase::ChannelStatus(statusValue);
    if (status == supabase::ChannelStatus::subscribed) {
        rejectedJoins_ = 0;
        joined_ = true;
        Logger::info(QStringLiteral("PROVISION: joined ") + topicFor(userId_));
        if (role_ == Role::newDevice && phase_ == ProvisioningPhase::offering) setPhase(ProvisioningPhase::awaitingScan);
        broadcastOffer(run);
        return;
    }
    if (status == supabase::ChannelStatus::closed) return;
    auto lost = std::move(channel_);
    channel_.reset();
    try {
        core::start(client().realtime().removeChannel(lost), QStringLiteral("provisioning relay leave"));
    } catch (...) {
    }
    if (!client().realtime().isConnected()) {
        Logger::info(QStringLiteral("PROVISION: relay join failed with the socket (") +
                     supabase::channelStatusName(status) + QStringLiteral(") — not counted, retrying"));
        return;
    }
    ++rejectedJoins_;
    Logger::warning(QStringLiteral("PROVISION: relay join REJECTED (") + QString::number(rejectedJoins_) + u'/' +
                    QString::number(kMaxRejectedJoins) + QStringLiteral("): ") + error);
    if (rejectedJoins_ >= kMaxRejectedJoins) {
        if (auto live = pendingLiveOffer_) live->fail(std::make_exception_ptr(StateError(kNotSwitchedOn)));
        fail(run, kNotSwitchedOn);
    }
}

void DeviceProvisioningService::onTick(quint64 run) {
    if (run != run_) return;
    const bool pushable = channel_ && client().realtime().isConnected() && channel_->isJoined();
    if (!pushable && rejectedJoins_ < kMaxRejectedJoins) {
        if (!channelBuiltAtMs_ || core::clock().monotonicMs() - *channelBuiltAtMs_ >= kRebuildAfterMs) {
            Logger::info(QStringLiteral("PROVISION: relay not pushable — rebuilding"));
            openChannel(run);
        }
    }
    if (role_ == Role::newDevice) broadcastOffer(run);
}

void DeviceProvisioningService::broadcastOffer(quint64 run) {
    if (run != run_ || role_ != Role::newDevice || !ownOffer_ || heldPayload_) return;
    if (phase_ == ProvisioningPhase::linked || phase_ == ProvisioningPhase::expired || phase_ == ProvisioningPhase::failed) {
        return;
    }
    sendDetached(run, QStringLiteral("offer"), ownOffer_->toJson());
}

QCoro::Task<bool> DeviceProvisioningService::send(quint64 run, QString event, QJsonObject frame) {
    if (run != run_ || !channel_) co_return false;
    auto channel = channel_;
    try {
        auto sending = channel->send(event, frame, kSendTimeoutMs);
        const supabase::ChannelResponse response = co_await std::move(sending);
        if (response == supabase::ChannelResponse::ok) co_return true;
        Logger::warning(QStringLiteral("PROVISION: ") + event + QStringLiteral(" send returned ") +
                        (response == supabase::ChannelResponse::timedOut ? QStringLiteral("timed out")
                                                                         : QStringLiteral("error")));
    } catch (...) {
        Logger::warning(QStringLiteral("PROVISION: ") + event + QStringLiteral(" send failed: ") +
                        core::currentExceptionText());
    }
    co_return false;
}

void DeviceProvisioningService::sendDetached(quint64 run, const QString& event, const QJsonObject& frame) {
    core::start(send(run, event, frame), QStringLiteral("provisioning send"));
}

QJsonObject DeviceProvisioningService::unwrap(const QJsonObject& message) {
    const QJsonValue payload = message.value(QLatin1String("payload"));
    return payload.isObject() ? payload.toObject() : message;
}

std::optional<qint64> DeviceProvisioningService::asInt(const QJsonValue& value) {
    if (value.isDouble()) {
        const double d = value.toDouble();
        if (!std::isfinite(d) || std::abs(d) > 9e15) return std::nullopt;
        return qint64(d);
    }
    if (value.isString()) {
        bool ok = false;
        const qint64 n = value.toString().toLongLong(&ok, 10);
        if (ok) return n;
    }
    return std::nullopt;
}

bool DeviceProvisioningService::isRunFrame(const QJsonObject& frame) const {
    if (asInt(frame.value(QLatin1String("v"))) != std::optional<qint64>(ProvisioningOffer::kVersion)) return false;
    return frame.value(QLatin1String("rid")).toString().trimmed().toUpper() == code_;
}

// ---- Limits and the key row ----

QCoro::Task<> DeviceProvisioningService::refuseIfAccountIsFull(QString userId) {
    DeviceRegistryService* registry = env_.registry ? env_.registry() : nullptr;
    if (!registry) co_return;
    int count = 0;
    try {
        auto listing = registry->listDevices(userId);
        const QList<LinkedDevice> devices = co_await std::move(listing);
        for (const auto& d : devices) {
            if (!d.revokedAt) ++count;
        }
    } catch (const StateError&) {
        throw;
    } catch (...) {
        Logger::info(QStringLiteral("PROVISION: device count unavailable (") + core::currentExceptionText() +
                     QStringLiteral(") — continuing"));
        co_return;
    }
    if (count >= kDeviceLimit) throw StateError(kFull);
}

QCoro::Task<DeviceProvisioningService::KeyRow> DeviceProvisioningService::fetchActiveIdentityRow(QString userId) {
    auto source = env_.client;
    auto operation = [source, userId]() {
        return source()
            .from(QStringLiteral("user_public_keys"))
            .select(QStringLiteral("key_id, public_key"))
            .eq(QStringLiteral("user_id"), userId)
            .eq(QStringLiteral("is_active"), true)
            .order(QStringLiteral("key_version"), {false, false})
            .limit(1)
            .execute();
    };
    auto pending = env_.query(QStringLiteral("provisioning_active_identity_key"), operation, 2, 10000);
    const QueryResult<QJsonValue> answer = co_await std::move(pending);
    KeyRow row;
    if (!answer.success) co_return row;
    row.resolved = true;
    const QJsonValue data = answer.data.value_or(QJsonValue());
    const QJsonObject first = data.isArray() ? data.toArray().at(0).toObject() : data.toObject();
    const QString keyId = first.value(QLatin1String("key_id")).toString();
    const QString publicKey = first.value(QLatin1String("public_key")).toString();
    if (!keyId.isEmpty()) row.keyId = keyId;
    if (!publicKey.isEmpty()) row.publicKey = publicKey;
    co_return row;
}

QCoro::Task<QString> DeviceProvisioningService::recordServerStart(QString userId) {
    auto source = env_.client;
    for (int tries = 0; tries < 3; ++tries) {
        const QString code = linking_crypto::mintLinkCode();
        auto operation = [source, code]() {
            return source().rpc(QStringLiteral("begin_device_link"), QJsonObject{{"p_rid", code}});
        };
        auto pending = env_.query(QStringLiteral("provisioning_begin"), operation, 1, 10000);
        const QueryResult<QJsonValue> answer = co_await std::move(pending);
        if (answer.success) co_return code;
        const QString refusal = velmCode(answer.error);
        if (refusal == QLatin1String("too_many_starts")) throw StateError(kTooMany);
        if (refusal == QLatin1String("code_used")) continue;  // a collision with an earlier code
        Logger::warning(QStringLiteral("PROVISION: the server did not record the start for ") + userId + QStringLiteral(" (") +
                        answer.error + QStringLiteral(") — continuing"));
        co_return code;
    }
    throw StateError(kNotFinished);
}

QCoro::Task<> DeviceProvisioningService::claimOnServer(QString code) {
    auto source = env_.client;
    auto keys = env_.encryption();
    auto readingId = keys->readDeviceKeyId(userId_);
    const std::optional<QString> deviceId = co_await std::move(readingId);
    const QString claimer = deviceId.value_or(QString());
    auto operation = [source, code, claimer]() {
        return source().rpc(QStringLiteral("claim_device_link"), QJsonObject{{"p_rid", code}, {"p_device_id", claimer}});
    };
    auto pending = env_.query(QStringLiteral("provisioning_claim"), operation, 1, 10000);
    const QueryResult<QJsonValue> answer = co_await std::move(pending);
    if (answer.success) co_return;
    const QString refusal = velmCode(answer.error);
    if (refusal == QLatin1String("code_used")) throw StateError(kUsed);
    if (refusal == QLatin1String("device_limit")) throw StateError(kFull);
    if (refusal == QLatin1String("unknown_code")) throw StateError(kExpired);
    throw StateError(kDropped);
}

// ---- New device ----

QCoro::Task<ProvisioningOffer> DeviceProvisioningService::createOffer(QString platform, QString userId) {
    QPointer<DeviceProvisioningService> self(this);
    auto cancelling = cancel();
    co_await std::move(cancelling);
    if (!self) throw StateError(kStopped);
    if (userId.trimmed().isEmpty()) throw StateError(QStringLiteral("Sign in first, then add this device to your account."));
    const auto signedIn = signedInUserId();
    if (!signedIn || signedIn->compare(userId, Qt::CaseInsensitive) != 0) {
        throw StateError(
            QStringLiteral("You are not signed in on this device any more. Sign in again, then add it to your account."));
    }
    if (!provisioning_limits::chargeAttempt(userId)) throw StateError(kTooMany);
    // The run exists before the server is asked: leaving the screen meanwhile cancels it,
    // and no key can arrive for a screen that is gone.
    startRun(Role::newDevice, userId, QString());
    const quint64 run = run_;
    std::exception_ptr refused;
    QString code;
    try {
        auto recording = recordServerStart(userId);
        code = co_await std::move(recording);
    } catch (...) {
        refused = std::current_exception();
    }
    if (!self || run != run_) throw StateError(kStopped);
    if (refused) {
        role_.reset();
        userId_.clear();
        std::rethrow_exception(refused);
    }
    code_ = code;
    ownScalar_ = linking_crypto::mintEphemeralScalar();
    ownPoint_ = linking_crypto::publicPointBytes(*ownScalar_);
    auto keys = env_.encryption();
    auto readingId = keys->readDeviceKeyId(userId);
    std::optional<QString> stored;
    try {
        stored = co_await std::move(readingId);
    } catch (...) {
    }
    if (!self || run != run_) throw StateError(kStopped);
    const QString deviceId = stored.value_or(QUuid::createUuid().toString(QUuid::WithoutBraces));
    ProvisioningOffer offer(code, userId, deviceId, b64(ownPoint_),
                            QDateTime::fromMSecsSinceEpoch(core::clock().nowMicros() / 1000 + kOfferLifetimeMs, Qt::UTC),
                            platform);
    ownOffer_ = offer;
    code_ = offer.rid();
    pendingResult_ = std::make_shared<core::Completer<ProvisioningResult>>();
    setPhase(ProvisioningPhase::offering);
    Logger::info(QStringLiteral("PROVISION: offering rid=") + code_ + QStringLiteral(" for ") + userId + QStringLiteral(" (") +
                 platform + u')');
    openChannel(run);
    tick_ = core::clock().repeating(kTickMs, [self, run] {
        if (self) self->onTick(run);
    });
    expiry_ = core::clock().singleShot(kOfferLifetimeMs, [self, run] {
        if (self) self->onExpiry(run);
    });
    broadcastOffer(run);
    co_return offer;
}

QCoro::Task<ProvisioningResult> DeviceProvisioningService::awaitEnvelope(ProvisioningOffer offer) {
    if (role_ != Role::newDevice || offer.rid() != code_ || !pendingResult_) {
        co_return ProvisioningResult::failure(kExpired);
    }
    auto pending = pendingResult_;
    auto waiting = waitOn(pending);
    ProvisioningResult result = co_await std::move(waiting);
    co_return result;
}

void DeviceProvisioningService::onExpiry(quint64 run) {
    if (run != run_) return;
    if (phase_ != ProvisioningPhase::offering && phase_ != ProvisioningPhase::awaitingScan) return;
    Logger::info(QStringLiteral("PROVISION: rid=") + code_ + QStringLiteral(" expired after ") + QString::number(3) +
                 u'm');
    const QString sentence = joined_ ? kExpired : kDropped;
    setPhase(ProvisioningPhase::expired);
    completeResult(ProvisioningResult::failure(sentence));
    core::start(teardown(), QStringLiteral("provisioning teardown"));
}

void DeviceProvisioningService::onReady(quint64 run, const QJsonObject& frame) {
    if (run != run_ || role_ != Role::newDevice || heldPayload_ || !isRunFrame(frame)) return;
    if (phase_ == ProvisioningPhase::linked || phase_ == ProvisioningPhase::expired || phase_ == ProvisioningPhase::failed) {
        return;
    }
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
        if (peer == peerPoint_) {
            sendDetached(run, QStringLiteral("ready_ack"), QJsonObject{{"v", 2}, {"rid", code_}});
        } else {
            Logger::warning(QStringLiteral("PROVISION: rid=") + code_ +
                            QStringLiteral(" a second, different ready frame ignored — the number on screen is already "
                                           "committed to one device"));
        }
        return;
    }
    try {
        runKey_ = linking_crypto::runKey(*ownScalar_, *point, code_);
    } catch (const std::exception& e) {
        Logger::info(QStringLiteral("PROVISION: ready key agreement failed (") + QString::fromUtf8(e.what()) + u')');
        return;
    }
    peerPoint_ = peer;
    const bool verified = isTrue(frame.value(QLatin1String("verified")));
    requiresConfirmation_ = !verified;
    confirmed_ = true;
    if (verified) {
        setPhase(ProvisioningPhase::sending);
        Logger::info(QStringLiteral("PROVISION: rid=") + code_ +
                     QStringLiteral(" the other device read this code by camera — finishing without a confirmation step"));
    } else {
        confirmationNumber_ = linking_crypto::confirmationNumber(ownPoint_, peerPoint_, code_);
        requiresConfirmation_ = false;
        setPhase(ProvisioningPhase::sasPending);
        Logger::info(QStringLiteral("PROVISION: rid=") + code_ +
                     QStringLiteral(" showing the confirmation number for comparison — the other device asks; nothing "
                                    "has been received or written here"));
    }
    sendDetached(run, QStringLiteral("ready_ack"), QJsonObject{{"v", 2}, {"rid", code_}});
}

void DeviceProvisioningService::onEnvelope(quint64 run, const QJsonObject& frame) {
    if (run != run_ || role_ != Role::newDevice || heldPayload_ || !isRunFrame(frame)) return;
    if (peerPoint_.isEmpty() || !runKey_) {
        Logger::warning(QStringLiteral("PROVISION: rid=") + code_ +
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
    if (iv.size() != 12 || sealed.size() < 17) return;
    if (old != peerPoint_) {
        Logger::warning(QStringLiteral("PROVISION: rid=") + code_ +
                        QStringLiteral(" an envelope from a different device than the one on screen was refused"));
        return;
    }
    QJsonObject payload;
    try {
        crypto::SecureBytes plain = crypto::aes_gcm::open(*runKey_, iv, sealed);
        const QJsonDocument doc = QJsonDocument::fromJson(plain.view().toByteArray());
        if (!doc.isObject()) throw std::runtime_error("not an object");
        payload = doc.object();
    } catch (...) {
        Logger::info(QStringLiteral("PROVISION: an envelope did not open — still waiting"));
        return;
    }
    if (asInt(payload.value(QLatin1String("v"))) != std::optional<qint64>(2)) {
        Logger::info(QStringLiteral("PROVISION: envelope wire version mismatch — ignored"));
        return;
    }
    if (payload.value(QLatin1String("user_id")).toString().trimmed().toLower() != userId_.toLower()) {
        Logger::warning(QStringLiteral("PROVISION: envelope is for another account — ignored"));
        return;
    }
    if (payload.value(QLatin1String("identity_scalar")).toString().trimmed().isEmpty()) {
        Logger::warning(QStringLiteral("PROVISION: envelope carries no key — ignored"));
        return;
    }
    heldPayload_ = payload;
    tick_.cancel();
    expiry_.cancel();
    if (confirmed_) {
        Logger::info(QStringLiteral("PROVISION: rid=") + code_ +
                     QStringLiteral(" the key arrived after this device was confirmed — adopting"));
        core::start(adoptFromEnvelope(run), QStringLiteral("provisioning adoption"));
    } else {
        Logger::info(QStringLiteral("PROVISION: rid=") + code_ +
                     QStringLiteral(" the key is here, held unopened — waiting for the user to confirm the number on "
                                    "this device"));
    }
}

QCoro::Task<> DeviceProvisioningService::adoptFromEnvelope(quint64 run) {
    QPointer<DeviceProvisioningService> self(this);
    try {
        auto adopting = adoptReceivedIdentity(run);
        co_await std::move(adopting);
    } catch (const StateError& e) {
        if (!self || run != run_) co_return;
        const QString sentence = QString::fromUtf8(e.what()).trimmed();
        fail(run, sentence.isEmpty() ? kNotFinished : sentence);
    } catch (...) {
        if (!self || run != run_) co_return;
        Logger::error(QStringLiteral("PROVISION: adoption failed after confirmation: ") + core::currentExceptionText());
        fail(run, kNotFinished);
    }
}

QCoro::Task<> DeviceProvisioningService::adoptReceivedIdentity(quint64 run) {
    if (!heldPayload_ || !confirmed_) {
        throw StateError(QStringLiteral("Nothing has arrived from the other device yet. Wait for the number to appear on "
                                        "both screens."));
    }
    if (adopting_) co_return;
    adopting_ = true;
    QPointer<DeviceProvisioningService> self(this);
    struct Release {
        QPointer<DeviceProvisioningService> s;
        ~Release() {
            if (s) s->adopting_ = false;
        }
    } release{self};
    const QString userId = userId_;
    auto reading = fetchActiveIdentityRow(userId);
    const KeyRow row = co_await std::move(reading);
    if (!self || run != run_) throw StateError(kStopped);
    if (!row.resolved) {
        fail(run, kDropped);
        co_return;
    }
    if (!row.keyId || !row.publicKey) {
        fail(run, QStringLiteral("Your account has no encryption key published any more, so nothing was saved. Start "
                                 "again from your other device."));
        co_return;
    }
    setPhase(ProvisioningPhase::sending);
    const QJsonObject payload = *heldPayload_;
    const QString scalar = payload.value(QLatin1String("identity_scalar")).toString().trimmed();
    auto keys = env_.encryption();
    auto importing = keys->importIdentityScalarBase64(*row.publicKey, *row.keyId, scalar, userId);
    const bool imported = co_await std::move(importing);
    if (!self || run != run_) co_return;
    if (!imported) {
        fail(run, kWrongKey);
        co_return;
    }
    const QString history = payload.value(QLatin1String("history_transfer_key")).toString().trimmed();
    if (!history.isEmpty()) {
        auto keeping = keepHistoryTransferKey(keys, userId, history);
        co_await std::move(keeping);
        if (!self || run != run_) co_return;
    }
    auto readingId = keys->readDeviceKeyId(userId);
    std::optional<QString> stored;
    try {
        stored = co_await std::move(readingId);
    } catch (...) {
    }
    if (!self || run != run_) co_return;
    const QString deviceId = stored.value_or(ownOffer_ ? ownOffer_->deviceId() : QString());
    auto acking = send(run, QStringLiteral("ack"),
                       QJsonObject{{"v", 2}, {"rid", code_}, {"device_id", deviceId}, {"status", "linked"}});
    co_await std::move(acking);
    if (!self || run != run_) co_return;
    setPhase(ProvisioningPhase::linked);
    Logger::info(QStringLiteral("PROVISION: rid=") + code_ + QStringLiteral(" linked (device=") + deviceId + u')');
    completeResult(ProvisioningResult::succeeded(*row.keyId, history.isEmpty() ? std::nullopt
                                                                               : std::optional<QString>(history)));
    auto ending = teardown();
    co_await std::move(ending);
}

QCoro::Task<> DeviceProvisioningService::keepHistoryTransferKey(std::shared_ptr<EncryptionService> keys, QString userId,
                                                                QString text) {
    const QString rid = code_;
    QString problem;
    try {
        QByteArray raw = linking_crypto::decodeBase64Any(text);
        crypto::SecureBytes key(raw);
        crypto::wipe(raw);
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

QCoro::Task<> DeviceProvisioningService::confirmOnNewDevice() {
    if (peerPoint_.isEmpty() || (phase_ != ProvisioningPhase::sasPending && phase_ != ProvisioningPhase::sending)) {
        throw StateError(QStringLiteral("The other device has not reached this one yet. Wait a moment and try again."));
    }
    confirmed_ = true;
    if (!heldPayload_) {
        setPhase(ProvisioningPhase::sending);
        Logger::info(QStringLiteral("PROVISION: rid=") + code_ +
                     QStringLiteral(" confirmed on this device — waiting for the other one to be confirmed too"));
        co_return;
    }
    auto adopting = adoptReceivedIdentity(run_);
    co_await std::move(adopting);
}

QCoro::Task<> DeviceProvisioningService::confirmAndSend() {
    if (role_ == Role::newDevice) {
        auto confirming = confirmOnNewDevice();
        co_await std::move(confirming);
        co_return;
    }
    if (role_ != Role::existingDevice) throw StateError(kStopped);
    auto sending = sendEnvelope(true);
    co_await std::move(sending);
}

// ---- Existing device ----

QCoro::Task<QString> DeviceProvisioningService::beginLink(ProvisioningOffer offer, QString userId) {
    QPointer<DeviceProvisioningService> self(this);
    auto cancelling = cancel();
    co_await std::move(cancelling);
    if (!self) throw StateError(kStopped);
    if (userId.trimmed().isEmpty()) throw StateError(QStringLiteral("Sign in first, then add a device to your account."));
    const auto signedIn = signedInUserId();
    if (!signedIn || signedIn->compare(userId, Qt::CaseInsensitive) != 0) {
        throw StateError(QStringLiteral(
            "You are not signed in on this device any more. Sign in again, then try adding a device."));
    }
    if (!offer.userId().isEmpty() && offer.userId().compare(userId, Qt::CaseInsensitive) != 0) {
        throw StateError(QStringLiteral(
            "That code belongs to a different velm account. Show the code again on the device you are signing in."));
    }
    if (!env_.hasTransport()) throw StateError(kDropped);
    auto keys = env_.encryption();
    auto readingId = keys->readDeviceKeyId(userId);
    std::optional<QString> thisDevice;
    try {
        thisDevice = co_await std::move(readingId);
    } catch (...) {
    }
    if (!self) throw StateError(kStopped);
    if (offer.isSameDeviceAs(thisDevice)) throw StateError(kMadeHere);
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
    auto reading = fetchActiveIdentityRow(userId);
    const KeyRow row = co_await std::move(reading);
    if (!self) throw StateError(kStopped);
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
        unreadable = true;
    }
    if (!self) throw StateError(kStopped);
    if (unreadable) throw StateError(QStringLiteral("This device could not read your account key. Restart velm and try again."));
    if (!localPublic || *localPublic != *row.publicKey) {
        throw StateError(QStringLiteral(
            "This device is holding an old copy of your account key, so it must not set up another device. Open velm "
            "here first and let it finish syncing, then try again."));
    }
    startRun(Role::existingDevice, userId, offer.rid());
    lastLinkAcknowledged_ = false;
    const quint64 run = run_;
    openChannel(run);
    tick_ = core::clock().repeating(kTickMs, [self, run] {
        if (self) self->onTick(run);
    });

    // Every failure from here on ends this run first, so the caller sees the sentence with
    // the channel left and the timers stopped.
    std::optional<QString> failure;
    QString number;
    try {
        auto linking = linkWithLiveOffer(run, offer, *exported, *row.keyId, thisDevice);
        number = co_await std::move(linking);
    } catch (const StateError& e) {
        failure = QString::fromUtf8(e.what());
    }
    // A run that another start replaced is that start's to end.
    if (!self || (failure && run != run_)) throw StateError(kStopped);
    if (!failure) co_return number;
    auto ending = cancel();
    co_await std::move(ending);
    throw StateError(*failure);
}

QCoro::Task<QString> DeviceProvisioningService::linkWithLiveOffer(quint64 run, ProvisioningOffer offer, QString exported,
                                                                  QString keyId, std::optional<QString> thisDevice) {
    QPointer<DeviceProvisioningService> self(this);
    std::optional<ProvisioningOffer> live;
    try {
        auto waiting = awaitLiveOffer(run);
        live = co_await std::move(waiting);
    } catch (const ProvisioningFormatError& e) {
        throw StateError(e.sentence());
    } catch (const StateError&) {
        throw;
    } catch (...) {
        throw StateError(kUnreachable);
    }
    if (!self || run != run_) throw StateError(kStopped);
    const bool verified = !offer.ephPubNew().isEmpty();
    if (verified && offer.ephPubNew() != live->ephPubNew()) {
        Logger::error(QStringLiteral("PROVISION: rid=") + code_ +
                      QStringLiteral(" eph_pub_new from the QR does not match the one on the relay — refusing to continue"));
        throw StateError(QStringLiteral(
            "This code does not match the device that is showing it. Stop, and start again on the device you are adding."));
    }
    if (live->isSameDeviceAs(thisDevice)) throw StateError(kMadeHere);
    try {
        prepareLink(*live, exported, keyId);
        readyFrame_->insert(QStringLiteral("verified"), verified);
    } catch (...) {
        Logger::error(QStringLiteral("PROVISION: rid=") + code_ + QStringLiteral(" could not prepare the link: ") +
                      core::currentExceptionText());
        throw StateError(QStringLiteral("Something about that code was wrong, so nothing was sent. Ask the other device "
                                        "for a new code and try again."));
    }
    try {
        auto acking = awaitReadyAck(run);
        co_await std::move(acking);
    } catch (const StateError&) {
        throw;
    } catch (...) {
        throw StateError(kUnreachable);
    }
    if (!self || run != run_) throw StateError(kStopped);
    requiresConfirmation_ = !verified;
    setPhase(ProvisioningPhase::sasPending);
    const QString number = confirmationNumber_.value_or(QString());
    if (!verified) {
        Logger::info(QStringLiteral("PROVISION: rid=") + code_ +
                     QStringLiteral(" the number is up on both devices — waiting for the user to confirm it; nothing has "
                                    "been sent"));
        co_return number;
    }
    Logger::info(QStringLiteral("PROVISION: rid=") + code_ +
                 QStringLiteral(" the code was read by camera and matches the relay — sending without a confirmation step"));
    auto sending = sendEnvelope(true);
    co_await std::move(sending);
    co_return number;
}

void DeviceProvisioningService::prepareLink(const ProvisioningOffer& live, const QString& exported, const QString& keyId) {
    const QByteArray newPoint = live.ephPubNewBytes();
    const auto peer = linking_crypto::publicKeyFromBytes(newPoint);
    const crypto::SecureBytes own = linking_crypto::mintEphemeralScalar();
    const QByteArray ownPoint = linking_crypto::publicPointBytes(own);
    runKey_ = linking_crypto::runKey(own, peer, code_);
    confirmationNumber_ = linking_crypto::confirmationNumber(newPoint, ownPoint, code_);
    readyFrame_ = QJsonObject{{"v", 2}, {"rid", code_}, {"eph_pub_old", b64(ownPoint)}, {"verified", false}};
    crypto::SecureBytes history = crypto::secureRandomBytes(32);
    QByteArray payload = QJsonDocument(QJsonObject{{"v", 2},
                                                   {"user_id", userId_},
                                                   {"identity_scalar", exported},
                                                   {"key_id", keyId},
                                                   {"history_transfer_key", history.toBase64()}})
                             .toJson(QJsonDocument::Compact);
    history.wipe();
    const crypto::aes_gcm::Sealed sealed = crypto::aes_gcm::seal(*runKey_, payload);
    crypto::wipe(payload);
    envelopeFrame_ = QJsonObject{{"v", 2},
                                 {"rid", code_},
                                 {"eph_pub_old", b64(ownPoint)},
                                 {"iv", b64(sealed.iv)},
                                 {"ciphertext", b64(sealed.ciphertextAndTag)}};
}

QCoro::Task<ProvisioningOffer> DeviceProvisioningService::awaitLiveOffer(quint64 run) {
    auto pending = std::make_shared<core::Completer<ProvisioningOffer>>();
    pendingLiveOffer_ = pending;
    QPointer<DeviceProvisioningService> self(this);
    std::weak_ptr<core::Completer<ProvisioningOffer>> weak = pending;
    liveOfferTimer_ = core::clock().singleShot(kLiveOfferWaitMs, [self, weak] {
        auto p = weak.lock();
        if (!self || !p) return;
        p->fail(std::make_exception_ptr(StateError(
            self->joined_ ? QStringLiteral("The other device did not answer. Make sure it is still showing the code and "
                                           "connected to the internet, then scan again.")
                          : kDropped)));
    });
    struct Clear {
        QPointer<DeviceProvisioningService> s;
        std::shared_ptr<core::Completer<ProvisioningOffer>> p;
        ~Clear() {
            if (s && s->pendingLiveOffer_ == p) {
                s->pendingLiveOffer_.reset();
                s->liveOfferTimer_.cancel();
            }
        }
    } clear{self, pending};
    auto waiting = waitOn(pending);
    ProvisioningOffer offer = co_await std::move(waiting);
    (void)run;
    co_return offer;
}

void DeviceProvisioningService::onOfferFrame(quint64 run, const QJsonObject& frame) {
    if (run != run_ || role_ != Role::existingDevice) return;
    const auto rid = ProvisioningOffer::normaliseRid(frame.value(QLatin1String("rid")).toString());
    if (!rid || *rid != code_) return;
    if (auto live = pendingLiveOffer_; live && !liveOfferTaken_) {
        try {
            ProvisioningOffer offer = ProvisioningOffer::fromJson(frame, userId_);
            liveOfferTaken_ = true;
            live->complete(offer);
        } catch (const ProvisioningFormatError& e) {
            live->fail(std::make_exception_ptr(e));
        } catch (const std::exception& e) {
            Logger::info(QStringLiteral("PROVISION: unreadable offer frame ignored (") + QString::fromUtf8(e.what()) + u')');
        }
        return;
    }
    if (!liveOfferTaken_) return;
    if (pendingReadyAck_) {
        sendReadyAgain(run);
    } else if (phase_ == ProvisioningPhase::sending && !acknowledged_) {
        core::start(sendEnvelope(false), QStringLiteral("provisioning envelope resend"));
    }
}

void DeviceProvisioningService::sendReadyAgain(quint64 run) {
    if (!readyFrame_ || readySent_ >= kMaxReadyFrames) return;
    ++readySent_;
    sendDetached(run, QStringLiteral("ready"), *readyFrame_);
}

QCoro::Task<> DeviceProvisioningService::awaitReadyAck(quint64 run) {
    auto pending = std::make_shared<core::Completer<void>>();
    pendingReadyAck_ = pending;
    readySent_ = 0;
    QPointer<DeviceProvisioningService> self(this);
    std::weak_ptr<core::Completer<void>> weak = pending;
    readyAckTimer_ = core::clock().singleShot(kReadyAckWaitMs, [weak] {
        if (auto p = weak.lock()) {
            p->fail(std::make_exception_ptr(StateError(QStringLiteral(
                "The other device never showed its number, so nothing was sent. Make sure it is still on its linking "
                "screen and connected, then try again."))));
        }
    });
    struct Clear {
        QPointer<DeviceProvisioningService> s;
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

void DeviceProvisioningService::onReadyAck(quint64 run, const QJsonObject& frame) {
    if (run != run_ || role_ != Role::existingDevice || !isRunFrame(frame)) return;
    if (auto pending = pendingReadyAck_) {
        Logger::info(QStringLiteral("PROVISION: rid=") + code_ + QStringLiteral(" the other device is showing the number"));
        pending->complete();
    }
}

QCoro::Task<> DeviceProvisioningService::sendEnvelope(bool confirmed) {
    const quint64 run = run_;
    if (role_ != Role::existingDevice || !envelopeFrame_) {
        if (confirmed) throw StateError(kStopped);
        co_return;
    }
    if (confirmed && phase_ != ProvisioningPhase::sasPending) throw StateError(kStopped);
    if (acknowledged_ || envelopeSent_ >= kMaxEnvelopeFrames) co_return;
    QPointer<DeviceProvisioningService> self(this);
    if (confirmed) {
        setPhase(ProvisioningPhase::sending);
        if (envelopeSent_ == 0) {
            std::optional<QString> refusal;
            try {
                auto claiming = claimOnServer(code_);
                co_await std::move(claiming);
            } catch (const StateError& e) {
                refusal = QString::fromUtf8(e.what());
            }
            if (!self || run != run_) throw StateError(kStopped);
            if (refusal) {
                setPhase(ProvisioningPhase::sasPending);
                throw StateError(*refusal);
            }
        }
        ackWindow_ = core::clock().singleShot(kAckWindowMs, [self, run] {
            if (self) self->onAckWindowClosed(run);
        });
    }
    ++envelopeSent_;
    const QJsonObject frame = *envelopeFrame_;
    auto sending = send(run, QStringLiteral("envelope"), frame);
    const bool sent = co_await std::move(sending);
    if (!self || run != run_) {
        if (confirmed) throw StateError(kStopped);
        co_return;
    }
    if (!confirmed) co_return;
    if (!sent) {
        envelopeSent_ = 0;
        ackWindow_.cancel();
        setPhase(ProvisioningPhase::sasPending);
        throw StateError(kDropped);
    }
    Logger::info(QStringLiteral("PROVISION: rid=") + code_ + QStringLiteral(" envelope published"));
    provisioning_limits::markCodeUsed(userId_, code_);
}

void DeviceProvisioningService::onAck(quint64 run, const QJsonObject& frame) {
    if (run != run_ || role_ != Role::existingDevice || acknowledged_ || !isRunFrame(frame)) return;
    acknowledged_ = true;
    lastLinkAcknowledged_ = true;
    ackWindow_.cancel();
    Logger::info(QStringLiteral("PROVISION: rid=") + code_ + QStringLiteral(" acknowledged by the new device"));
    setPhase(ProvisioningPhase::linked);
    core::start(teardown(), QStringLiteral("provisioning teardown"));
}

void DeviceProvisioningService::onAckWindowClosed(quint64 run) {
    if (run != run_ || acknowledged_) return;
    Logger::warning(QStringLiteral("PROVISION: rid=") + code_ + QStringLiteral(" no ack within ") +
                    QString::number(kAckWindowMs / 1000) + QStringLiteral("s after ") + QString::number(envelopeSent_) +
                    QStringLiteral(" send(s) — reporting the send as done"));
    setPhase(ProvisioningPhase::linked);
    core::start(teardown(), QStringLiteral("provisioning teardown"));
}

}  // namespace velm::chat
