#pragma once

#include "velm_chat/models/encrypted_data.h"
#include "velm_chat/services/transfer/download_services.h"

#include <memory>
#include <mutex>

namespace velm::platform {
class SecureStore;
}

namespace velm::chat {

class ChatSession;
class EncryptionBackend;
class MediaFileCrypto;

// The download manager's services over the program's own: the data façade of the current
// thread context, fresh key services over the given backend and secure store (the one in
// force when null), the server's media crypto fields through the query wrapper, the
// received-video thumbnail and the serialised status batch.
class ReceivedMediaServices final : public DownloadServices {
public:
    explicit ReceivedMediaServices(std::shared_ptr<EncryptionBackend> backend, platform::SecureStore* store = nullptr);

    QUrl backendUrl() override;
    std::optional<Message> getMessageById(const QString& id) override;
    std::optional<QString> currentUserId() override;
    bool isConversationProvablyGroup(const QString& conversationId) override;
    void updateDownloadStatus(const QString& id, DownloadStatus status, std::optional<double> progress,
                              std::optional<QString> taskId, std::optional<QString> error,
                              bool onlyIfNotCompleted) override;
    void updateDownloadProgress(const QString& id, double progress) override;
    void updateAfterDownload(const QString& id, const QString& storedPath) override;
    void updateVideoThumbnailPath(const QString& id, const QString& storedPath) override;
    void updateEncryptionMetadata(const QString& id, const QString& iv, const std::optional<QString>& authTag) override;
    std::vector<Message> messagesWithPendingDownloads() override;
    std::vector<Message> incomingMediaPendingAutoDownload(const QString& userId) override;

    QCoro::Task<crypto::SecureBytes> loadGroupKey(QString conversationId, QString ownUserId, qint64 epoch) override;
    QCoro::Task<> decryptFile(QString conversationId, QString ownUserId, QString inputPath, QString iv,
                              QString outputPath, QString peerUserId) override;
    QCoro::Task<> decryptFileWithGroupKey(QString inputPath, crypto::SecureBytes groupKey, QString iv,
                                          QString outputPath) override;
    QCoro::Task<std::optional<QString>> peerForDecrypt(QString conversationId, QString ownUserId,
                                                       QString senderId) override;
    QCoro::Task<MediaCryptoAnswer> fetchMessageMediaCrypto(QString messageId) override;
    QCoro::Task<EpochAnswer> fetchMessageEncryptionEpoch(QString messageId) override;
    QCoro::Task<EpochsAnswer> fetchMessageEncryptionEpochs(QStringList messageIds) override;
    QCoro::Task<std::optional<QString>> makeReceivedVideoThumbnail(QString videoPath, QString messageId) override;
    QCoro::Task<QJsonObject> acknowledgeMediaDownloaded(QString messageId) override;
    QCoro::Task<QJsonObject> reportDecryptionFailed(QString messageId) override;

    // Encrypted bytes held in memory (a voice note opened on demand), on the small worker.
    QCoro::Task<crypto::SecureBytes> decryptData(EncryptedData data, QString ownUserId, QString peerUserId,
                                                 QString conversationId);
    QCoro::Task<crypto::SecureBytes> decryptDataWithGroupKey(EncryptedData data, crypto::SecureBytes groupKey);

private:
    // The one file decryptor of the installed session, so that its key caches and its
    // refresh limit carry over from one completion to the next; a new one per session.
    std::shared_ptr<MediaFileCrypto> fileCrypto();

    std::shared_ptr<EncryptionBackend> backend_;
    platform::SecureStore* store_;
    std::mutex cryptoMutex_;
    std::shared_ptr<MediaFileCrypto> crypto_;
    std::weak_ptr<ChatSession> cryptoSession_;
};

}  // namespace velm::chat
