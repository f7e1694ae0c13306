#pragma once

#include "velm_chat/crypto/secure_bytes.h"
#include "velm_chat/models/encrypted_data.h"

#include <QString>

#include <map>
#include <memory>
#include <vector>

#include <qcoro/qcorotask.h>

namespace velm::platform {
class SecureStore;
}

namespace velm::chat {
class EncryptionBackend;
struct GroupKeyWrapRow;
}  // namespace velm::chat

namespace velm::chat::crypto::p256 {
class PublicPoint;
}

namespace velm::chat::encryption {

class LocalIdentity;
class PeerKeys;

// The group keys of every epoch this device has opened: cached, backed up in the secure
// store, and otherwise unwrapped from this member's wrap with the candidates that may
// have sealed it.
class GroupKeyRing {
public:
    GroupKeyRing(std::shared_ptr<EncryptionBackend> backend, platform::SecureStore* store, PeerKeys* peerKeys,
                 LocalIdentity* identity);

    QCoro::Task<crypto::SecureBytes> loadOrFetch(QString conversationId, QString ownUserId, qint64 epoch);
    // The epoch's key when loadOrFetch would answer it from the cache at once, else null.
    const crypto::SecureBytes* cached(const QString& conversationId, qint64 epoch) const;
    QCoro::Task<> onRemoteEpochInserted(QString conversationId, QString ownUserId, qint64 epoch);
    QCoro::Task<> persist(QString conversationId, QString ownUserId, qint64 epoch, crypto::SecureBytes key);
    void evictConversation(const QString& conversationId);
    void clear();

    // The wrap key of a member: the creator's own self-wrap, or the pairwise wrap secret
    // of creator and member.
    QCoro::Task<crypto::SecureBytes> deriveSelfWrapSecret(QString ownUserId, QString conversationId, qint64 epoch);
    QCoro::Task<crypto::SecureBytes> derivePairwiseWrapSecret(QString ownUserId, QString peerUserId,
                                                              QString conversationId, bool forceRefreshPeerKey = false);
    static EncryptedData wrap(const crypto::SecureBytes& wrapKey, const crypto::SecureBytes& groupKey);

private:
    QCoro::Task<QString> fetchEpochCreatedBy(QString conversationId, qint64 epoch);
    QCoro::Task<GroupKeyWrapRow> fetchOwnWrap(QString conversationId, qint64 epoch, QString userId);
    QCoro::Task<crypto::SecureBytes> ecdhValue(QString ownUserId, crypto::p256::PublicPoint peer, QString failure);
    QCoro::Task<crypto::SecureBytes> deriveLegacyPairwiseWrapSecret(QString ownUserId, QString peerUserId);
    QCoro::Task<std::vector<crypto::SecureBytes>> unwrapCandidates(QString conversationId, qint64 epoch,
                                                                   QString creatorId, QString ownUserId);
    QCoro::Task<std::vector<crypto::SecureBytes>> collectCandidates(QString conversationId, qint64 epoch,
                                                                    QString creatorId, QString ownUserId);
    static crypto::SecureBytes unwrap(const crypto::SecureBytes& wrapKey, const EncryptedData& wrap);
    static QString memKey(const QString& conversationId, qint64 epoch);

    std::shared_ptr<EncryptionBackend> backend_;
    platform::SecureStore* store_;
    PeerKeys* peerKeys_;
    LocalIdentity* identity_;
    std::map<QString, crypto::SecureBytes> cache_;
};

}  // namespace velm::chat::encryption
