#pragma once

#include "velm_chat/services/network/query_result.h"

#include <QList>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

// The active row of user_public_keys with the highest key_version; absent columns none.
struct PublishedKeyRow {
    std::optional<QString> keyId;
    std::optional<QString> publicKey;
    std::optional<qint64> keyVersion;
};

// Which read of the active key row; each has its own label, attempts and columns.
enum class ActiveKeyRead {
    recipientPublicKey,  // public_key, key_version
    identityRow,         // key_id, public_key
    versionCheck,        // key_version
    validateKeysExist,   // public_key
};

// One row of user_public_keys as the identity resolution reads it; a key_version that is
// not a number reads as 0, a fractional one is truncated.
struct IdentityKeyRow {
    QString keyId;
    QString publicKey;
    qint64 keyVersion = 0;
    bool isActive = false;
};

// A user_public_keys row as this client publishes it: version 1, "ECDH_P256", active, "master".
struct IdentityKeyPublish {
    QString keyId;
    QString userId;
    QString publicKey;
    QString createdAt;  // UTC ISO-8601
};

// Which publish of an identity key; each has its own label.
enum class IdentityPublish {
    mintedKey,    // "publish_account_identity_key"
    existingKey,  // "publish_existing_local_identity_key"
};

struct GroupKeyWrapRow {
    QString ciphertext;
    QString iv;
    std::optional<QString> authTag;
};

struct ParticipantRow {
    QString userId;
    std::optional<QString> leftAt;
};

// One element of p_wraps; its auth_tag is always null.
struct GroupKeyWrapEntry {
    QString targetUserId;
    QString ciphertext;
    QString iv;
};

struct RotateGroupEpochRequest {
    std::optional<QString> actorKeyId;
    QString conversationId;
    QString creatorId;
    qint64 epoch = 0;
    QString reason;
    QList<GroupKeyWrapEntry> wraps;
};

// What the encryption service reads and calls on the backend, each through the resilient
// query wrapper with its own label, attempts and time-out.
class EncryptionBackend {
public:
    virtual ~EncryptionBackend() = default;

    virtual QCoro::Task<QueryResult<PublishedKeyRow>> fetchActiveKeyRow(QString userId,
                                                                                          ActiveKeyRead read) = 0;
    // created_by of exactly one group_encryption_epochs row; none when there is no row.
    virtual QCoro::Task<QueryResult<QString>> fetchGroupEpochCreatedBy(QString conversationId,
                                                                                         qint64 epoch) = 0;
    virtual QCoro::Task<QueryResult<GroupKeyWrapRow>> fetchOwnGroupKeyWrap(QString conversationId,
                                                                                             qint64 epoch,
                                                                                             QString userId) = 0;
    virtual QCoro::Task<QueryResult<qint64>> fetchLatestGroupEpoch(QString conversationId) = 0;
    // Every participants row of the conversation, in server order.
    virtual QCoro::Task<QueryResult<QList<ParticipantRow>>> fetchGroupParticipants(QString conversationId) = 0;
    // rotate_group_epoch_atomic; an existing epoch throws the backend's "23505" error.
    virtual QCoro::Task<QueryResult<bool>> rotateGroupEpochAtomic(RotateGroupEpochRequest request) = 0;

    // Every user_public_keys row of the account, in server order.
    virtual QCoro::Task<QueryResult<QList<IdentityKeyRow>>> fetchIdentityKeyRows(QString userId) = 0;
    // Upserts the row; a second key of the account throws the backend's "23505" error.
    virtual QCoro::Task<QueryResult<bool>> publishIdentityKey(IdentityKeyPublish row, IdentityPublish kind) = 0;
    // claim_identity_key.
    virtual QCoro::Task<QueryResult<bool>> claimIdentityKey(QString keyId, QString deviceId) = 0;
    // reset_identity_key with p_revoke_others true: the new key id, none when the answer
    // is not a non-empty text.
    virtual QCoro::Task<QueryResult<QString>> resetIdentityKey(QString publicKey,
                                                                                QString deviceId) = 0;
};

}  // namespace velm::chat
