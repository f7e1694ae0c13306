#pragma once

#include "velm_chat/crypto/secure_bytes.h"
#include "velm_chat/database/tables/messages_table.h"
#include "velm_chat/models/download_status.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

// The server's media crypto fields of one message. resolved: the backend answered with
// the row, so every field is its word (no mediaUrl: the object is gone).
struct MediaCryptoAnswer {
    std::optional<QString> authTag;
    std::optional<qint64> epoch;
    std::optional<QString> iv;
    std::optional<QString> mediaUrl;
    bool resolved = false;
};

struct EpochAnswer {
    std::optional<qint64> epoch;
    bool resolved = false;
};

struct EpochsAnswer {
    QHash<QString, std::optional<qint64>> epochs;
    bool resolved = false;
};

// What the download manager needs of the floors above it: the data façade's row writes, the
// encryption service's keys, file decryption and server lookups, the received-video thumbnail
// and the status batch. The chat library installs the real ones; tests their own.
class DownloadServices {
public:
    virtual ~DownloadServices() = default;

    // The backend whose media_files objects may be fetched; empty when there is none.
    virtual QUrl backendUrl() = 0;

    // Rows (through the data façade; each write tells the main context's views).
    virtual std::optional<Message> getMessageById(const QString& id) = 0;
    virtual std::optional<QString> currentUserId() = 0;
    virtual bool isConversationProvablyGroup(const QString& conversationId) = 0;
    virtual void updateDownloadStatus(const QString& id, DownloadStatus status, std::optional<double> progress,
                                      std::optional<QString> taskId, std::optional<QString> error,
                                      bool onlyIfNotCompleted) = 0;
    virtual void updateDownloadProgress(const QString& id, double progress) = 0;
    virtual void updateAfterDownload(const QString& id, const QString& storedPath) = 0;
    virtual void updateVideoThumbnailPath(const QString& id, const QString& storedPath) = 0;
    virtual void updateEncryptionMetadata(const QString& id, const QString& iv, const std::optional<QString>& authTag) = 0;
    virtual std::vector<Message> messagesWithPendingDownloads() = 0;
    virtual std::vector<Message> incomingMediaPendingAutoDownload(const QString& userId) = 0;

    // Keys and files. The file forms throw on failure; loadGroupKey throws
    // TransientNetworkException when the server could not be reached.
    virtual QCoro::Task<crypto::SecureBytes> loadGroupKey(QString conversationId, QString ownUserId, qint64 epoch) = 0;
    virtual QCoro::Task<> decryptFile(QString conversationId, QString ownUserId, QString inputPath, QString iv,
                                      QString outputPath, QString peerUserId) = 0;
    virtual QCoro::Task<> decryptFileWithGroupKey(QString inputPath, crypto::SecureBytes groupKey, QString iv,
                                                  QString outputPath) = 0;
    // The peer a direct message's media is decrypted with, as for its text: the sender of
    // another user's message; for an own one (sent from another device of the account) the
    // chat's other member. None when none is known; never the user himself. Never throws.
    virtual QCoro::Task<std::optional<QString>> peerForDecrypt(QString conversationId, QString ownUserId,
                                                               QString senderId) = 0;
    // Never throw.
    virtual QCoro::Task<MediaCryptoAnswer> fetchMessageMediaCrypto(QString messageId) = 0;
    virtual QCoro::Task<EpochAnswer> fetchMessageEncryptionEpoch(QString messageId) = 0;
    virtual QCoro::Task<EpochsAnswer> fetchMessageEncryptionEpochs(QStringList messageIds) = 0;

    // The thumbnail's full path, none when none was made; never throws.
    virtual QCoro::Task<std::optional<QString>> makeReceivedVideoThumbnail(QString videoPath, QString messageId) = 0;
    // update_message_status_batch with {"message_id", "media_downloaded_at": now}; the
    // server's answer, never throws.
    virtual QCoro::Task<QJsonObject> acknowledgeMediaDownloaded(QString messageId) = 0;
    // update_message_status_batch with {"message_id", "status": "decryption_failed"}; never throws.
    virtual QCoro::Task<QJsonObject> reportDecryptionFailed(QString messageId) = 0;
};

}  // namespace velm::chat
