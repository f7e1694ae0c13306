// The identity key lifecycle of EncryptionService: resolution against the published rows,
// minting and publishing, claims, scalar import and export, and the two account checks.
#include "velm_chat/services/encryption/encryption_service.h"

#include "core/async.h"
#include "core/date_time.h"
#include "core/thread_context.h"
#include "platform/preferences.h"
#include "platform/secure_store.h"
#include "supabase/errors.h"
#include "velm_chat/crypto/aes_gcm.h"
#include "velm_chat/crypto/p256.h"
#include "velm_chat/crypto/secure_random.h"
#include "velm_chat/services/encryption/device_registrar.h"
#include "velm_chat/services/encryption/encryption_failure.h"
#include "velm_chat/services/encryption/key_store_entries.h"
#include "velm_chat/services/encryption/local_identity.h"
#include "velm_chat/services/encryption/encryption_backend.h"
#include "velm_chat/utils/logger.h"

#include <QUuid>

#include <stdexcept>

// Awaited values go to named locals first: the GCC 12 workaround (core/async.h).
namespace velm::chat {

using crypto::SecureBytes;
using crypto::p256::PublicPoint;

using encryption::fail;

namespace {

// 29 ASCII characters, encrypted and decrypted by the self-test of a new key pair.
constexpr char kSelfTestText[] = "velm identity self-test text!";

// Without braces the text has 36 characters. It serves for both key ids and device ids.
QString newUuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }


// The active row with the highest version; the first of equal versions stays.
const IdentityKeyRow* activeRow(const QList<IdentityKeyRow>& rows) {
    // Points into the caller's list, which must stay alive and unchanged while the result is used.
    // With versions 3 active, 5 inactive and 4 active, the row of version 4 wins.
    const IdentityKeyRow* best = nullptr;
    for (const auto& row : rows) {
        if (row.isActive && (!best || row.keyVersion > best->keyVersion)) best = &row;
    }
    return best;
}

// Compares the base64 text and not decoded points, and ignores isActive, so a retired row can
// match. Null means either no local key or a key found in no row; callers look at local to tell
// these apart.
const IdentityKeyRow* rowWithKey(const QList<IdentityKeyRow>& rows, const std::optional<QString>& local) {
    if (!local) return nullptr;
    for (const auto& row : rows) {
        if (row.publicKey == *local) return &row;
    }
    return nullptr;
}

IdentityKeyPublish publishRow(const QString& keyId, const QString& userId, const QString& publicKey) {
    return IdentityKeyPublish{keyId, userId, publicKey, core::DateTime::nowUtc().toIso8601String()};
}

}  // namespace

QString EncryptionService::identityStatePrefsKey(const QString& userId) {
    return QStringLiteral("velm_identity_state_") + userId;
}

IdentityStateNotifier& EncryptionService::identityStateNotifier() {
    return core::ThreadContext::local<IdentityStateNotifier>();
}

// A failed write is only logged, so a preferences problem cannot stop the resolution that called
// it.
void EncryptionService::persistIdentityState(const QString& userId, IdentityState state) {
    try {
        platform::Preferences::instance().setString(identityStatePrefsKey(userId), identityStateName(state));
    } catch (...) {
        Logger::warning(QStringLiteral("Could not persist identity state for ") + userId + QStringLiteral(": ") +
                        core::currentExceptionText());
    }
}

// Common end of a resolution: the state is saved before the notifier is set, so a listener that
// reads the preferences finds the new value unless the save failed.
IdentityState EncryptionService::finishResolve(const QString& userId, IdentityState state) {
    persistIdentityState(userId, state);
    Logger::info(QStringLiteral("IDENTITY STATE for ") + userId + QStringLiteral(": ") + identityStateName(state));
    identityStateNotifier().set(state);
    return state;
}

