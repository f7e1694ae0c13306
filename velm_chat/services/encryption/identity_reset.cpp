// Identity reset and key wipe of EncryptionService. The candidate scalar is kept under a
// pending entry while the backend decides, so that an answer lost after the backend
// committed can still be recovered from the active key.
#include "velm_chat/services/encryption/encryption_service.h"

#include "core/async.h"
#include "platform/secure_store.h"
#include "velm_chat/crypto/p256.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/crypto/secure_random.h"
#include "velm_chat/services/encryption/device_registrar.h"
#include "velm_chat/services/encryption/encryption_failure.h"
#include "velm_chat/services/encryption/key_store_entries.h"
#include "velm_chat/services/encryption/local_identity.h"
#include "velm_chat/services/encryption/encryption_backend.h"
#include "velm_chat/utils/logger.h"

#include <QJsonArray>
#include <QJsonDocument>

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
        co_return IdentityResetResult::failed(IdentityResetFailure::keyNotKept);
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
// The accounts other than userId whose private key this device holds.
QStringList otherKeyHolders(const QStringList& entries, const QString& userId) {
    const QString prefix = privateKeyEntry(QString());
    QStringList out;
    for (const QString& entry : entries) {
        if (!entry.startsWith(prefix) || entry.startsWith(pendingPrivateKeyEntry(QString()))) continue;
        const QString owner = entry.mid(prefix.size());
        if (!owner.isEmpty() && owner != userId) out << owner;
    }
    return out;
}

bool sharedWithAny(const KeyedConversation& conversation, const QStringList& accounts) {
    for (const QString& account : accounts)
        if (conversation.participantIds.contains(account)) return true;
    return false;
}

// The entries of userId's key material among entries.
QStringList accountEntries(const QStringList& entries, const QString& userId,
                           const std::vector<KeyedConversation>& conversations) {
    QStringList out;
    for (const QString& name : {privateKeyEntry(userId), deviceKeyIdEntry(userId), historyTransferKeyEntry(userId),
                                pendingPrivateKeyEntry(userId)}) {
        if (entries.contains(name)) out << name;
    }
    const QStringList others = otherKeyHolders(entries, userId);
    if (others.isEmpty()) {
        // No other account keeps keys here: every conversation secret is this account's,
        // also those of chats no longer in its database and when none of it is open.
        for (const QString& entry : entries) {
            if (encryption::isSecretEntry(entry) || encryption::isGroupKeyEntry(entry))
                out << entry;
        }
        return out;
    }
    for (const KeyedConversation& conversation : conversations) {
        if (conversation.id.isEmpty() || sharedWithAny(conversation, others)) continue;
        const QString groupPrefix = encryption::groupKeyEntryPrefix(conversation.id);
        for (const QString& entry : entries) {
            if (entry == encryption::sharedSecretEntry(conversation.id) ||
                entry == encryption::secretMetaEntry(conversation.id) || entry.startsWith(groupPrefix))
                out << entry;
        }
    }
    return out;
}
}  // namespace

QCoro::Task<> EncryptionService::clearKeys(QString userId, std::vector<KeyedConversation> conversations) {
    Logger::info(QStringLiteral("Clearing encryption keys..."));
    auto& store = platform::SecureStore::instance();
    const QStringList entries = co_await store.keys();
    for (const QString& entry : accountEntries(entries, userId, conversations)) co_await store.remove(entry);
    Logger::info(QStringLiteral("Encryption keys cleared"));
}

std::vector<KeyedConversation> EncryptionService::keyedConversationsOf(const QString& userId) {
    std::vector<KeyedConversation> out;
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    if (!session || session->account().owner() != userId) return out;
    for (const Chat& chat : session->db().getAllChats()) {
        QStringList participants;
        const QJsonArray members = QJsonDocument::fromJson(chat.participantIds.toUtf8()).array();
        for (const QJsonValue& member : members) participants << member.toString();
        out.push_back(KeyedConversation{chat.id, participants});
    }
    return out;
}

}  // namespace velm::chat
