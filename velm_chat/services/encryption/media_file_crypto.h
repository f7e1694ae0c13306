#pragma once

#include "core/ordered_json.h"
#include "velm_chat/crypto/secure_bytes.h"
#include "velm_chat/models/encrypted_data.h"
#include "velm_chat/services/encryption/peer_refresh_limiter.h"

#include <QString>

#include <memory>

#include <qcoro/qcorotask.h>

namespace velm::platform {
class SecureStore;
}

namespace velm::chat {

class EncryptionBackend;

namespace encryption {
class LocalIdentity;
class PairwiseSecrets;
class PeerKeys;
}  // namespace encryption

// The media file operations of the encryption service, on the crypto workers: files are
// encrypted into the stream container (the answer's iv is fresh and travels in the message's
// metadata for readers of the one-shot form) and decrypted from either form. The direct
// forms derive the pairwise secret with keys and caches of their own over the shared secure
// store and, when decryption fails, refresh it once; the group forms take the epoch's key.
// A job whose chat session changed before it answered removes what it wrote and throws
// StateError. The caller keeps an instance alive until its tasks finish.
class MediaFileCrypto {
public:
    explicit MediaFileCrypto(std::shared_ptr<EncryptionBackend> backend, platform::SecureStore* store = nullptr);
    ~MediaFileCrypto();
    MediaFileCrypto(const MediaFileCrypto&) = delete;
    MediaFileCrypto& operator=(const MediaFileCrypto&) = delete;

    QCoro::Task<EncryptedData> encryptFileToFile(QString conversationId, QString myUserId, QString inputPath,
                                                 QString outputPath, QString peerUserId);
    QCoro::Task<EncryptedData> encryptFileToFileWithGroupKey(crypto::SecureBytes groupKey, QString inputPath,
                                                             QString outputPath);
    QCoro::Task<> decryptFileToFile(QString conversationId, QString myUserId, QString inputPath, QString iv,
                                    QString outputPath, QString peerUserId);
    QCoro::Task<> decryptFileToFileWithGroupKey(QString inputPath, crypto::SecureBytes groupKey, QString iv,
                                                QString outputPath);
    // Encrypted bytes held in memory (data.encryptedContent is their base64).
    QCoro::Task<crypto::SecureBytes> decryptFileData(EncryptedData data, QString myUserId, QString peerUserId,
                                                     QString conversationId);
    QCoro::Task<crypto::SecureBytes> decryptFileDataWithGroupKey(EncryptedData data, crypto::SecureBytes groupKey);

    // The base of a media message's encryption metadata: {"iv", "authTag" only when set,
    // "algorithm": "AES-GCM"}, in this order.
    static core::OrderedJsonObject toJsonMediaMetadata(const EncryptedData& data);

private:
    // Drops the conversation's pairwise secret and refetches the peer's key.
    QCoro::Task<> refreshPairwise(QString peerUserId, QString conversationId);

    std::shared_ptr<EncryptionBackend> backend_;
    std::unique_ptr<encryption::LocalIdentity> identity_;
    std::unique_ptr<encryption::PeerKeys> peerKeys_;
    std::unique_ptr<encryption::PairwiseSecrets> pairwise_;
    encryption::PeerRefreshLimiter refreshes_{QStringLiteral("Media decryption")};
};

}  // namespace velm::chat