// Reads the local key, then the published rows, and lets classifyIdentity compare them. If either
// read fails the state is unknown and nothing is minted, because a failed read must not pass for
// an absent key. An exception from the recovery or the classification leaves without
// finishResolve, so the saved state and the notifier keep their former values.
QCoro::Task<IdentityState> EncryptionService::resolveIdentityState(QString userId) {
    // A reset's candidate that the backend committed becomes the local key before the
    // local key is read (and before anything could mint over it).
    co_await recoverPendingResetKey(userId);
    std::optional<QString> local;
    bool unreadable = false;
    try {
        local = co_await identity_->publicKeyBase64(userId);
    } catch (...) {
        // An unreadable store is kept apart from an empty one. Treated as empty, it could lead to
        // a mint that overwrites a key which is still there.
        unreadable = true;
    }
    if (unreadable) {
        Logger::error(QStringLiteral("IDENTITY: local keystore unreadable for ") + userId +
                      QStringLiteral(" — state `unknown`, no mint, no wipe"));
        co_return finishResolve(userId, IdentityState::unknown);
    }

    QueryResult<QList<IdentityKeyRow>> answer;
    try {
        answer = co_await backend_->fetchIdentityKeyRows(userId);
    } catch (...) {
        // A thrown error is turned into a failed answer, so that both kinds of failure take the
        // single branch below.
        answer = QueryResult<QList<IdentityKeyRow>>::failed(core::currentExceptionText());
    }
    if (!answer.success) {
        Logger::warning(QStringLiteral("IDENTITY: key query failed for ") + userId +
                        QStringLiteral(" — state `unknown`. Never mint, never wipe. (") + answer.error +
                        QLatin1Char(')'));
        co_return finishResolve(userId, IdentityState::unknown);
    }
    auto state = co_await classifyIdentity(userId, local, *answer.data);
    co_return finishResolve(userId, state);
}

// Chooses by three questions in order: are there rows, is one active, and does the local key match
// a row. Minting happens only with neither rows nor a local key. A claim is started when the local
// key matches the active row, matches a row while none is active, or has just been published here;
// the remaining states write nothing.
QCoro::Task<IdentityState> EncryptionService::classifyIdentity(QString userId, std::optional<QString> local,
                                                               QList<IdentityKeyRow> rows) {
    if (rows.isEmpty()) {
        if (!local) {
            auto minted = co_await mintForResolution(userId);
            co_return minted;
        }
        auto deviceId = co_await ensureDeviceKeyId(userId);
        // An empty id means another publish won. The claim is then skipped, but the result is
        // still orphanLocalKey, and the next resolution sees the winner's row.
        const std::optional<QString> keyId = co_await publishExistingLocalKey(userId, *local);
        // Listed in the registry like every device holding the key, so that it can be revoked.
        if (keyId) startClaim(deviceId, *keyId, userId, QStringLiteral("bootstrap"));
        co_return IdentityState::orphanLocalKey;
    }
    // Both pointers lead into rows, a by-value parameter kept in the coroutine frame, so they stay
    // valid across the awaits below.
    const IdentityKeyRow* active = activeRow(rows);
    const IdentityKeyRow* localRow = rowWithKey(rows, local);
    if (!active) {
        // A foreign key is ruled out first. After this a local key implies a matching row, so the
        // last return of this block is reached only without a local key.
        if (local && !localRow) {
            Logger::warning(QStringLiteral("IDENTITY: ") + userId +
                            QStringLiteral(" has key rows but none active, and this device holds a key matching none "
                                           "of them — state `zeroActiveForeign`. Not minting."));
            co_return IdentityState::zeroActiveForeign;
        }
        if (localRow) {
            const QString keyId = localRow->keyId;
            auto deviceId = co_await ensureDeviceKeyId(userId);
            startClaim(deviceId, keyId, userId, QStringLiteral("bootstrap"));
            co_return IdentityState::zeroActiveRecoverable;
        }
        Logger::warning(QStringLiteral("IDENTITY: ") + userId +
                        QStringLiteral(" has key rows but none active, and this device holds no private key — state "
                                       "`zeroActiveNoLocal`. Not minting."));
        co_return IdentityState::zeroActiveNoLocal;
    }
    if (!local) {
        Logger::warning(QStringLiteral("IDENTITY: ") + userId +
                        QStringLiteral(" has an active published key but this device holds no private key — state "
                                       "`newDevice`. Not minting."));
        co_return IdentityState::newDevice;
    }
    // Compares key ids, since a match with some row is not enough. If the local key is in row A
    // while row B is active, the code falls through to supersededLocalKey.
    if (localRow && localRow->keyId == active->keyId) {
        const QString keyId = active->keyId;
        auto deviceId = co_await ensureDeviceKeyId(userId);
        startClaim(deviceId, keyId, userId, QStringLiteral("bootstrap"));
        co_return IdentityState::matched;
    }
    if (!localRow) {
        Logger::warning(QStringLiteral("IDENTITY: this device holds a key that ") + userId +
                        QStringLiteral(" has never published — state `foreignLocalKey`. Report-only: never mint, "
                                       "nothing written."));
        co_return IdentityState::foreignLocalKey;
    }
    Logger::warning(QStringLiteral("IDENTITY: this device holds a SUPERSEDED key of ") + userId +
                    QStringLiteral(" (key_id=") + localRow->keyId + QStringLiteral(", active=") + active->keyId +
                    QStringLiteral(") — state `supersededLocalKey`. Report-only: nothing written."));
    co_return IdentityState::supersededLocalKey;
}

