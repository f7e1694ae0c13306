#pragma once

#include "velm_chat/crypto/aes_gcm.h"
#include "velm_chat/crypto/secure_bytes.h"
#include "velm_chat/models/encrypted_data.h"
#include "velm_chat/services/encryption/group_epochs.h"
#include "velm_chat/services/encryption/key_store_entries.h"
#include "velm_chat/services/encryption/identity_reset_result.h"
#include "velm_chat/services/encryption/identity_state.h"
#include "velm_chat/services/encryption/peer_refresh_limiter.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace velm::platform {
class SecureStore;
}

namespace velm::chat {

class EncryptionBackend;
struct GroupCatchupHooks;
struct IdentityKeyRow;

namespace crypto::p256 {
class PublicPoint;
}

namespace encryption {
class GroupKeyRing;
class LocalIdentity;
class PairwiseSecrets;
class PeerKeys;
}  // namespace encryption

using encryption::GroupEpochRotationOutcome;
using encryption::GroupSendKey;

// The one holder of key material: identity scalar, peer keys, pairwise secrets of direct
// conversations and group epoch keys, each kept by a unit of services/encryption/ that this
// façade owns. Instances are created freely and share only the secure store; their caches
// are their own. The caller keeps an instance alive until its tasks finish.
class EncryptionService {
public:
    static inline const QString kNoKeyPlaceholder = encryption::noKeyPlaceholder();

    // store: the secure store in force when null.
    explicit EncryptionService(std::shared_ptr<EncryptionBackend> backend, platform::SecureStore* store = nullptr);
    ~EncryptionService();
    EncryptionService(const EncryptionService&) = delete;
    EncryptionService& operator=(const EncryptionService&) = delete;

    static void initialize();

    // Whether the group-key catch-up sweep may be scheduled in this thread context: the
    // slot is empty at start, and an empty slot counts as false. The chat library's entry
    // fills it once it is initialised.
    static std::function<bool()>& groupCatchupEnabledCheck();
    static bool groupCatchupEnabled();

    // Keys and pairwise secrets.
    QCoro::Task<std::optional<QString>> readDeviceKeyId(QString userId);
    QCoro::Task<bool> hasUserKeys(QString userId);
    QCoro::Task<std::optional<QString>> accountPublicKeyBase64(QString userId);
    QCoro::Task<> invalidateKeysForRecipient(QString peerUserId, QString conversationId);
    QCoro::Task<bool> checkAndRefreshPublicKeyIfChanged(QString userId);
    QCoro::Task<QMap<QString, bool>> checkAndRefreshMultiplePublicKeys(QStringList userIds);
    void switchToUser();

    // Direct texts.
    QCoro::Task<EncryptedData> encryptMessage(QString plaintext, QString myUserId, QString peerUserId,
                                              QString conversationId);
    QCoro::Task<QString> decryptMessage(EncryptedData data, QString myUserId, QString peerUserId,
                                        QString conversationId);
    // The text opened at once with the conversation's cached pairwise secret; none when no
    // current secret is at hand or it does not open the text (decryptMessage then refreshes).
    std::optional<QString> decryptMessageWithCachedSecret(const EncryptedData& data, const QString& peerUserId,
                                                          const QString& conversationId);

    // Group epochs and texts.
    QCoro::Task<crypto::SecureBytes> loadOrFetchGroupSymmetricKey(QString conversationId, QString ownUserId,
                                                                  qint64 epoch);
    QCoro::Task<std::optional<qint64>> fetchLatestGroupEpoch(QString conversationId);
    QCoro::Task<> onRemoteGroupEpochInserted(QString conversationId, QString ownUserId, qint64 epoch);
    QCoro::Task<EncryptedData> encryptGroupMessage(QString plaintext, crypto::SecureBytes groupKey);
    QCoro::Task<QString> decryptGroupMessage(EncryptedData data, crypto::SecureBytes groupKey);
    // The text opened at once with the epoch's cached group key; none when the key is not
    // cached or does not open the text.
    std::optional<QString> decryptGroupMessageWithCachedKey(const EncryptedData& data, const QString& conversationId,
                                                            qint64 epoch);
    QCoro::Task<bool> canEncryptForConversation(QString ownUserId, QString peerUserId);

    // Group epoch creation.
    QCoro::Task<GroupSendKey> ensureGroupEncryptionForSend(QString ownUserId, QString conversationId);
    QCoro::Task<QStringList> bootstrapGroupEpochOneIfAbsent(QString conversationId, QString creatorUserId,
                                                            QStringList memberIds);
    QCoro::Task<GroupEpochRotationOutcome> rotateGroupEncryptionEpoch(QStringList memberIds, QString actorUserId,
                                                                      QString conversationId, QString reason);

