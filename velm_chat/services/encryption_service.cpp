/*
 * Encrypts and decrypts chat texts with AES-GCM, under a pairwise secret for direct conversations
 * and a random symmetric key per epoch for groups. A pairwise secret comes from P-256 ECDH between
 * the local private scalar and the peer's published key; a group key reaches its members as wraps,
 * each encrypted for one member. Lookups go from memory cache to secure store to backend, and what
 * is found or derived is written back on the way. Secrets derived from a peer key must be dropped
 * when that key changes, and a new group key is kept locally only after the server has accepted
 * its epoch.
 */
#include "velm_chat/services/encryption_service.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/date_time.h"
#include "core/ordered_json.h"
#include "core/thread_context.h"
#include "platform/secure_store.h"
#include "supabase/errors.h"
#include "velm_chat/crypto/aes_gcm.h"
#include "velm_chat/crypto/derivation_labels.h"
#include "velm_chat/crypto/hkdf.h"
#include "velm_chat/crypto/secure_random.h"
#include "velm_chat/services/key_store_entries.h"
#include "velm_chat/services/transient_network_exception.h"
#include "velm_chat/utils/logger.h"
#include "velm_chat/utils/state_error.h"
#include "velm_chat/services/encryption/encryption_failure.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <stdexcept>

// Awaited values go to named locals first: the GCC 12 workaround (core/async.h).
namespace velm::chat {

using crypto::SecureBytes;
using crypto::p256::PublicPoint;

using encryption::fail;

namespace {

constexpr qint64 kMicrosPerHour = 3600LL * 1000 * 1000;
// 32 bytes are 256 bits, the key length of AES-256.
constexpr int kGroupKeyBytes = 32;

// The prefixes here and in secretMetaEntry must match those isSecretEntry tests, or the bulk
// clean-ups would miss the entries.
QString sharedSecretEntry(const QString& conversationId) { return QStringLiteral("shared_secret_") + conversationId; }
QString secretMetaEntry(const QString& conversationId) { return QStringLiteral("secret_meta_") + conversationId; }
// The epoch is part of the name, so keys of earlier epochs stay stored beside the newest one:
// conversation c1 at epoch 3 is "group_symmetric_c1_3".
QString groupKeyEntry(const QString& conversationId, qint64 epoch) {
    return QStringLiteral("group_symmetric_") + conversationId + QLatin1Char('_') + QString::number(epoch);
}
// Matches pairwise secrets and their metadata but not "group_symmetric_" entries, so group keys
// survive the clean-ups that use this test.
bool isSecretEntry(const QString& key) {
    return key.startsWith(QStringLiteral("shared_secret_")) || key.startsWith(QStringLiteral("secret_meta_"));
}

// Decoding is strict: a character outside the base64 alphabet fails with a message naming the
// field, instead of being skipped and yielding other bytes.
QByteArray decodeBase64(const QString& text, const char* what) {
    auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) fail(QStringLiteral("Invalid base64 in ") + QLatin1String(what));
    return decoded.decoded;
}

// The counterpart of decodeBase64 for key material, which goes straight into SecureBytes rather
// than through a plain QByteArray.
SecureBytes decodeSecret(const QString& text, const QString& what) {
    auto bytes = SecureBytes::fromBase64(text);
    if (!bytes) fail(QStringLiteral("Invalid base64 in ") + what);
    return *bytes;
}

// A view, so that a secret plaintext (a group key) is read where it lies and never copied.
EncryptedData seal(const SecureBytes& key, QByteArrayView plaintext) {
    // The IV comes out of the cipher call rather than from the caller, and has to travel with the
    // ciphertext because open needs both. The authentication tag is part of the ciphertext text.
    const auto sealed = crypto::aes_gcm::seal(key, plaintext);
    return EncryptedData{QString::fromLatin1(sealed.ciphertextAndTag.toBase64()), QString::fromLatin1(sealed.iv.toBase64()),
                         std::nullopt};
}

// A wrong key or altered data has to surface as an exception: loadOrFetchGroupSymmetricKey relies
// on it to move on to its next candidate key.
SecureBytes open(const SecureBytes& key, const EncryptedData& data) {
    return crypto::aes_gcm::open(key, decodeBase64(data.iv, "iv"), decodeBase64(data.encryptedContent, "ciphertext"));
}

// Base64 written straight into the text (one allocation instead of two).
QString base64Text(const QByteArray& bytes) {
    // Four characters for every started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8,
    // and 0 bytes give 0. The text starts uninitialized, so the code below has to write exactly
    // this many characters.
    QString out((bytes.size() + 2) / 3 * 4, Qt::Uninitialized);
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Read as unsigned: where plain char is signed, a byte above 127 would be sign-extended and
    // spoil the shifts below.
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.constData());
    QChar* dst = out.data();
    qsizetype i = 0;
    // Runs while three whole bytes remain; a rest of one or two is left for the padding step.
    for (; i + 2 < bytes.size(); i += 3) {
        // Packs three bytes into 24 bits and cuts them into four 6-bit indexes. The bytes 4D 61 6E
        // become 0x4D616E, the indexes 19, 22, 5, 46 and the text "TWFu". The top index needs no
        // mask because v stays below 2^24.
        const unsigned v = unsigned(in[i]) << 16 | unsigned(in[i + 1]) << 8 | in[i + 2];
        *dst++ = QLatin1Char(kAlphabet[v >> 18]);
        *dst++ = QLatin1Char(kAlphabet[(v >> 12) & 63]);
        *dst++ = QLatin1Char(kAlphabet[(v >> 6) & 63]);
        *dst++ = QLatin1Char(kAlphabet[v & 63]);
    }
    // One leftover byte gives two characters and "==", two give three characters and "=". The
    // single byte 4D becomes 0x4D0000, the indexes 19 and 16 and the text "TQ==".
    if (i < bytes.size()) {
        const bool two = i + 1 < bytes.size();
        // The missing bytes count as zero bits, and in[i + 1] is read only when it exists.
        const unsigned v = unsigned(in[i]) << 16 | (two ? unsigned(in[i + 1]) << 8 : 0u);
        *dst++ = QLatin1Char(kAlphabet[v >> 18]);
        *dst++ = QLatin1Char(kAlphabet[(v >> 12) & 63]);
        *dst++ = two ? QLatin1Char(kAlphabet[(v >> 6) & 63]) : QLatin1Char('=');
        *dst++ = QLatin1Char('=');
    }
    return out;
}

// The variant for message texts, which reuses the service's keyed ciphers for repeated use of the
// same key. Its output has the same form as the one-shot seal, so either open can read it.
EncryptedData seal(crypto::aes_gcm::KeyedCiphers& ciphers, const SecureBytes& key, const QByteArray& plaintext) {
    const auto sealed = ciphers.seal(key, plaintext);
    return EncryptedData{base64Text(sealed.ciphertextAndTag), base64Text(sealed.iv), std::nullopt};
}

// Opens through the keyed ciphers; bad base64 in either field throws, as in the one-shot variant.
SecureBytes open(crypto::aes_gcm::KeyedCiphers& ciphers, const SecureBytes& key, const EncryptedData& data) {
    return ciphers.open(key, decodeBase64(data.iv, "iv"), decodeBase64(data.encryptedContent, "ciphertext"));
}