// Losing the race gives newDevice: the mint has removed its local key and the account has a
// published one, which is what classifyIdentity reports for a device without a key. Other failures
// pass through.
QCoro::Task<IdentityState> EncryptionService::mintForResolution(QString userId) {
    bool lostRace = false;
    try {
        co_await generateAccountIdentity(userId);
    } catch (const IdentityAlreadyPublishedException&) {
        lostRace = true;
    }
    co_return lostRace ? IdentityState::newDevice : IdentityState::virginAccount;
}

// Proves that the pair works before anything is stored or published: the point belongs to the
// scalar, ECDH gives a value, that value encrypts and decrypts a text, and the public bytes
// survive a round trip. A failed step throws, after one log entry made here.
void EncryptionService::validateKeysInMemory(const SecureBytes& scalar, const PublicPoint& publicKey) {
    try {
        const auto derived = crypto::p256::publicPointOf(scalar);
        if (!derived || derived->bytes() != publicKey.bytes()) {
            fail(QStringLiteral("Key pair mismatch - public key does not match private key"));
        }
        // The pair does ECDH with itself, so the test needs no second key; the result is used
        // directly as the AES key.
        const auto shared = crypto::p256::sharedX(scalar, publicKey);
        if (!shared) fail(QStringLiteral("ECDH key derivation failed"));
        const QByteArray text(kSelfTestText);
        const auto sealed = crypto::aes_gcm::seal(*shared, text);
        const SecureBytes opened = crypto::aes_gcm::open(*shared, sealed.iv, sealed.ciphertextAndTag);
        if (opened.view() != QByteArrayView(text)) fail(QStringLiteral("Encryption/decryption cycle failed"));
        const QByteArray& bytes = publicKey.bytes();
        // An uncompressed P-256 point is the byte 0x04 followed by two coordinates of 32 bytes, so
        // 1 + 32 + 32 = 65 bytes.
        if (bytes.size() != 65 || static_cast<unsigned char>(bytes.at(0)) != 0x04) {
            fail(QStringLiteral("Invalid public key format after conversion"));
        }
        if (PublicPoint::fromBytes(bytes).bytes() != bytes) fail(QStringLiteral("Public key format conversion failed"));
    } catch (...) {
        Logger::error(QStringLiteral("In-memory key validation failed"), core::currentExceptionText());
        throw;
    }
}

