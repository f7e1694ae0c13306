/*
 * Reads the account's P-256 private scalar from the secure store, derives its public point and
 * compares that with the key the backend lists as active. Both privateKey and publicKeyBase64 go
 * through readStoredScalar, so they agree on what counts as having no key. actorKeyId joins the
 * two sides: it fetches the published row first and reads the local key only when that row is
 * complete. Nothing is cached here, so a call reads the store or the backend again.
 */
#include "velm_chat/services/encryption/local_identity.h"

#include "core/async.h"
#include "platform/secure_store.h"
#include "velm_chat/crypto/p256.h"
#include "velm_chat/services/encryption/encryption_failure.h"
#include "velm_chat/services/encryption/key_store_entries.h"
#include "velm_chat/services/encryption/key_text.h"
#include "velm_chat/services/encryption/encryption_backend.h"
#include "velm_chat/utils/logger.h"
#include "velm_chat/utils/state_error.h"

// Awaited values go to named locals first: the GCC 12 workaround (core/async.h).
namespace velm::chat::encryption {

using crypto::SecureBytes;

LocalIdentity::LocalIdentity(std::shared_ptr<EncryptionBackend> backend, platform::SecureStore* store)
    : backend_(std::move(backend)), store_(store) {}

QCoro::Task<std::optional<SecureBytes>> LocalIdentity::readStoredScalar(QString userId) {
    auto value = co_await store_->read(privateKeyEntry(userId));
    // A missing entry and the placeholder both mean no key. Without the second test the
    // placeholder text would reach the base64 decoder and be reported as damaged key material.
    if (!value || *value == noKeyPlaceholder()) co_return std::nullopt;
    co_return decodeSecret(*value, QStringLiteral("the private key of ") + userId);
}

QCoro::Task<SecureBytes> LocalIdentity::privateKey(QString userId) {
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

QCoro::Task<std::optional<QString>> LocalIdentity::publicKeyBase64(QString userId) {
    auto scalar = co_await readStoredScalar(userId);
    if (!scalar) co_return std::nullopt;
    // A scalar that decodes but gives no curve point fails below, so an empty result means only
    // that no key is stored.
    auto point = crypto::p256::publicPointOf(*scalar);
    if (!point) fail(QStringLiteral("Local private key for ") + userId + QStringLiteral(" yields no public point"));
    co_return point->toBase64();
}

QCoro::Task<ActiveIdentityRow> LocalIdentity::fetchActiveRow(QString userId) {
    auto answer = co_await backend_->fetchActiveKeyRow(userId, ActiveKeyRead::identityRow);
    ActiveIdentityRow row;
    // An unsuccessful answer leaves resolved false, while a successful one without data gives
    // resolved true and empty fields. actorKeyId tolerates the first and throws on the second.
    if (!answer.success) co_return row;
    row.resolved = true;
    if (answer.data) {
        row.keyId = answer.data->keyId;
        row.publicKey = answer.data->publicKey;
    }
    co_return row;
}

QCoro::Task<std::optional<QString>> LocalIdentity::actorKeyId(QString userId) {
    const ActiveIdentityRow row = co_await fetchActiveRow(userId);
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
    // A failure to read or derive the local key is kept as text and thrown below as a StateError,
    // so it reaches callers as the same type as the other refusals.
    try {
        local = co_await publicKeyBase64(userId);
    } catch (...) {
        readError = core::currentExceptionText();
    }
    if (readError) {
        throw StateError(prefix + QStringLiteral("local keystore unreadable for ") + userId + QStringLiteral(" (") +
                         *readError + QLatin1Char(')'));
    }
    if (!local) throw StateError(prefix + QStringLiteral("this device holds no private key for ") + userId);
    // The keys are compared as base64 text, so the published one must use the same point encoding
    // as publicPointOf.
    if (*local != *row.publicKey) {
        throw StateError(prefix + QStringLiteral("this device holds a key that is not the active published key of ") +
                         userId + QStringLiteral(" — refusing to act for the account"));
    }
    co_return row.keyId;
}

}  // namespace velm::chat::encryption
