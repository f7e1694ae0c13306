#pragma once

#include "velm_chat/crypto/secure_bytes.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {
class EncryptionBackend;
struct GroupKeyWrapEntry;
}  // namespace velm::chat

namespace velm::chat::encryption {

class GroupKeyRing;
class LocalIdentity;

// The epoch in force after a re-key and the members left without a wrap in it.
struct GroupEpochRotationOutcome {
    qint64 epoch = 0;
    QStringList skipped;
};

// What a group send encrypts with: the latest epoch and its key.
struct GroupSendKey {
    qint64 epoch = 0;
    crypto::SecureBytes groupKey;
};

// The epochs of a group's key: the first one made when absent, a re-key to the next, and
// the latest one made ready for a send. A new key is wrapped for every member it can be,
// and stored through the atomic rotation procedure, where a lost race adopts the winner's
// epoch, or re-keys over it when it holds no key for this user.
class GroupEpochs {
public:
    GroupEpochs(std::shared_ptr<EncryptionBackend> backend, GroupKeyRing* ring, LocalIdentity* identity);

    QCoro::Task<std::optional<qint64>> fetchLatest(QString conversationId);
    QCoro::Task<GroupSendKey> ensureForSend(QString ownUserId, QString conversationId);
    QCoro::Task<QStringList> bootstrapEpochOneIfAbsent(QString conversationId, QString creatorUserId,
                                                       QStringList memberIds);
    QCoro::Task<GroupEpochRotationOutcome> rotate(QStringList memberIds, QString actorUserId, QString conversationId,
                                                  QString reason);
    // The members that have not left, in server order.
    QCoro::Task<QStringList> fetchActiveParticipantUserIds(QString conversationId);

private:
    struct DerivedWraps;

    QCoro::Task<DerivedWraps> deriveWrapsInMemory(QString conversationId, qint64 epoch, crypto::SecureBytes groupKey,
                                                  QStringList memberIds, QString creatorId);
    QCoro::Task<std::optional<GroupKeyWrapEntry>> deriveOneWrap(QString conversationId, qint64 epoch,
                                                                crypto::SecureBytes groupKey, QString memberId,
                                                                QString creatorId);
    QCoro::Task<> callAtomicRotateRpc(std::optional<QString> actorKeyId, QString conversationId, QString creatorId,
                                      qint64 epoch, QString reason, QList<GroupKeyWrapEntry> wraps);
    static crypto::SecureBytes randomGroupKey();

    std::shared_ptr<EncryptionBackend> backend_;
    GroupKeyRing* ring_;
    LocalIdentity* identity_;
};

}  // namespace velm::chat::encryption