// Creates a key pair, checks it, stores it and then publishes it. The caller must have made sure
// that no local key exists, because the store entry is overwritten without a look. A lost race
// removes both entries and throws IdentityAlreadyPublishedException; other errors are logged and
// rethrown.
QCoro::Task<> EncryptionService::generateAccountIdentity(QString userId) {
    Logger::info(QStringLiteral("Minting the account identity key for user: ") + userId);
    bool lostRace = false;
    try {
        const SecureBytes scalar = crypto::secureRandomBytes(32);
        const auto point = crypto::p256::publicPointOf(scalar);
        // Not every 32-byte value is a valid P-256 scalar: zero and values from the group order
        // upwards are not. The mint fails then and draws no second value.
        if (!point) fail(QStringLiteral("Key pair mismatch - public key does not match private key"));
        validateKeysInMemory(scalar, *point);
        const QString keyId = newUuid();
        const QString deviceId = newUuid();
        // Stored before publishing, so that no public key goes out whose private half could still
        // be lost. If publishing fails for another reason than a lost race, the scalar stays, and
        // the next resolution that still finds no rows publishes it through
        // publishExistingLocalKey.
        co_await store_->write(privateKeyEntry(userId), scalar.toBase64());
        co_await store_->write(deviceKeyIdEntry(userId), deviceId);
        try {
            const IdentityKeyPublish row = publishRow(keyId, userId, point->toBase64());
            auto answer = co_await backend_->publishIdentityKey(row, IdentityPublish::mintedKey);
            if (!answer.success) fail(QStringLiteral("Failed to upload public key: ") + answer.error);
        } catch (const supabase::PostgrestException& e) {
            // A unique violation means that a row is already there, which is an expected outcome
            // here. Other database errors go to the outer handler.
            if (!e.isUniqueViolation()) throw;
            lostRace = true;
        }
        if (!lostRace) {
            Logger::info(QStringLiteral("Account identity key minted and published for user: ") + userId +
                         QStringLiteral(" (key_id=") + keyId + QStringLiteral(", device=") + deviceId +
                         QLatin1Char(')'));
            // Reached only once the public key is published. Both calls below depend on that: the
            // claim names the key id of the new row.
            scheduleGroupEncryptionCatchupAfterPublicKeyUpload(userId);
            // Listed in the registry like every device holding the key, so that it can be revoked.
            startClaim(deviceId, keyId, userId, QStringLiteral("bootstrap"));
            co_return;
        }
    } catch (...) {
        Logger::error(QStringLiteral("Failed to mint account identity for user ") + userId,
                      core::currentExceptionText());
        throw;
    }
    Logger::warning(QStringLiteral("Account ") + userId +
                    QStringLiteral(" already has a published identity key (23505) — not minting again; rolling this "
                                   "device back to `newDevice`."));
    // C++ allows no co_await inside a catch handler, so lostRace carries the case down to here.
    // The scalar was never published and can be dropped. Leaving it would make the next resolution
    // see a foreign local key instead of a new device.
    co_await removeQuietly(privateKeyEntry(userId));
    co_await removeQuietly(deviceKeyIdEntry(userId));
    throw IdentityAlreadyPublishedException(userId);
}

