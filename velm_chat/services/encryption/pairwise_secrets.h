#pragma once

#include "velm_chat/crypto/secure_bytes.h"

#include <QString>

#include <map>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::platform {
class SecureStore;
}

namespace velm::chat::crypto::p256 {
class PublicPoint;
}

namespace velm::chat::encryption {

class LocalIdentity;
class PeerKeys;

// The pairwise secrets of direct conversations: derived by ECDH with the peer's published
// key, cached, and backed up in the secure store with a note of the peer key they came from.
class PairwiseSecrets {
public:
    PairwiseSecrets(platform::SecureStore* store, PeerKeys* peerKeys, LocalIdentity* identity);

    QCoro::Task<crypto::SecureBytes> derive(QString myUserId, QString peerUserId, QString conversationId);
    // The secret derive would answer at once from the caches, under the same staleness rule;
    // null when it would first have to read the store, invalidate or derive. Valid until the
    // caches next change.
    const crypto::SecureBytes* cached(const QString& peerUserId, const QString& conversationId) const;
    // Drops the conversation's secret, cached and stored (of every account keeping one).
    QCoro::Task<> invalidate(QString conversationId);
    // Drops every secret whose conversation names the user.
    QCoro::Task<> clearForUser(QString userId);
    // Drops every secret of the account (and those under the earlier names): they were
    // derived from an identity that is no longer this device's.
    QCoro::Task<> dropAll(QString userId);
    void clear();

private:
    QCoro::Task<crypto::SecureBytes> deriveSteps(QString myUserId, QString peerUserId, QString conversationId);
    QCoro::Task<std::optional<QString>> readMetaToken(QString userId, QString conversationId);
    QCoro::Task<> writeMeta(QString userId, QString conversationId, QString peerUserId,
                            crypto::p256::PublicPoint peerKey);
    QCoro::Task<> deleteEntries(QString conversationId);
    QCoro::Task<std::optional<QString>> readAnyAccountsSecret(QString conversationId);

    platform::SecureStore* store_;
    PeerKeys* peerKeys_;
    LocalIdentity* identity_;
    std::map<QString, crypto::SecureBytes> secretCache_;
    std::map<QString, QString> metaCache_;
};

}  // namespace velm::chat::encryption