// Bytes that are not valid UTF-8 turn into replacement characters instead of failing the
// decryption.
QString utf8Lenient(const SecureBytes& bytes) {
    return QString::fromUtf8(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Builds the HKDF info that ties a wrap key to its purpose and context. Both ends must form the
// same bytes, so a change to a prefix or tail makes existing wraps impossible to open under that
// form.
QByteArray wrapInfo(const char* prefix, const QString& tail) { return QByteArray(prefix) + tail.toUtf8(); }

// Keeps the first occurrence and the order: a, b, a becomes a, b. The linear search suits the
// short member lists it is given.
QStringList withoutRepeats(const QStringList& ids) {
    QStringList out;
    for (const auto& id : ids) {
        if (!out.contains(id)) out << id;
    }
    return out;
}


}  // namespace

bool PublicKeyWithExpiry::isExpired() const {
    // The integer division drops the started hour: an age of 23 h 59 min counts as 23 and is still
    // fresh, while exactly 24 h is expired.
    return (core::clock().nowMicros() - fetchedAtMicros) / kMicrosPerHour >= 24;
}

// A null store selects the shared SecureStore instance. A store passed in is held by pointer and
// stays the caller's, so it must outlive the service.
EncryptionService::EncryptionService(std::shared_ptr<EncryptionBackend> backend, platform::SecureStore* store)
    : backend_(std::move(backend)), store_(store ? store : &platform::SecureStore::instance()) {}

EncryptionService::~EncryptionService() = default;

// Loads nothing: keys are read when a method first needs them.
void EncryptionService::initialize() {
    Logger::info(QStringLiteral("Initializing encryption service..."));
    Logger::info(QStringLiteral("Encryption service initialized"));
}

namespace {
// Wraps the bare function in a type of its own, under which ThreadContext::local can hold it.
struct GroupCatchupCheck {
    std::function<bool()> check;
};
}  // namespace

// Answers a reference into the thread's context, so a caller installs the check by assigning to
// it, and each thread context has its own.
std::function<bool()>& EncryptionService::groupCatchupEnabledCheck() {
    return core::ThreadContext::local<GroupCatchupCheck>().check;
}

// With no check installed the answer is false; an empty std::function would throw if called.
bool EncryptionService::groupCatchupEnabled() {
    const auto& check = groupCatchupEnabledCheck();
    return check && check();
}

// Forgets what the previous user held in memory and leaves the secure store untouched. The secret
// and group key caches are keyed by conversation and epoch, without a user id, so entries left
// here would be served to the next user.
void EncryptionService::switchToUser() {
    ciphers_.clear();
    publicKeyCache_.clear();
    sharedSecretCache_.clear();
    secretMetaCache_.clear();
    groupKeyCache_.clear();
}

// ---- identity scalar and device key id ----

QCoro::Task<std::optional<QString>> EncryptionService::readDeviceKeyId(QString userId) {
    // A missing, an empty and an unreadable entry all answer nullopt; the unreadable one is also
    // logged.
    try {
        auto value = co_await store_->read(deviceKeyIdEntry(userId));
        if (!value || value->isEmpty()) co_return std::nullopt;
        co_return value;
    } catch (...) {
        Logger::warning(QStringLiteral("Could not read device key id for ") + userId + QStringLiteral(": ") +
                        core::currentExceptionText());
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> EncryptionService::ensureDeviceKeyId(QString userId) {
    // An id already stored wins, which keeps the device's id the same across calls.
    auto existing = co_await readDeviceKeyId(userId);
    if (existing) co_return existing;
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    try {
        // The id is handed out only once it is stored. After a failed write the caller gets
        // nullopt rather than an id that the next start would not know.
        co_await store_->write(deviceKeyIdEntry(userId), id);
    } catch (...) {
        Logger::warning(QStringLiteral("Could not mint device key id for ") + userId + QStringLiteral(": ") +
                        core::currentExceptionText());
        co_return std::nullopt;
    }
    Logger::info(QStringLiteral("Minted device key id for ") + userId + QStringLiteral(": ") + id);
    co_return id;
}

// Tests presence only and does not decode the key, so getUserPrivateKey can still fail after a
// true answer. The placeholder counts as no key, and a store failure passes to the caller.
QCoro::Task<bool> EncryptionService::hasUserKeys(QString userId) {
    auto value = co_await store_->read(privateKeyEntry(userId));
    co_return value && !value->isEmpty() && *value != kNoKeyPlaceholder;
}

// Tells absence from damage: a missing entry or the placeholder answers nullopt, while text that
// is not base64 throws.
QCoro::Task<std::optional<SecureBytes>> EncryptionService::readStoredScalar(QString userId) {
    auto value = co_await store_->read(privateKeyEntry(userId));
    if (!value || *value == kNoKeyPlaceholder) co_return std::nullopt;
    co_return decodeSecret(*value, QStringLiteral("the private key of ") + userId);
}

// The strict form of readStoredScalar for ECDH: a missing or unusable scalar throws, so callers
// need no check of their own.
QCoro::Task<SecureBytes> EncryptionService::getUserPrivateKey(QString userId) {
    auto scalar = co_await readStoredScalar(userId);
    if (!scalar) {
        fail(QStringLiteral("Private key not found for user ") + userId + QStringLiteral(". Call generateUserKeys() first."));
    }
    // The arithmetic reduces the stored scalar modulo the order; one that reduces to zero
    // would make every product the point at infinity.
    if (crypto::p256::isZeroScalar(*scalar)) {
        fail(QStringLiteral("Private key for user ") + userId + QStringLiteral(" is not a usable P-256 scalar"));
    }
    co_return *scalar;
}

// Computes the public key from the stored scalar rather than reading a saved copy, so
// assertLocalKeyMatchesServerForActor compares what this device can really use.
QCoro::Task<std::optional<QString>> EncryptionService::localAccountPublicKeyBase64(QString userId) {
    auto scalar = co_await readStoredScalar(userId);
    if (!scalar) co_return std::nullopt;
    auto point = crypto::p256::publicPointOf(*scalar);
    if (!point) fail(QStringLiteral("Local private key for ") + userId + QStringLiteral(" yields no public point"));
    co_return point->toBase64();
}

QCoro::Task<std::optional<QString>> EncryptionService::accountPublicKeyBase64(QString userId) {
    co_return co_await localAccountPublicKeyBase64(userId);
}

// Keeps two cases apart: resolved stays false when the read failed, and is true with empty fields
// when the server answered that there is no active row. assertLocalKeyMatchesServerForActor goes
// on in the first case and refuses in the second.
QCoro::Task<ActiveIdentityRow> EncryptionService::fetchActiveIdentityRow(QString userId) {
    auto answer = co_await backend_->fetchActiveKeyRow(userId, ActiveKeyRead::identityRow);
    ActiveIdentityRow row;
    if (!answer.success) co_return row;
    row.resolved = true;
    if (answer.value) {
        row.keyId = answer.value->keyId;
        row.publicKey = answer.value->publicKey;
    }
    co_return row;
}

// ---- peer public keys ----

QCoro::Task<PublicPoint> EncryptionService::fetchAndCachePublicKey(QString userId) {
    // Asks the backend whatever the cache holds, replaces the cache entry, and drops the shared
    // secrets when the key version differs from the cached one. Failures are logged and rethrown,
    // and a failed fetch leaves the old entry in place.
    try {
        auto answer = co_await backend_->fetchActiveKeyRow(userId, ActiveKeyRead::recipientPublicKey);
        if (!answer.success) fail(QStringLiteral("Failed to fetch public key: ") + answer.error);
        if (!answer.value) fail(QStringLiteral("No public key found for user ") + userId);
        // A row without a version counts as version 1, the same default as in
        // checkAndRefreshPublicKeyIfChanged; the two must agree or an unchanged key would look
        // changed.
        const qint64 version = answer.value->keyVersion.value_or(1);
        const QString published = answer.value->publicKey.value_or(QString());
        // A placeholder is not a key, so it is refused before the point is parsed.
        if (published == kNoKeyPlaceholder) fail(QStringLiteral("Recipient has placeholder keys - real device required"));
        const PublicPoint key = PublicPoint::fromBase64(published);

        // The old version has to be noted before the insert below overwrites it. Any difference
        // counts here, a lower version too.
        std::optional<qint64> oldVersion;
        if (auto it = publicKeyCache_.find(userId); it != publicKeyCache_.end() && it->second.keyVersion != version) {
            oldVersion = it->second.keyVersion;
        }
        // Restarts the 24-hour lifetime. The fingerprint is computed once here because
        // deriveSharedSecretSteps compares it on each call.
        publicKeyCache_.insert_or_assign(userId, PublicKeyWithExpiry{key, core::clock().nowMicros(), version, key.fingerprint()});
        if (oldVersion) {
            Logger::info(QStringLiteral("Key version changed for ") + userId + QStringLiteral(": ") +
                         QString::number(*oldVersion) + QStringLiteral(" → ") + QString::number(version) +
                         QStringLiteral(", clearing shared secrets"));
            // A failure to clear is logged inside and does not throw, so the fetched key is still
            // returned.
            co_await clearSharedSecretsForUser(userId);
        }
        co_return key;
    } catch (...) {
        Logger::error(QStringLiteral("Failed to fetch public key for ") + userId, core::currentExceptionText());
        throw;
    }
}

QCoro::Task<PublicPoint> EncryptionService::getRecipientPublicKey(QString userId) {
    // An expired entry is not removed: its version lets fetchAndCachePublicKey notice a change. If
    // that fetch fails the call throws rather than falling back to the expired key.
    if (auto it = publicKeyCache_.find(userId); it != publicKeyCache_.end() && !it->second.isExpired()) {
        co_return PublicPoint(it->second.publicKey);  // a copy, the cache keeps its entry
    }
    try {
        // The co_await belongs inside the try: returning the task without awaiting it would let a
        // failure slip past this handler.
        co_return co_await fetchAndCachePublicKey(userId);
    } catch (...) {
        Logger::error(QStringLiteral("Failed to get public key for ") + userId, core::currentExceptionText());
        throw;
    }
}

// Goes to the backend even when the cached key is still fresh, for callers that must not work with
// a key up to 24 hours old.
QCoro::Task<PublicPoint> EncryptionService::forceRefreshPublicKey(QString userId) {
    co_return co_await fetchAndCachePublicKey(userId);
}

QCoro::Task<bool> EncryptionService::checkAndRefreshPublicKeyIfChanged(QString userId) {
    // Best effort: false means either that nothing newer exists or that the check failed, so a
    // caller cannot take it as proof that the key is current.
    try {
        std::optional<qint64> cached;
        // Takes the version even from an expired entry, since only the number is compared.
        if (auto it = publicKeyCache_.find(userId); it != publicKeyCache_.end()) cached = it->second.keyVersion;
        auto answer = co_await backend_->fetchActiveKeyRow(userId, ActiveKeyRead::versionCheck);
        if (!answer.success || !answer.value) co_return false;
        const qint64 server = answer.value->keyVersion.value_or(1);
        // With nothing cached there is nothing to compare, so the first fetch is reported as a
        // change.
        if (!cached) {
            co_await fetchAndCachePublicKey(userId);
            co_return true;
        }
        // Only a higher server version counts: with 3 cached, 3 or 2 answers false and 4 leads to
        // a fetch.
        if (*cached >= server) co_return false;
        // With the entry gone, fetchAndCachePublicKey sees no old version and clears no secrets. A
        // secret whose metadata names the old fingerprint is then dropped by
        // deriveSharedSecretSteps at its next use.
        publicKeyCache_.erase(userId);
        co_await fetchAndCachePublicKey(userId);
        co_return true;
    } catch (...) {
    }
    co_return false;
}

// Checks the users one after the other; a failed check gives false for that user and does not stop
// the rest.
QCoro::Task<QMap<QString, bool>> EncryptionService::checkAndRefreshMultiplePublicKeys(QStringList userIds) {
    QMap<QString, bool> out;
    for (const auto& id : userIds) {
        const bool changed = co_await checkAndRefreshPublicKeyIfChanged(id);
        out.insert(id, changed);
    }
    co_return out;
}

// ---- pairwise secrets ----

QCoro::Task<std::optional<QString>> EncryptionService::readSecretMetaToken(QString conversationId) {
    // An empty cached string means that the metadata was looked for and not found, which spares a
    // store read on each later call.
    if (auto it = secretMetaCache_.find(conversationId); it != secretMetaCache_.end()) {
        co_return it->second.isEmpty() ? std::nullopt : std::optional<QString>(it->second);
    }
    std::optional<QString> token;
    try {
        auto text = co_await store_->read(secretMetaEntry(conversationId));
        if (text && !text->isEmpty()) {
            // Text that is not a JSON object gives an empty object here, so damaged metadata
            // counts as none.
            const QJsonObject meta = QJsonDocument::fromJson(text->toUtf8()).object();
            const QString peer = meta.value(QStringLiteral("peer")).toString();
            const QString fp = meta.value(QStringLiteral("fp")).toString();
            // Both parts are required. Peer u2 with fingerprint ab12 gives the token "u2|ab12",
            // the form that writeSecretMeta caches and deriveSharedSecretSteps compares.
            if (!peer.isEmpty() && !fp.isEmpty()) token = peer + QLatin1Char('|') + fp;
        }
    } catch (...) {
        Logger::warning(QStringLiteral("Invariant 2: could not read secret meta for ") + conversationId +
                        QStringLiteral(": ") + core::currentExceptionText());
    }
    // Remembers the absence too, until writeSecretMeta sets a token or an invalidation erases the
    // entry.
    secretMetaCache_[conversationId] = token.value_or(QString());
    co_return token;
}

// Records which peer key a stored secret was derived from, so that a later change of that key can
// be noticed.
QCoro::Task<> EncryptionService::writeSecretMeta(QString conversationId, QString peerUserId, PublicPoint peerKey) {
    const QString fingerprint = peerKey.fingerprint();
    // Memory is set before the store write, so the staleness check works in this session even if
    // the write fails.
    secretMetaCache_[conversationId] = peerUserId + QLatin1Char('|') + fingerprint;
    QJsonValue keyVersion = QJsonValue::Null;
    // The version is null when the peer has no cache entry. readSecretMetaToken decides by peer
    // and fingerprint alone and does not read it.
    if (auto it = publicKeyCache_.find(peerUserId); it != publicKeyCache_.end()) keyVersion = it->second.keyVersion;
    core::OrderedJsonObject meta{
        {QStringLiteral("v"), 1},
        {QStringLiteral("peer"), peerUserId},
        {QStringLiteral("fp"), fingerprint},
        {QStringLiteral("kv"), keyVersion},
        {QStringLiteral("at"), core::DateTime::nowUtc().toIso8601String()},
    };
    try {
        co_await store_->write(secretMetaEntry(conversationId), meta.toJsonString());
    } catch (...) {
        Logger::warning(QStringLiteral("Invariant 2: secret meta write failed for ") + conversationId +
                        QStringLiteral(": ") + core::currentExceptionText());
    }
}

QCoro::Task<> EncryptionService::deleteSecretEntries(QString conversationId) {
    // Each entry has its own try, so a failure to remove the secret does not keep its metadata
    // from being removed. Failures are swallowed, and callers cannot tell that an entry stayed.
    for (const QString& key : {sharedSecretEntry(conversationId), secretMetaEntry(conversationId)}) {
        try {
            co_await store_->remove(key);
        } catch (...) {
        }
    }
}

// Clears memory before the first wait, so that a call running in between does not pick up the
// stale secret from the cache.
QCoro::Task<> EncryptionService::invalidateStaleSharedSecret(QString conversationId) {
    sharedSecretCache_.erase(conversationId);
    secretMetaCache_.erase(conversationId);
    co_await deleteSecretEntries(conversationId);
}

// Goes further than invalidateStaleSharedSecret by forgetting the peer's public key as well, so
// the next derivation fetches it from the backend.
QCoro::Task<> EncryptionService::invalidateKeysForRecipient(QString peerUserId, QString conversationId) {
    publicKeyCache_.erase(peerUserId);
    sharedSecretCache_.erase(conversationId);
    secretMetaCache_.erase(conversationId);
    co_await deleteSecretEntries(conversationId);
    Logger::info(QStringLiteral("Invalidated cached keys for recipient ") + peerUserId +
                 QStringLiteral(" in conversation ") + conversationId);
}

QCoro::Task<> EncryptionService::clearSharedSecretsForUser(QString userId) {
    try {
        const QStringList keys = co_await store_->keys();
        for (const auto& key : keys) {
            // Entry names carry the conversation id, so this reaches the conversations whose id
            // contains the user's id. For others the fingerprint check in deriveSharedSecretSteps
            // applies.
            if (isSecretEntry(key) && key.contains(userId)) co_await store_->remove(key);
        }
        std::erase_if(sharedSecretCache_, [&](const auto& entry) { return entry.first.contains(userId); });
        std::erase_if(secretMetaCache_, [&](const auto& entry) { return entry.first.contains(userId); });
    } catch (...) {
        Logger::warning(QStringLiteral("Failed to clear shared secrets for user ") + userId + QStringLiteral(": ") +
                        core::currentExceptionText());
    }
}

// Every pairwise secret depends on the local private scalar, so a new identity makes them all
// useless, whoever the peer is. Group keys are random and not derived from it, so they stay.
// Memory is cleared first and is empty even if the store then fails.
QCoro::Task<> EncryptionService::dropSecretsDerivedFromLocalIdentity() {
    sharedSecretCache_.clear();
    secretMetaCache_.clear();
    publicKeyCache_.clear();
    ciphers_.clear();
    try {
        const QStringList keys = co_await store_->keys();
        for (const auto& key : keys) {
            if (isSecretEntry(key)) co_await store_->remove(key);
        }
    } catch (...) {
        Logger::warning(QStringLiteral("Could not drop the secrets derived from the previous identity: ") +
                        core::currentExceptionText());
    }
}

QCoro::Task<SecureBytes> EncryptionService::deriveSharedSecret(QString myUserId, QString peerUserId,
                                                               QString conversationId) {
    // Adds the log entry around deriveSharedSecretSteps and rethrows the same exception, whose
    // type matters to decryptMessage.
    try {
        co_return co_await deriveSharedSecretSteps(myUserId, peerUserId, conversationId);
    } catch (...) {
        Logger::error(QStringLiteral("Failed to derive shared secret for conversation ") + conversationId,
                      core::currentExceptionText());
        throw;
    }
}

// Works in a fixed order: drop a stale secret, then try memory, then the store, and only then run
// ECDH. The staleness check must come first, since both lookups return without looking at the
// peer's key. The two sides reach the same secret because each combines its own scalar with the
// other's public point.
QCoro::Task<SecureBytes> EncryptionService::deriveSharedSecretSteps(QString myUserId, QString peerUserId,
                                                                    QString conversationId) {
    // A stored secret is stale only when the peer's fresh cached key no longer explains it.
    if (auto it = publicKeyCache_.find(peerUserId); it != publicKeyCache_.end() && !it->second.isExpired()) {
        const QString& fingerprint = it->second.fingerprint;
        // "peer|fingerprint", compared without building it: this runs on every send.
        auto explains = [&](const QString& token) {
            // The size test comes first: it keeps the index of the separator in range and stops
            // prefix and suffix from overlapping. For peer u2 and fingerprint ab12 the token must
            // have 2 + 1 + 4 = 7 characters.
            return token.size() == peerUserId.size() + 1 + fingerprint.size() && token.startsWith(peerUserId) &&
                   token[peerUserId.size()] == QLatin1Char('|') && token.endsWith(fingerprint);
        };
        std::optional<QString> stored;
        // Looks into the memory cache directly and starts the reading coroutine only on a miss. A
        // cached empty string leaves stored unset.
        if (auto meta = secretMetaCache_.find(conversationId); meta != secretMetaCache_.end()) {
            if (!meta->second.isEmpty()) stored = meta->second;
        } else {
            stored = co_await readSecretMetaToken(conversationId);
        }
        // A secret without metadata is kept, because nothing shows that it is stale.
        if (stored && !explains(*stored)) {
            Logger::info(QStringLiteral("Invariant 2: shared secret for ") + conversationId +
                         QStringLiteral(" was derived from a key ") + peerUserId +
                         QStringLiteral(" no longer publishes — invalidating and re-deriving"));
            co_await invalidateStaleSharedSecret(conversationId);
        }
    }

    if (auto it = sharedSecretCache_.find(conversationId); it != sharedSecretCache_.end()) {
        co_return SecureBytes(it->second);  // a copy: co_return of an lvalue moves from it
    }

    try {
        // An unreadable or damaged entry is not fatal: the secret can be derived again from the
        // two keys, so the failure is logged and the derivation goes on.
        auto text = co_await store_->read(sharedSecretEntry(conversationId));
        if (text) {
            SecureBytes secret = decodeSecret(*text, QStringLiteral("the stored shared secret"));
            sharedSecretCache_.insert_or_assign(conversationId, secret);
            co_return secret;
        }
    } catch (...) {
        Logger::warning(QStringLiteral("Failed to restore shared secret from storage: ") + core::currentExceptionText());
    }

    // Reached only when no secret was cached or stored. The StateError type makes decryptMessage
    // give up at once, since fresh keys would not make the peer another user.
    if (peerUserId == myUserId) {
        throw StateError(QStringLiteral("selfPeerDerive: refusing self-ECDH for conversation ") + conversationId);
    }

    const PublicPoint peerKey = co_await getRecipientPublicKey(peerUserId);
    const SecureBytes privateKey = co_await getUserPrivateKey(myUserId);
    // The x coordinate of the shared point serves directly as the message key; the group wraps
    // pass theirs through HKDF instead.
    auto secret = crypto::p256::sharedX(privateKey, peerKey);
    if (!secret) fail(QStringLiteral("Failed to derive shared point in ECDH"));

    // Cached before the write, so a store failure costs no more than deriving the secret again
    // after a restart.
    sharedSecretCache_.insert_or_assign(conversationId, *secret);
    try {
        co_await store_->write(sharedSecretEntry(conversationId), secret->toBase64());
    } catch (...) {
        Logger::warning(QStringLiteral("Shared secret storage backup failed: ") + core::currentExceptionText());
    }
    // Passes the very key used above, so the metadata describes this secret even if the cached key
    // has changed during the waits.
    co_await writeSecretMeta(conversationId, peerUserId, peerKey);
    co_return *secret;
}

// ---- direct texts ----

QCoro::Task<EncryptedData> EncryptionService::encryptMessage(QString plaintext, QString myUserId, QString peerUserId,
                                                             QString conversationId) {
    // Unlike decryptMessage this makes one attempt: encrypting under an outdated secret raises no
    // error that a retry could react to.
    try {
        const SecureBytes key = co_await deriveSharedSecret(myUserId, peerUserId, conversationId);
        co_return seal(ciphers_, key, plaintext.toUtf8());
    } catch (...) {
        Logger::error(QStringLiteral("Failed to encrypt message"), core::currentExceptionText());
        throw;
    }
}

// One attempt with whatever secret deriveSharedSecret finds; decryptMessage runs it twice with a
// clean-up in between.
QCoro::Task<QString> EncryptionService::decryptOnce(EncryptedData data, QString myUserId, QString peerUserId,
                                                    QString conversationId) {
    const SecureBytes key = co_await deriveSharedSecret(myUserId, peerUserId, conversationId);
    co_return utf8Lenient(open(ciphers_, key, data));
}

QCoro::Task<QString> EncryptionService::decryptMessage(EncryptedData data, QString myUserId, QString peerUserId,
                                                       QString conversationId) {
    // The handler only sets this flag because C++ does not allow co_await inside a catch block;
    // the retry has to run after it.
    bool refresh = false;
    try {
        co_return co_await decryptOnce(data, myUserId, peerUserId, conversationId);
    } catch (const StateError&) {
        // A StateError reports a refused operation, not a key that does not fit, so refreshing the
        // keys could not cure it.
        throw;
    } catch (...) {
        refresh = true;
    }
    Q_ASSERT(refresh);
    Logger::warning(QStringLiteral("Initial decryption failed, attempting key refresh..."));
    try {
        // Without dropping the secret from memory and store, the second attempt would find the
        // same one and fail in the same way.
        sharedSecretCache_.erase(conversationId);
        secretMetaCache_.erase(conversationId);
        co_await deleteSecretEntries(conversationId);
        // Has to come before the second attempt, which would otherwise derive from the cached peer
        // key and arrive at the old secret again.
        co_await forceRefreshPublicKey(peerUserId);
        co_return co_await decryptOnce(data, myUserId, peerUserId, conversationId);
    } catch (...) {
        Logger::error(QStringLiteral("Decryption still failed after key refresh"), core::currentExceptionText());
        throw;
    }
}

// ---- group keys ----

QString EncryptionService::groupKeyMemKey(const QString& conversationId, qint64 epoch) {
    // The colon closes the conversation id; evictGroupKeyMemoryCacheForConversation depends on it
    // to match whole ids.
    return conversationId + QLatin1Char(':') + QString::number(epoch);
}

void EncryptionService::evictGroupKeyMemoryCacheForConversation(const QString& conversationId) {
    // With the colon included, evicting c1 drops "c1:2" but leaves "c10:2" alone.
    const QString prefix = conversationId + QLatin1Char(':');
    std::erase_if(groupKeyCache_, [&](const auto& entry) { return entry.first.startsWith(prefix); });
}

// Caches first and stores second. A store failure does not throw, so callers may treat the key as
// usable once this returns.
QCoro::Task<> EncryptionService::persistGroupKey(QString conversationId, qint64 epoch, SecureBytes key) {
    groupKeyCache_.insert_or_assign(groupKeyMemKey(conversationId, epoch), key);
    try {
        co_await store_->write(groupKeyEntry(conversationId, epoch), key.toBase64());
    } catch (...) {
        // The key still serves from memory; another device's wrap can restore it later.
        Logger::warning(QStringLiteral("Group key storage backup failed for ") + conversationId +
                        QStringLiteral(" epoch ") + QString::number(epoch) + QStringLiteral(": ") +
                        core::currentExceptionText());
    }
}

QCoro::Task<std::optional<qint64>> EncryptionService::fetchLatestGroupEpoch(QString conversationId) {
    auto answer = co_await backend_->fetchLatestGroupEpoch(conversationId);
    if (answer.success) co_return answer.value;
    // Being offline must not look like a group without an epoch, because callers answer nullopt by
    // creating epoch 1. Other failures do answer nullopt.
    if (isOfflineLikeError(answer.error)) throw TransientNetworkException(QStringLiteral("fetch_latest_group_epoch"), answer.error);
    co_return std::nullopt;
}

QCoro::Task<QStringList> EncryptionService::fetchActiveParticipantUserIds(QString conversationId) {
    auto answer = co_await backend_->fetchGroupParticipants(conversationId);
    if (!answer.success) {
        if (isOfflineLikeError(answer.error)) throw TransientNetworkException(QStringLiteral("fetch_group_participants"), answer.error);
        // The empty list stands for a failed read as well as for a group without members;
        // ensureGroupEncryptionForSend refuses to go on with it.
        co_return QStringList();
    }
    QStringList ids;
    for (const auto& row : answer.value) {
        // Members who left keep a row with leftAt set. Skipping them keeps them from getting a
        // wrap of a new key.
        if (!row.leftAt) ids << row.userId;
    }
    co_return ids;
}

QCoro::Task<QString> EncryptionService::fetchGroupEpochCreatedBy(QString conversationId, qint64 epoch) {
    auto answer = co_await backend_->fetchGroupEpochCreatedBy(conversationId, epoch);
    // An offline failure gets its own exception type so that callers can tell a temporary
    // condition from a row that does not exist.
    if (!answer.success && isOfflineLikeError(answer.error)) {
        throw TransientNetworkException(QStringLiteral("fetch_group_epoch_created_by"), answer.error);
    }
    if (!answer.success || !answer.value) {
        fail(QStringLiteral("No group epoch row for ") + conversationId + QStringLiteral(" epoch ") + QString::number(epoch));
    }
    co_return *answer.value;
}

QCoro::Task<GroupKeyWrapRow> EncryptionService::fetchOwnGroupKeyWrap(QString conversationId, qint64 epoch,
                                                                     QString userId) {
    auto answer = co_await backend_->fetchOwnGroupKeyWrap(conversationId, epoch, userId);
    if (!answer.success && isOfflineLikeError(answer.error)) {
        throw TransientNetworkException(QStringLiteral("fetch_own_group_key_wrap"), answer.error);
    }
    // A missing wrap is a real case: deriveWrapsInMemory skips members for whom no wrap could be
    // derived, and they have no row for that epoch.
    if (!answer.success || !answer.value) {
        fail(QStringLiteral("No group key wrap for you in ") + conversationId + QStringLiteral(" epoch ") +
             QString::number(epoch));
    }
    co_return *answer.value;
}

// The shared ECDH step of the current and the legacy wrap secret; the caller supplies the failure
// text so that the log tells them apart.
QCoro::Task<SecureBytes> EncryptionService::ecdhValue(QString ownUserId, PublicPoint peer, QString failure) {
    const SecureBytes privateKey = co_await getUserPrivateKey(ownUserId);
    auto x = crypto::p256::sharedX(privateKey, peer);
    if (!x) fail(failure);
    co_return *x;
}

// Gives the same secret on both sides: the creator combines the member's public key with its own
// scalar, the member the creator's. The info holds the conversation but not the epoch, so one pair
// uses the same wrap secret across epochs while their keys stay the same.
QCoro::Task<SecureBytes> EncryptionService::deriveGroupPairwiseWrapSecret(QString ownUserId, QString peerUserId,
                                                                          QString conversationId,
                                                                          bool forceRefreshPeerKey) {
    std::optional<PublicPoint> peer;
    if (forceRefreshPeerKey) {
        // Wrapping asks for the refresh, as a wrap made for an outdated key could not be opened by
        // the member. Unwrapping is content with the cached key.
        peer = co_await forceRefreshPublicKey(peerUserId);
    } else {
        peer = co_await getRecipientPublicKey(peerUserId);
    }
    const SecureBytes shared = co_await ecdhValue(ownUserId, *peer, QStringLiteral("Group wrap ECDH failed"));
    co_return crypto::hkdfSha256Bytes(shared.view(), crypto::labels::kGroupWrapSalt,
                                      wrapInfo(crypto::labels::kGroupPairwiseWrapPrefix, conversationId));
}

QCoro::Task<SecureBytes> EncryptionService::deriveGroupSelfWrapSecret(QString ownUserId, QString conversationId,
                                                                      qint64 epoch) {
    // There is no peer for the creator's own wrap, so the private scalar itself is the HKDF input.
    // The info binds conversation and epoch: c1 at epoch 3 ends in "c1|3".
    auto scalar = co_await readStoredScalar(ownUserId);
    if (!scalar) fail(QStringLiteral("Private key not found for self-wrap"));
    co_return crypto::hkdfSha256Bytes(
        scalar->view(), crypto::labels::kGroupWrapSalt,
        wrapInfo(crypto::labels::kGroupSelfWrapPrefix, conversationId + QLatin1Char('|') + QString::number(epoch)));
}

// The legacy form uses the x coordinate as the wrap key without HKDF and does not depend on the
// conversation.
QCoro::Task<SecureBytes> EncryptionService::deriveLegacyGroupPairwiseWrapSecret(QString ownUserId, QString peerUserId) {
    const PublicPoint peer = co_await getRecipientPublicKey(peerUserId);
    co_return co_await ecdhValue(ownUserId, peer, QStringLiteral("Legacy group wrap ECDH failed"));
}

QCoro::Task<std::vector<SecureBytes>> EncryptionService::collectWrapKeyCandidates(QString conversationId, qint64 epoch,
                                                                                  QString creatorId, QString ownUserId) {
    // The current form must stay first: loadOrFetchGroupSymmetricKey tries the list in order and
    // logs any later index as a legacy path.
    std::vector<SecureBytes> candidates;
    if (ownUserId == creatorId) {
        SecureBytes current = co_await deriveGroupSelfWrapSecret(ownUserId, conversationId, epoch);
        candidates.push_back(std::move(current));
        auto scalar = co_await readStoredScalar(ownUserId);
        if (scalar) {
            // Two legacy forms of the self-wrap follow: the scalar used directly as the key, and
            // the HKDF form whose info lacks the epoch.
            candidates.push_back(*scalar);
            candidates.push_back(crypto::hkdfSha256Bytes(scalar->view(), crypto::labels::kGroupWrapSalt,
                                                         wrapInfo(crypto::labels::kGroupSelfWrapPrefix, conversationId)));
        }
    } else {
        // Both derivations finish before anything is added, so a failure in either one fails the
        // whole list.
        SecureBytes current = co_await deriveGroupPairwiseWrapSecret(ownUserId, creatorId, conversationId);
        SecureBytes legacy = co_await deriveLegacyGroupPairwiseWrapSecret(ownUserId, creatorId);
        candidates.push_back(std::move(current));
        candidates.push_back(std::move(legacy));
    }
    std::vector<SecureBytes> unique;
    for (auto& candidate : candidates) {
        // Drops equal keys so that no wrap is tried twice with the same one. The first occurrence
        // stays, which keeps the current form at index 0.
        if (std::find(unique.begin(), unique.end(), candidate) == unique.end()) unique.push_back(std::move(candidate));
    }
    co_return unique;
}

QCoro::Task<std::vector<SecureBytes>> EncryptionService::deriveWrapKeyCandidatesForUnwrap(QString conversationId,
                                                                                          qint64 epoch,
                                                                                          QString creatorId,
                                                                                          QString ownUserId) {
    std::optional<QString> offlineText;
    try {
        // Sorts the failures for the caller: a TransientNetworkException passes unchanged, an
        // error whose text looks like being offline becomes one, and anything else is rethrown as
        // it is.
        co_return co_await collectWrapKeyCandidates(conversationId, epoch, creatorId, ownUserId);
    } catch (const TransientNetworkException&) {
        throw;
    } catch (...) {
        const QString text = core::currentExceptionText();
        if (!isOfflineLikeError(text)) throw;
        offlineText = text;
    }
    throw TransientNetworkException(QStringLiteral("derive_group_wrap_key_candidates"), offlineText);
}

// Uses the one-shot cipher, so wrap keys do not enter the service's keyed ciphers.
EncryptedData EncryptionService::wrapSymmetricKeyWithAesGcm(const SecureBytes& wrapKey, const SecureBytes& groupKey) {
    return seal(wrapKey, groupKey.view());
}

SecureBytes EncryptionService::unwrapSymmetricKeyWithAesGcm(const SecureBytes& wrapKey, const EncryptedData& wrap) {
    return open(wrapKey, wrap);
}

// Tries memory, then the store, then the member's own wrap on the server, and keeps what it finds.
// Unlike the pairwise secret, a group key cannot be derived again, so an unreadable or damaged
// store entry throws instead of being skipped.
QCoro::Task<SecureBytes> EncryptionService::loadOrFetchGroupSymmetricKey(QString conversationId, QString ownUserId,
                                                                         qint64 epoch) {
    const QString memKey = groupKeyMemKey(conversationId, epoch);
    if (auto it = groupKeyCache_.find(memKey); it != groupKeyCache_.end()) co_return SecureBytes(it->second);
    auto stored = co_await store_->read(groupKeyEntry(conversationId, epoch));
    if (stored) {
        SecureBytes key = decodeSecret(*stored, QStringLiteral("the stored group key"));
        groupKeyCache_.insert_or_assign(memKey, key);
        co_return key;
    }

    // The epoch's creator decides how the wrap is opened: as a self-wrap if that is this user,
    // otherwise with the secret shared with the creator.
    const QString creatorId = co_await fetchGroupEpochCreatedBy(conversationId, epoch);
    const GroupKeyWrapRow row = co_await fetchOwnGroupKeyWrap(conversationId, epoch, ownUserId);
    const auto candidates = co_await deriveWrapKeyCandidatesForUnwrap(conversationId, epoch, creatorId, ownUserId);

    const EncryptedData wrap{row.ciphertext, row.iv, std::nullopt};
    std::optional<QString> lastError;
    for (size_t i = 0; i < candidates.size(); ++i) {
        // A failed candidate only moves the loop on; the error kept for the final message is that
        // of the last one tried.
        try {
            SecureBytes key = unwrapSymmetricKeyWithAesGcm(candidates[i], wrap);
            if (i > 0) {
                Logger::warning(QStringLiteral("Group key unwrap used legacy compatibility path for ") + conversationId +
                                QStringLiteral(" epoch ") + QString::number(epoch));
            }
            // Store failures are handled inside, so a key that was opened correctly is not
            // mistaken for a failed candidate.
            co_await persistGroupKey(conversationId, epoch, key);
            co_return key;
        } catch (...) {
            lastError = core::currentExceptionText();
        }
    }
    fail(QStringLiteral("Failed to unwrap group key for ") + conversationId + QStringLiteral(" epoch ") +
         QString::number(epoch) + QStringLiteral(": ") + lastError.value_or(QStringLiteral("unknown")));
}

QCoro::Task<> EncryptionService::onRemoteGroupEpochInserted(QString conversationId, QString ownUserId, qint64 epoch) {
    // Drops the memory copies of all this conversation's epochs; stored keys remain and are read
    // again when an older message needs them.
    evictGroupKeyMemoryCacheForConversation(conversationId);
    try {
        // Loads the new key ahead of its first use. A failure is only logged, since the next call
        // that needs this epoch tries again.
        co_await loadOrFetchGroupSymmetricKey(conversationId, ownUserId, epoch);
    } catch (...) {
        Logger::info(QStringLiteral("onRemoteGroupEpochInserted: could not load epoch ") + QString::number(epoch) +
                     QStringLiteral(" yet: ") + core::currentExceptionText());
    }
}

// Takes the key itself, not the epoch; the caller must send along the epoch that GroupSendKey
// pairs with it.
QCoro::Task<EncryptedData> EncryptionService::encryptGroupMessage(QString plaintext, SecureBytes groupKey) {
    co_return seal(ciphers_, groupKey, plaintext.toUtf8());
}

QCoro::Task<QString> EncryptionService::decryptGroupMessage(EncryptedData data, SecureBytes groupKey) {
    co_return utf8Lenient(open(ciphers_, groupKey, data));
}

QCoro::Task<bool> EncryptionService::canEncryptForConversation(QString ownUserId, QString peerUserId) {
    try {
        // The local check comes first and spares a backend request when this device could not
        // encrypt anyway.
        const bool hasKeys = co_await hasUserKeys(ownUserId);
        if (!hasKeys) co_return false;
        // The key is not used; what counts is that it can be had. A failed fetch, being offline
        // included, ends in false.
        co_await getRecipientPublicKey(peerUserId);
        co_return true;
    } catch (...) {
    }
    co_return false;
}

// ---- group epoch creation ----

SecureBytes EncryptionService::randomGroupKey() { return crypto::secureRandomBytes(kGroupKeyBytes); }

QCoro::Task<std::optional<GroupKeyWrapEntry>> EncryptionService::deriveOneWrap(QString conversationId, qint64 epoch,
                                                                               SecureBytes groupKey, QString memberId,
                                                                               QString creatorId) {
    // Turns one member's failure into nullopt, so that a member without a usable public key does
    // not block the epoch for the others.
    try {
        SecureBytes wrapKey;
        if (memberId == creatorId) {
            wrapKey = co_await deriveGroupSelfWrapSecret(creatorId, conversationId, epoch);
        } else {
            wrapKey = co_await deriveGroupPairwiseWrapSecret(creatorId, memberId, conversationId, true);
        }
        const EncryptedData wrapped = wrapSymmetricKeyWithAesGcm(wrapKey, groupKey);
        co_return GroupKeyWrapEntry{memberId, wrapped.encryptedContent, wrapped.iv};
    } catch (...) {
        Logger::warning(QStringLiteral("Group key wrap derivation skipped for ") + memberId + QStringLiteral(" (conv=") +
                        conversationId + QStringLiteral(" epoch=") + QString::number(epoch) + QStringLiteral("): ") +
                        core::currentExceptionText());
    }
    co_return std::nullopt;
}

QCoro::Task<EncryptionService::DerivedWraps> EncryptionService::deriveWrapsInMemory(QString conversationId, qint64 epoch,
                                                                                    SecureBytes groupKey,
                                                                                    QStringList memberIds,
                                                                                    QString creatorId) {
    // Started together (tasks run eagerly to their first wait), awaited in member order.
    std::vector<QCoro::Task<std::optional<GroupKeyWrapEntry>>> pending;
    pending.reserve(size_t(memberIds.size()));
    // The tasks are added in member order, so index i below means the same member in both lists.
    // Each task gets its own copy of the key and ids through the by-value parameters.
    for (const auto& member : memberIds) pending.push_back(deriveOneWrap(conversationId, epoch, groupKey, member, creatorId));

    DerivedWraps out;
    bool creatorWrapped = false;
    for (qsizetype i = 0; i < memberIds.size(); ++i) {
        // deriveOneWrap catches its own failures, so one bad member does not end this loop while
        // other tasks are still pending.
        auto wrap = co_await std::move(pending[size_t(i)]);
        if (wrap) {
            creatorWrapped = creatorWrapped || memberIds[i] == creatorId;
            out.wraps << *wrap;
        } else {
            out.skipped << memberIds[i];
        }
    }
    if (out.wraps.isEmpty()) {
        fail(QStringLiteral("No group key wraps could be created for epoch ") + QString::number(epoch) +
             QStringLiteral(" (all ") + QString::number(memberIds.size()) + QStringLiteral(" members failed derivation)"));
    }
    // Without a self-wrap the creator could not get the key back from the server, for instance
    // after losing the local copy. Other members may be missing: 4 wraps for 5 members is accepted
    // and the fifth is reported as skipped.
    if (!creatorWrapped) {
        fail(QStringLiteral("Group key self-wrap missing for creator ") + creatorId + QStringLiteral(" at epoch ") +
             QString::number(epoch));
    }
    if (!out.skipped.isEmpty()) {
        Logger::info(QStringLiteral("Group epoch ") + QString::number(epoch) + QStringLiteral(": derived ") +
                     QString::number(out.wraps.size()) + QLatin1Char('/') + QString::number(memberIds.size()) +
                     QStringLiteral(" key wraps; skipped (no public key yet): ") + out.skipped.join(QStringLiteral(", ")));
    }
    co_return out;
}

QCoro::Task<> EncryptionService::callAtomicRotateRpc(std::optional<QString> actorKeyId, QString conversationId,
                                                     QString creatorId, qint64 epoch, QString reason,
                                                     QList<GroupKeyWrapEntry> wraps) {
    // A named argument, not a braced temporary inside the co_await expression (see above).
    RotateGroupEpochRequest request{actorKeyId, conversationId, creatorId, epoch, reason, wraps};
    // There are two ways to fail: a lost race for the epoch arrives as a PostgrestException with a
    // unique violation, which passes through to the callers, while other failures arrive in the
    // answer and are raised here.
    auto answer = co_await backend_->rotateGroupEpochAtomic(std::move(request));
    if (!answer.success) fail(answer.error.isEmpty() ? QStringLiteral("rotate_group_epoch_atomic failed") : answer.error);
}

// Has three results: the key id when local and published keys agree, nullopt when the published
// key could not be read, and a StateError when the server or this device holds no matching key.
QCoro::Task<std::optional<QString>> EncryptionService::assertLocalKeyMatchesServerForActor(QString userId) {
    const ActiveIdentityRow row = co_await fetchActiveIdentityRow(userId);
    if (!row.resolved) {
        Logger::warning(QStringLiteral("B7: could not read the active identity key of ") + userId +
                        QStringLiteral(" — proceeding without p_actor_key_id (the legacy-tolerant arm) rather than refusing."));
        co_return std::nullopt;
    }
    const QString prefix = QStringLiteral("assertLocalKeyMatchesServer: ");
    if (!row.keyId || !row.publicKey) {
        throw StateError(prefix + userId +
                         QStringLiteral(" publishes no active identity key, so no member could ever unwrap what this device wraps"));
    }
    std::optional<QString> local;
    std::optional<QString> readError;
    // The read error is held and raised below as a StateError, so a damaged keystore looks to
    // callers like the other refusals.
    try {
        local = co_await localAccountPublicKeyBase64(userId);
    } catch (...) {
        readError = core::currentExceptionText();
    }
    if (readError) {
        throw StateError(prefix + QStringLiteral("local keystore unreadable for ") + userId + QStringLiteral(" (") +
                         *readError + QLatin1Char(')'));
    }
    if (!local) throw StateError(prefix + QStringLiteral("this device holds no private key for ") + userId);
    // Compares the base64 texts, so the published key must be in the same encoding that toBase64
    // produces.
    if (*local != *row.publicKey) {
        throw StateError(prefix + QStringLiteral("this device holds a key that is not the active published key of ") +
                         userId + QStringLiteral(" — refusing to act for the account"));
    }
    co_return row.keyId;
}

// Answers the members who got no wrap. The list is also empty when an epoch already existed or
// another device won, as nothing was wrapped here.
QCoro::Task<QStringList> EncryptionService::bootstrapGroupEpochOneIfAbsent(QString conversationId, QString creatorUserId,
                                                                           QStringList memberIds) {
    QStringList members = withoutRepeats(memberIds);
    // The creator must be among the members, or deriveWrapsInMemory would fail for want of the
    // self-wrap.
    if (!members.contains(creatorUserId)) members << creatorUserId;

    const auto existing = co_await fetchLatestGroupEpoch(conversationId);
    if (existing) {
        // Loading the existing key confirms that this device can use it; a failure reaches the
        // caller instead of a seeming success.
        co_await loadOrFetchGroupSymmetricKey(conversationId, creatorUserId, *existing);
        co_return QStringList();
    }

    // Comes before any key is made, so a device with the wrong identity key stops without having
    // wrapped anything.
    const auto actorKeyId = co_await assertLocalKeyMatchesServerForActor(creatorUserId);
    const SecureBytes key = randomGroupKey();
    const DerivedWraps derived = co_await deriveWrapsInMemory(conversationId, 1, key, members, creatorUserId);

    bool lostRace = false;
    try {
        co_await callAtomicRotateRpc(actorKeyId, conversationId, creatorUserId, 1, QStringLiteral("create"), derived.wraps);
    } catch (const supabase::PostgrestException& e) {
        // A unique violation means that the epoch row already exists; other errors are no lost
        // race and go to the caller.
        if (!e.isUniqueViolation()) throw;
        lostRace = true;
    }
    if (lostRace) {
        // Another device created epoch 1 first: adopt it.
        const auto latest = co_await fetchLatestGroupEpoch(conversationId);
        if (latest) {
            co_await loadOrFetchGroupSymmetricKey(conversationId, creatorUserId, *latest);
        }
        co_return QStringList();
    }
    // Only now is the key kept. Stored before the server's answer, a key that lost the race would
    // sit under epoch 1 and hide the one the group really uses.
    co_await persistGroupKey(conversationId, 1, key);
    co_return derived.skipped;
}

QCoro::Task<GroupEpochRotationOutcome> EncryptionService::rotateGroupEncryptionEpoch(QStringList memberIds,
                                                                                     QString actorUserId,
                                                                                     QString conversationId,
                                                                                     QString reason) {
    const QStringList members = withoutRepeats(memberIds);
    // Unlike the bootstrap, this method does not add the actor to the members. If the actor is
    // missing, deriveWrapsInMemory fails for lack of the self-wrap.
    if (members.isEmpty()) fail(QStringLiteral("Cannot rotate group key with no active members"));

    const auto current = co_await fetchLatestGroupEpoch(conversationId);
    if (!current) {
        const QStringList skipped = co_await bootstrapGroupEpochOneIfAbsent(conversationId, actorUserId, members);
        // Read again instead of assuming epoch 1, because another device may have created the
        // epoch and moved past it.
        const auto latest = co_await fetchLatestGroupEpoch(conversationId);
        if (!latest) fail(QStringLiteral("Group E2EE bootstrap failed for ") + conversationId);
        co_return GroupEpochRotationOutcome{*latest, skipped};
    }

    evictGroupKeyMemoryCacheForConversation(conversationId);
    // A device whose key is known not to be the account's active key must not re-key: no
    // member could unwrap what it wraps. Only an unreadable published key lets it go on
    // without naming its key.
    const auto actorKeyId = co_await assertLocalKeyMatchesServerForActor(actorUserId);
    // Two devices that both read epoch 4 both propose 5. The server accepts one, and the other
    // gets the unique violation handled below.
    const qint64 next = *current + 1;
    const SecureBytes key = randomGroupKey();
    const DerivedWraps derived = co_await deriveWrapsInMemory(conversationId, next, key, members, actorUserId);

    std::exception_ptr conflict;
    try {
        co_await callAtomicRotateRpc(actorKeyId, conversationId, actorUserId, next, reason, derived.wraps);
    } catch (const supabase::PostgrestException& e) {
        if (!e.isUniqueViolation()) throw;
        // The exception is kept because co_await is not allowed in the handler, and because it may
        // still have to be rethrown after the check.
        conflict = std::current_exception();
    }
    if (conflict) {
        const auto latest = co_await fetchLatestGroupEpoch(conversationId);
        // The conflict counts as a lost race only if the server has moved past the epoch read
        // above: from 4 to 5 or later. Otherwise it has another cause, and the exception is
        // rethrown.
        if (latest && *latest > *current) {
            co_await loadOrFetchGroupSymmetricKey(conversationId, actorUserId, *latest);
            // The key made here is dropped in favour of the winner's. The skipped list is empty
            // because this device does not know whom the other one skipped.
            co_return GroupEpochRotationOutcome{*latest, {}};
        }
        std::rethrow_exception(conflict);
    }
    // As in the bootstrap, the key is kept only after the server accepted the epoch, so the local
    // entry matches the wraps the members receive.
    co_await persistGroupKey(conversationId, next, key);
    co_return GroupEpochRotationOutcome{next, derived.skipped};
}

QCoro::Task<GroupSendKey> EncryptionService::ensureGroupEncryptionForSend(QString ownUserId, QString conversationId) {
    // Asks the server on each send, so a message goes out under the newest epoch rather than the
    // newest one this device has cached.
    auto latest = co_await fetchLatestGroupEpoch(conversationId);
    if (!latest) {
        const QStringList members = co_await fetchActiveParticipantUserIds(conversationId);
        if (members.isEmpty()) fail(QStringLiteral("No active members for group ") + conversationId);
        co_await bootstrapGroupEpochOneIfAbsent(conversationId, ownUserId, members);
        // The bootstrap does not answer an epoch number, and another device may have won, so the
        // epoch is read again.
        latest = co_await fetchLatestGroupEpoch(conversationId);
        if (!latest) fail(QStringLiteral("Group E2EE bootstrap failed for ") + conversationId);
    }
    // After a bootstrap on this device the key comes from memory. Epoch and key are returned
    // together so that the message can name the epoch it was encrypted under.
    SecureBytes key = co_await loadOrFetchGroupSymmetricKey(conversationId, ownUserId, *latest);
    co_return GroupSendKey{*latest, std::move(key)};
}

}  // namespace velm::chat