// Publishes a key that this device already holds, under a new key id. Unlike a mint, a lost race
// leaves the local key in place and returns nothing, which tells the caller not to claim. Other
// failures throw.
QCoro::Task<std::optional<QString>> EncryptionService::publishExistingLocalKey(QString userId,
                                                                                QString publicKeyBase64) {
    const QString keyId = newUuid();
    bool lostRace = false;
    try {
        const IdentityKeyPublish row = publishRow(keyId, userId, publicKeyBase64);
        auto answer = co_await backend_->publishIdentityKey(row, IdentityPublish::existingKey);
        if (!answer.success) fail(QStringLiteral("Failed to publish existing key: ") + answer.error);
    } catch (const supabase::PostgrestException& e) {
        if (!e.isUniqueViolation()) throw;
        lostRace = true;
    }
    if (lostRace) {
        Logger::warning(QStringLiteral("IDENTITY: publish of this device's existing key for ") + userId +
                        QStringLiteral(" lost a race (23505) — leaving the local key alone; the next resolve will "
                                       "classify against whatever won."));
        co_return std::nullopt;
    }
    Logger::info(QStringLiteral("IDENTITY: published this device's existing key for ") + userId +
                 QStringLiteral(" (key_id=") + keyId + QStringLiteral(") — no new key minted."));
    scheduleGroupEncryptionCatchupAfterPublicKeyUpload(userId);
    co_return keyId;
}

// Starts the claim without waiting for it, so resolution and import finish without its result. The
// strings are moved into the task, which also shares ownership of the backend.
void EncryptionService::startClaim(std::optional<QString> deviceId, QString keyId, QString userId, QString origin) {
    core::start(claimIdentityKeyBestEffort(backend_, std::move(deviceId), std::move(keyId), std::move(userId),
                                           std::move(origin)),
                QStringLiteral("claim_identity_key"));
}

// Uses its parameters and no member of the service, so it does not depend on the service staying
// alive. Errors end in an info log, and without a device id it does nothing.
QCoro::Task<> EncryptionService::claimIdentityKeyBestEffort(std::shared_ptr<EncryptionBackend> backend,
                                                            std::optional<QString> deviceId, QString keyId,
                                                            QString userId, QString origin) {
    if (!deviceId) co_return;
    QString error;
    try {
        // Registration comes before the claim, which names the same device id. If registering
        // throws, the claim is not sent; if no registrar is installed, the claim goes ahead alone.
        if (auto* registrar = DeviceRegistrar::installed()) {
            co_await registrar->registerThisDevice(*deviceId, userId, origin);
        }
        auto answer = co_await backend->claimIdentityKey(keyId, *deviceId);
        if (answer.success) {
            Logger::info(QStringLiteral("claim_identity_key applied for ") + userId + QStringLiteral(" (key_id=") +
                         keyId + QLatin1Char(')'));
            co_return;
        }
        error = answer.error;
    } catch (...) {
        error = core::currentExceptionText();
    }
    Logger::info(QStringLiteral("claim_identity_key not applied for ") + userId + QStringLiteral(": ") + error);
}

// Accepts a scalar only if it yields exactly the published public key. Rejections and errors both
// return false, so the caller learns the reason only from the log.
QCoro::Task<bool> EncryptionService::importIdentityScalarBase64(QString publishedPublicKeyBase64, QString keyId,
                                                                QString scalarBase64, QString userId) {
    const QString rejected = QStringLiteral("IDENTITY IMPORT rejected for ") + userId + QStringLiteral(": ");
    try {
        const auto scalar = SecureBytes::fromBase64(scalarBase64);
        if (!scalar) fail(QStringLiteral("the scalar is not base64"));
        // The length is checked on the decoded bytes: 32 bytes are 44 characters of padded base64.
        if (scalar->size() != 32) {
            Logger::warning(rejected + QStringLiteral("scalar is ") + QString::number(scalar->size()) +
                            QStringLiteral(" bytes, expected 32"));
            co_return false;
        }
        const auto point = crypto::p256::publicPointOf(*scalar);
        if (!point) {
            Logger::warning(rejected + QStringLiteral("scalar yields no public point"));
            co_return false;
        }
        // A text comparison, so the published key must be in the same base64 form that toBase64
        // gives; another spelling of the same point is rejected.
        if (point->toBase64() != publishedPublicKeyBase64) {
            Logger::warning(rejected + QStringLiteral("G·d does not equal the published public key — nothing written"));
            co_return false;
        }
        // Every check lies above this write, so a rejected scalar leaves the present local key
        // untouched.
        co_await store_->write(privateKeyEntry(userId), scalarBase64);
        auto deviceId = co_await ensureDeviceKeyId(userId);
        // Follows the key write: secrets derived from the former identity do not fit the imported
        // scalar and have to be derived anew.
        co_await dropSecretsDerivedFromLocalIdentity(userId);
        Logger::info(QStringLiteral("IDENTITY IMPORT accepted for ") + userId + QStringLiteral(" (key_id=") + keyId +
                     QStringLiteral(", device=") + deviceId.value_or(QStringLiteral("none")) + QLatin1Char(')'));
        startClaim(deviceId, keyId, userId, QStringLiteral("link"));
        co_return true;
    } catch (...) {
        Logger::error(QStringLiteral("IDENTITY IMPORT failed for ") + userId, core::currentExceptionText());
    }
    co_return false;
}

