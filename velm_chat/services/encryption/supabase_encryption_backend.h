#pragma once

#include "velm_chat/services/encryption/encryption_backend.h"

#include <QJsonValue>

#include <functional>

namespace velm::supabase {
class SupabaseClient;
}

namespace velm::chat {

// The encryption service's backend reads and the epoch procedure over the backend client's
// REST tables and remote procedures, each through the resilient query wrapper.
class SupabaseEncryptionBackend final : public EncryptionBackend {
public:
    // Runs operation up to attempts times, each cut at timeoutMs; answers its value or the
    // failure's text, and lets the unique violation "23505" through as the backend's error.
    using ResilientQuery = std::function<QCoro::Task<QueryResult<QJsonValue>>(
        QString label, std::function<QCoro::Task<QJsonValue>()> operation, int attempts, qint64 timeoutMs)>;
    // The client with the credentials of the moment; this thread's client by default.
    using ClientSource = std::function<supabase::SupabaseClient&()>;

    explicit SupabaseEncryptionBackend(ResilientQuery query, ClientSource client = {});
    // The query of production: SupabaseQueryService.query.
    static ResilientQuery throughQueryService();

    QCoro::Task<QueryResult<PublishedKeyRow>> fetchActiveKeyRow(QString userId,
                                                                                  ActiveKeyRead read) override;
    QCoro::Task<QueryResult<QString>> fetchGroupEpochCreatedBy(QString conversationId,
                                                                                 qint64 epoch) override;
    QCoro::Task<QueryResult<GroupKeyWrapRow>> fetchOwnGroupKeyWrap(QString conversationId,
                                                                                     qint64 epoch,
                                                                                     QString userId) override;
    QCoro::Task<QueryResult<qint64>> fetchLatestGroupEpoch(QString conversationId) override;
    QCoro::Task<QueryResult<QList<ParticipantRow>>> fetchGroupParticipants(QString conversationId) override;
    QCoro::Task<QueryResult<bool>> rotateGroupEpochAtomic(RotateGroupEpochRequest request) override;
    QCoro::Task<QueryResult<QList<IdentityKeyRow>>> fetchIdentityKeyRows(QString userId) override;
    QCoro::Task<QueryResult<bool>> publishIdentityKey(IdentityKeyPublish row, IdentityPublish kind) override;
    QCoro::Task<QueryResult<bool>> claimIdentityKey(QString keyId, QString deviceId) override;
    QCoro::Task<QueryResult<QString>> resetIdentityKey(QString publicKey, QString deviceId) override;

    // The remote procedure's arguments (p_actor_key_id only when known).
    static QJsonObject rotateArguments(const RotateGroupEpochRequest& request);

private:
    ResilientQuery query_;
    ClientSource client_;
};

}  // namespace velm::chat
