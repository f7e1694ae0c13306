#pragma once

#include "velm_chat/models/encrypted_data.h"
#include "velm_chat/services/inbound/receiving_seams.h"
#include "velm_chat/services/session/signed_in_user.h"
#include "velm_chat/services/sync/sync_hooks.h"

#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class EncryptionService;

// Decryption of a server row's text, direct or with a group epoch's key. Throws when it
// cannot decrypt.
class ServerRowDecryption {
public:
    virtual ~ServerRowDecryption() = default;
    virtual QCoro::Task<QString> decryptDirect(EncryptedData data, QString userId, QString peerId,
                                               QString conversationId) = 0;
    virtual QCoro::Task<QString> decryptGroup(EncryptedData data, QString conversationId, QString userId,
                                              qint64 epoch) = 0;
};

// Over the encryption service, which must outlive it.
class EncryptionServiceRowDecryption final : public ServerRowDecryption {
public:
    explicit EncryptionServiceRowDecryption(EncryptionService& encryption) : encryption_(encryption) {}
    QCoro::Task<QString> decryptDirect(EncryptedData data, QString userId, QString peerId,
                                       QString conversationId) override;
    QCoro::Task<QString> decryptGroup(EncryptedData data, QString conversationId, QString userId,
                                      qint64 epoch) override;

private:
    EncryptionService& encryption_;
};

// A download of a media file again, with the key material the sender re-wrapped.
struct MediaRedownload {
    QString messageId;
    QString mediaUrl;
    QString type;
    std::optional<qint64> mediaSize;
    std::optional<qint64> epoch;
    QJsonObject encryptionMetadata;
};

// Brings a stored message up to date from a `messages` row of the server: reactions,
// forward facts and plaintext edits follow the server; a changed or late-readable
// ciphertext is decrypted into the stored text; a media file the sender re-encrypted is
// fetched again. Status, media columns, star, deletion and announcement state are never
// touched here.
class ServerRowRefresher final : public ServerRowRefresh, public StoredRowMerge {
public:
    static constexpr int kDecryptAttempts = 3;
    static constexpr qint64 kGroupRetryPauseMs = 450;
    static inline const QString kUndecryptedPlaceholder = QStringLiteral("🔐 Message encrypted - refresh keys needed");

    struct Hooks {
        // The peer whose pairwise key decrypts a direct row (none: no decryption).
        std::function<QCoro::Task<std::optional<QString>>(QString conversationId, QString userId, QString senderId)>
            peerForDecrypt;
        // Whether the conversation is a group; without it a row with an epoch counts as one.
        std::function<QCoro::Task<bool>(QString conversationId)> isGroupConversation;
        // Whether the network policy defers automatic downloads of this type and size.
        std::function<bool(QString type, std::optional<qint64> sizeBytes)> deferMediaDownload;
        // Starts the download; the task id, none when it could not be enqueued. Without it
        // a re-wrapped file waits as pending for the transfer sweeps.
        std::function<QCoro::Task<std::optional<QString>>(MediaRedownload)> startMediaDownload;
    };

    // inFlight is shared with the realtime update routing; both must outlive this.
    ServerRowRefresher(InFlightIds& inFlight, ServerRowDecryption& decryption,
                       SignedInUserSource signedInUser = chatLibrarySignedInUser(), Hooks hooks = {});
    ~ServerRowRefresher() override;

    // The row's stored message is looked up and merged; nothing when it is not stored.
    QCoro::Task<> mergeExistingMessageFromServer(QJsonObject row) override;
    QCoro::Task<> maybeApplyTextMessageCryptoRefreshFromServer(QJsonObject row) override;
    QCoro::Task<> maybeApplyMediaMessageRewrapFromServer(QJsonObject row) override;

    // True when anything was written; errors reach the caller.
    QCoro::Task<bool> mergeStoredMessage(QJsonObject row, Message stored) override;
    // True when the stored text was patched with the row's new ciphertext; errors reach
    // the caller after the id is released.
    QCoro::Task<bool> applyTextCryptoRefresh(QJsonObject row);
    // The row's text decrypted; none when it is not encrypted or does not decrypt.
    QCoro::Task<std::optional<QString>> decryptTextFromServerMessageRow(QJsonObject row, QString userId);

    static bool isUndecrypted(const QString& text);

private:
    QCoro::Task<bool> refreshText(QJsonObject row, QString userId, QString id);
    QCoro::Task<> rewrapMedia(QJsonObject row, QString id);
    QCoro::Task<std::optional<QString>> decryptReplyPreview(QJsonObject row, QString userId);

    InFlightIds& inFlight_;
    ServerRowDecryption& decryption_;
    SignedInUserSource signedInUser_;
    Hooks hooks_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The encryption metadata of a row: the "encryption_metadata" object (or the object its
// text holds), else one built from the legacy iv and tag columns when legacyFallback.
QJsonObject encryptionMetadataOfRow(const QJsonObject& row, const QString& column = QStringLiteral("encryption_metadata"),
                                    bool legacyFallback = true);

}  // namespace velm::chat
