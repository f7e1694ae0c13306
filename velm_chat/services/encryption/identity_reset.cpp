// Identity reset and key wipe of EncryptionService. The candidate scalar is kept under a
// pending entry while the backend decides, so that an answer lost after the backend
// committed can still be recovered from the active key.
#include "velm_chat/services/encryption/encryption_service.h"

#include "core/async.h"
#include "platform/secure_store.h"
#include "supabase/auth_client.h"
#include "velm_chat/crypto/p256.h"
#include "velm_chat/crypto/secure_random.h"
#include "velm_chat/services/encryption/device_registrar.h"
#include "velm_chat/services/encryption/encryption_failure.h"
#include "velm_chat/services/encryption/key_store_entries.h"
#include "velm_chat/services/encryption/local_identity.h"
#include "velm_chat/services/encryption/encryption_backend.h"
#include "velm_chat/services/session/secure_token_manager.h"
#include "velm_chat/utils/logger.h"

namespace velm::chat {

using crypto::SecureBytes;

QCoro::Task<IdentityResetResult> EncryptionService::resetAccountIdentity(QString userId) {
    QString error;
    try {
        auto result = co_await resetSteps(userId);
        co_return result;
    } catch (...) {
        error = core::currentExceptionText();
    }
    Logger::error(QStringLiteral("IDENTITY RESET failed for ") + userId, error);
    co_return IdentityResetResult::failed(identityResetFailureFromServerError(error));
}

QCoro::Task<IdentityResetResult> EncryptionService::resetSteps(QString userId) {
    const auto deviceId = co_await ensureDeviceKeyId(userId);
    if (!deviceId) {
        Logger::error(QStringLiteral("IDENTITY RESET aborted for ") + userId +
                      QStringLiteral(": no device id could be minted"));
        co_return IdentityResetResult::failed(IdentityResetFailure::unknown);
    }
    if (auto* registrar = DeviceRegistrar::installed()) {
        co_await registrar->registerThisDevice(*deviceId, userId, QStringLiteral("bootstrap"));
    }

    // A candidate of an earlier reset may be the account's key already; it must be settled
    // before a new candidate takes its entry.
    const bool settled = co_await recoverPendingResetKey(userId);
    if (!settled) {
        Logger::error(QStringLiteral("IDENTITY RESET aborted for ") + userId +
                      QStringLiteral(": the key of an earlier reset is still in doubt — nothing sent"));
        co_return IdentityResetResult::failed(IdentityResetFailure::unknown);
    }

    const SecureBytes scalar = crypto::secureRandomBytes(32);
    const auto point = crypto::p256::publicPointOf(scalar);
    if (!point) encryption::fail(QStringLiteral("Key pair mismatch - public key does not match private key"));
    validateKeysInMemory(scalar, *point);
    const QString publicKey = point->toBase64();

    QString storeError;
    try {
        co_await store_->write(pendingPrivateKeyEntry(userId), scalar.toBase64());
    } catch (...) {
        storeError = core::currentExceptionText();
    }
    if (!storeError.isEmpty()) {
        Logger::error(QStringLiteral("IDENTITY RESET aborted for ") + userId +
                          QStringLiteral(": the new private key could not be stored — nothing sent"),
                      storeError);
        co_return IdentityResetResult::failed(IdentityResetFailure::keyStoreFailure);
    }

    QueryResult<QString> answer;
    std::optional<QString> callError;
    try {
        answer = co_await backend_->resetIdentityKey(publicKey, *deviceId);
    } catch (...) {
        callError = core::currentExceptionText();
    }
    if (!callError && answer.success) {
        if (!answer.data) {
            Logger::error(QStringLiteral("IDENTITY RESET returned no key_id for ") + userId +
                          QStringLiteral(" — not writing the new private key"));
            co_await removeQuietly(pendingPrivateKeyEntry(userId));
            co_return IdentityResetResult::failed(IdentityResetFailure::unknown);
        }
        const QString keyId = *answer.data;
        auto adopted = co_await adoptResetKey(userId, keyId, *deviceId, scalar);
        co_return adopted;
    }

    const QString errorText = callError.value_or(answer.error);
    const IdentityResetFailure failure = identityResetFailureFromServerError(errorText);
    if (failure == IdentityResetFailure::unknown) {
        // The answer may have been lost after the backend committed: the active key tells.
        const auto committed = co_await committedResetKeyId(userId, publicKey);
        if (committed) {
            Logger::warning(QStringLiteral("IDENTITY RESET for ") + userId +
                            QStringLiteral(" got no answer but the backend holds the new key (key_id=") + *committed +
                            QStringLiteral(") — adopting it"));
            const QString keyId = *committed;
            auto adopted = co_await adoptResetKey(userId, keyId, *deviceId, scalar);
            co_return adopted;
        }
    } else {
        co_await removeQuietly(pendingPrivateKeyEntry(userId));
    }
    if (callError) {
        Logger::error(QStringLiteral("IDENTITY RESET failed for ") + userId, errorText);
    } else {
        Logger::error(QStringLiteral("IDENTITY RESET refused for ") + userId + QStringLiteral(" (") +
                      identityResetFailureName(failure) + QStringLiteral("): ") + errorText);
    }
    co_return IdentityResetResult::failed(failure);
}

QCoro::Task<std::optional<QString>> EncryptionService::committedResetKeyId(QString userId, QString publicKey) {
    const encryption::ActiveIdentityRow row = co_await identity_->fetchActiveRow(userId);
    if (!row.resolved) co_return std::nullopt;  // still in doubt: the pending entry stays
    if (row.keyId && row.publicKey && *row.publicKey == publicKey) {
        const QString keyId = *row.keyId;
        co_return keyId;
    }
    co_await removeQuietly(pendingPrivateKeyEntry(userId));
    co_return std::nullopt;
}

QCoro::Task<bool> EncryptionService::recoverPendingResetKey(QString userId) {
    std::optional<QString> pending;
    bool unreadable = false;
    try {
        pending = co_await store_->read(pendingPrivateKeyEntry(userId));
    } catch (...) {
        unreadable = true;
    }
    if (unreadable) co_return false;
    if (!pending) co_return true;
    const auto scalar = SecureBytes::fromBase64(*pending);
    const auto point = scalar ? crypto::p256::publicPointOf(*scalar) : std::nullopt;
    if (!point) {
        co_await removeQuietly(pendingPrivateKeyEntry(userId));
        co_return true;
    }
    const encryption::ActiveIdentityRow row = co_await identity_->fetchActiveRow(userId);
    if (!row.resolved) co_return false;
    if (!row.keyId || !row.publicKey || *row.publicKey != point->toBase64()) {
        co_await removeQuietly(pendingPrivateKeyEntry(userId));
        co_return true;
    }
    Logger::warning(QStringLiteral("IDENTITY RESET for ") + userId +
                    QStringLiteral(" left a pending key that the backend holds (key_id=") + *row.keyId +
                    QStringLiteral(") — adopting it"));
    const auto deviceId = co_await readDeviceKeyId(userId);
    const QString keyId = *row.keyId;
    const auto adopted = co_await adoptResetKey(userId, keyId, deviceId.value_or(QString()), *scalar);
    co_return adopted.keyId.has_value();
}

QCoro::Task<IdentityResetResult> EncryptionService::adoptResetKey(QString userId, QString keyId, QString deviceId,
                                                                  SecureBytes scalar) {
    QString storeError;
    try {
        co_await store_->write(privateKeyEntry(userId), scalar.toBase64());
    } catch (...) {
        storeError = core::currentExceptionText();
    }
    if (!storeError.isEmpty()) {
        Logger::error(QStringLiteral("IDENTITY RESET published key_id=") + keyId + QStringLiteral(" for ") + userId +
                          QStringLiteral(" but the new private key could not be stored; it stays pending"),
                      storeError);
        co_return IdentityResetResult::failed(IdentityResetFailure::keyStoreFailure);
    }
    co_await removeQuietly(pendingPrivateKeyEntry(userId));
    co_await dropSecretsDerivedFromLocalIdentity();
    finishResolve(userId, IdentityState::matched);
    Logger::info(QStringLiteral("IDENTITY RESET published for ") + userId + QStringLiteral(" (key_id=") + keyId +
                 QStringLiteral(", device=") + deviceId + QStringLiteral(", revokeOthers=true)"));
    scheduleGroupEncryptionCatchupAfterPublicKeyUpload(userId);
    co_return IdentityResetResult::succeeded(keyId);
}

QCoro::Task<> EncryptionService::removeQuietly(QString entry) {
    try {
        co_await store_->remove(entry);
    } catch (...) {
    }
}

namespace {
// The session lives in the same store as the keys but is not key material: the five token
// entries and the backend client's saved session.
bool isSessionEntry(const QString& key) {
    static const QStringList kTokenEntries = {
        QString::fromLatin1(SecureTokenManager::kAccessTokenKey), QString::fromLatin1(SecureTokenManager::kRefreshTokenKey),
        QString::fromLatin1(SecureTokenManager::kUserIdKey), QString::fromLatin1(SecureTokenManager::kTokenVersionKey),
        QString::fromLatin1(SecureTokenManager::kLastRefreshKey)};
    return kTokenEntries.contains(key) || supabase::AuthClient::isStorageKey(key);
}
}  // namespace

QCoro::Task<> EncryptionService::clearKeys() {
    Logger::info(QStringLiteral("Clearing encryption keys..."));
    auto& store = platform::SecureStore::instance();
    const QStringList keys = co_await store.keys();
    for (const auto& key : keys) {
        if (!isSessionEntry(key)) co_await store.remove(key);
    }
    Logger::info(QStringLiteral("Encryption keys cleared"));
}

}  // namespace velm::chat