// Returns the stored text unchanged, or nothing if the entry is absent, empty, the placeholder,
// unreadable or unusable as a key. It does not throw for these cases.
QCoro::Task<std::optional<QString>> EncryptionService::exportIdentityScalarBase64(QString userId) {
    try {
        auto text = co_await store_->read(privateKeyEntry(userId));
        if (!text || text->isEmpty() || *text == kNoKeyPlaceholder) co_return std::nullopt;
        const auto scalar = SecureBytes::fromBase64(*text);
        // Applies the same size and point checks as the import, so a damaged entry is not handed
        // on for another device to reject.
        if (!scalar || scalar->size() != 32 || !crypto::p256::publicPointOf(*scalar)) co_return std::nullopt;
        const QString out = *text;
        co_return out;
    } catch (...) {
        Logger::warning(QStringLiteral("Could not export the identity scalar for ") + userId + QStringLiteral(": ") +
                        core::currentExceptionText());
    }
    co_return std::nullopt;
}

// A key of another size throws before the store is touched, and the exception reaches the caller
// when the task is awaited. A failed write is passed on too.
QCoro::Task<> EncryptionService::storeHistoryTransferKey(QString userId, SecureBytes key) {
    if (key.size() != 32) throw std::invalid_argument("a history transfer key is 32 bytes");
    co_await store_->write(historyTransferKeyEntry(userId), key.toBase64());
}

// The local key is checked before the server, so a device without a usable key gets invalid
// without a query. The result valid means that a local key loads and the active published key
// parses; the two are not compared here.
QCoro::Task<KeyValidationState> EncryptionService::validateKeysExistTriState(QString userId) {
    bool hasKeys = false;
    try {
        hasKeys = co_await hasUserKeys(userId);
        // The key itself is not needed. Loading it shows that the entry can be read, and a failure
        // counts as having no keys.
        if (hasKeys) co_await identity_->privateKey(userId);
    } catch (...) {
        hasKeys = false;
    }
    if (!hasKeys) co_return KeyValidationState::invalid;
    auto answer = co_await backend_->fetchActiveKeyRow(userId, ActiveKeyRead::validateKeysExist);
    // A failed query says nothing about the published key, so the answer is unknown and not
    // invalid.
    if (!answer.success) co_return KeyValidationState::unknown;
    if (!answer.data || !answer.data->publicKey || *answer.data->publicKey == kNoKeyPlaceholder) {
        co_return KeyValidationState::invalid;
    }
    try {
        // Only the parse matters: text that is no valid point throws and makes the published key
        // invalid.
        PublicPoint::fromBase64(*answer.data->publicKey);
    } catch (...) {
        co_return KeyValidationState::invalid;
    }
    co_return KeyValidationState::valid;
}

// The key id is discarded and nothing is returned, so a problem reaches the caller only as an
// exception from actorKeyId.
QCoro::Task<> EncryptionService::assertLocalKeyMatchesServer(QString userId) {
    co_await identity_->actorKeyId(userId);
}

}  // namespace velm::chat