    // Identity key lifecycle.
    QCoro::Task<IdentityState> resolveIdentityState(QString userId);
    QCoro::Task<> generateAccountIdentity(QString userId);
    QCoro::Task<bool> importIdentityScalarBase64(QString publishedPublicKeyBase64, QString keyId,
                                                 QString scalarBase64, QString userId);
    QCoro::Task<std::optional<QString>> exportIdentityScalarBase64(QString userId);
    // Keeps the 32-byte history transfer key of a link beside the identity key; another
    // size throws std::invalid_argument and writes nothing.
    QCoro::Task<> storeHistoryTransferKey(QString userId, crypto::SecureBytes key);
    QCoro::Task<KeyValidationState> validateKeysExistTriState(QString userId);
    // Throws StateError when this device may not act for the account.
    QCoro::Task<> assertLocalKeyMatchesServer(QString userId);
    static QString identityStatePrefsKey(const QString& userId);
    // This thread context's notifier.
    static IdentityStateNotifier& identityStateNotifier();

    // Identity reset and key wipe.
    QCoro::Task<IdentityResetResult> resetAccountIdentity(QString userId);
    // Deletes one account's key material from the secure store in force: its identity
    // entries and the secrets and group keys of its conversations. A conversation that
    // another account holding a key on this device also takes part in keeps its entries,
    // and the session entries stay.
    static QCoro::Task<> clearKeys(QString userId, std::vector<KeyedConversation> conversations);
    // The conversations of userId's chat database when it is this context's open one;
    // none otherwise.
    static std::vector<KeyedConversation> keyedConversationsOf(const QString& userId);

    // Group key catch-up: debounced sweeps of this thread context that re-key the groups
    // whose latest epoch the user cannot unwrap. True only on a definite refusal (no wrap
    // for the user, or one that does not open); an outage is thrown, other failures give false.
    QCoro::Task<bool> isUserUnableToUnwrapLatestEpoch(QString conversationId, QString userId);
    static void installGroupCatchupHooks(const GroupCatchupHooks& hooks);
    static void scheduleGroupEncryptionCatchupAfterLogin(QString userId);
    static void scheduleGroupEncryptionCatchupAfterPublicKeyUpload(QString userId);
    static void scheduleGroupEncryptionCatchupDebounced(QString userId, qint64 delayMs, QString reason);
    static bool groupCatchupEncryptionEnabled();
    // Never fails.
    static QCoro::Task<> runGroupEncryptionCatchupSweep(QString userId, QString reason);

private:
    QCoro::Task<std::optional<QString>> ensureDeviceKeyId(QString userId);
    QCoro::Task<> dropSecretsDerivedFromLocalIdentity();
    QCoro::Task<QString> decryptOnce(EncryptedData data, QString myUserId, QString peerUserId,
                                     QString conversationId);

    // Identity key lifecycle.
    QCoro::Task<IdentityState> classifyIdentity(QString userId, std::optional<QString> local,
                                                QList<IdentityKeyRow> rows);
    QCoro::Task<IdentityState> mintForResolution(QString userId);
    QCoro::Task<std::optional<QString>> publishExistingLocalKey(QString userId, QString publicKeyBase64);
    // Registers the device, then claims the key; never fails. Runs after the instance may be gone.
    static QCoro::Task<> claimIdentityKeyBestEffort(std::shared_ptr<EncryptionBackend> backend,
                                                    std::optional<QString> deviceId, QString keyId, QString userId,
                                                    QString origin = QStringLiteral("bootstrap"));
    void startClaim(std::optional<QString> deviceId, QString keyId, QString userId, QString origin);
    static void validateKeysInMemory(const crypto::SecureBytes& scalar, const crypto::p256::PublicPoint& publicKey);
    static IdentityState finishResolve(const QString& userId, IdentityState state);
    static void persistIdentityState(const QString& userId, IdentityState state);

    // Identity reset.
    QCoro::Task<IdentityResetResult> resetSteps(QString userId);
    QCoro::Task<IdentityResetResult> adoptResetKey(QString userId, QString keyId, QString deviceId,
                                                   crypto::SecureBytes scalar);
    // The key id of the active row when it is the candidate; a settled other key drops the
    // pending entry.
    QCoro::Task<std::optional<QString>> committedResetKeyId(QString userId, QString publicKey);
    QCoro::Task<> removeQuietly(QString entry);
    // Settles a candidate left pending by an earlier reset: adopted when the backend holds
    // it, dropped when it holds another key. False while that cannot be told.
    QCoro::Task<bool> recoverPendingResetKey(QString userId);

    std::shared_ptr<EncryptionBackend> backend_;
    platform::SecureStore* store_;
    std::unique_ptr<encryption::LocalIdentity> identity_;
    std::unique_ptr<encryption::PeerKeys> peerKeys_;
    std::unique_ptr<encryption::PairwiseSecrets> pairwise_;
    std::unique_ptr<encryption::GroupKeyRing> groupKeys_;
    std::unique_ptr<encryption::GroupEpochs> groupEpochs_;
    crypto::aes_gcm::KeyedCiphers ciphers_;
    encryption::PeerRefreshLimiter refreshes_{QStringLiteral("Decryption")};
};

}  // namespace velm::chat
