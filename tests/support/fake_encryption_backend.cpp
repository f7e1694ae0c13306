#include "tests/support/fake_encryption_backend.h"

#include "core/completer.h"

#include "supabase/errors.h"

namespace velm::test {

using namespace velm::chat;

void FakeEncryptionBackend::publish(const QString& userId, const QString& publicKeyBase64,
                                    std::optional<qint64> version, const QString& keyId) {
    for (auto& row : keys[userId]) row.isActive = false;
    keys[userId].append(KeyRow{keyId, publicKeyBase64, version, true});
}

QCoro::Task<> FakeEncryptionBackend::step() {
    if (++calls != holdAt) co_return;
    auto done = std::make_shared<core::Completer<void>>();
    held.push_back(done);
    co_await done->wait();
}

void FakeEncryptionBackend::join(const QString& conversationId, const QString& userId) {
    participants[conversationId].append(ParticipantRow{userId, std::nullopt});
}

QCoro::Task<QueryResult<PublishedKeyRow>> FakeEncryptionBackend::fetchActiveKeyRow(QString userId,
                                                                                                  ActiveKeyRead read) {
    co_await step();
    keyReads[userId] += 1;
    if (failure) co_return QueryResult<PublishedKeyRow>::failed(*failure);
    if (read == ActiveKeyRead::identityRow && identityReadFailure) {
        co_return QueryResult<PublishedKeyRow>::failed(*identityReadFailure);
    }
    std::optional<PublishedKeyRow> best;
    for (const auto& row : keys.value(userId)) {
        if (!row.isActive) continue;
        if (!best || row.keyVersion.value_or(0) > best->keyVersion.value_or(0)) {
            best = PublishedKeyRow{row.keyId, row.publicKey, row.keyVersion};
        }
    }
    co_return QueryResult<PublishedKeyRow>::found(best);
}

QCoro::Task<QueryResult<QString>> FakeEncryptionBackend::fetchGroupEpochCreatedBy(
    QString conversationId, qint64 epoch) {
    co_await step();
    ++groupReads;
    if (holdGroupReads) {
        auto hold = holdGroupReads;
        co_await hold->wait();
    }
    if (failure) co_return QueryResult<QString>::failed(*failure);
    auto it = epochCreators.find({conversationId, epoch});
    if (it == epochCreators.end()) co_return QueryResult<QString>::found(std::nullopt);
    co_return QueryResult<QString>::found(it->second);
}

QCoro::Task<QueryResult<GroupKeyWrapRow>> FakeEncryptionBackend::fetchOwnGroupKeyWrap(
    QString conversationId, qint64 epoch, QString userId) {
    co_await step();
    ++groupReads;
    if (failure) co_return QueryResult<GroupKeyWrapRow>::failed(*failure);
    if (wrapReadFailure) co_return QueryResult<GroupKeyWrapRow>::failed(*wrapReadFailure);
    auto it = wraps.find({conversationId, epoch, userId});
    if (it == wraps.end()) co_return QueryResult<GroupKeyWrapRow>::found(std::nullopt);
    co_return QueryResult<GroupKeyWrapRow>::found(it->second);
}

QCoro::Task<QueryResult<qint64>> FakeEncryptionBackend::fetchLatestGroupEpoch(QString conversationId) {
    co_await step();
    ++groupReads;
    if (failure) co_return QueryResult<qint64>::failed(*failure);
    if (staleLatestEpochReads > 0) {
        --staleLatestEpochReads;
        co_return QueryResult<qint64>::found(std::nullopt);
    }
    std::optional<qint64> latest;
    for (const auto& [key, creator] : epochCreators) {
        if (key.first == conversationId && (!latest || key.second > *latest)) latest = key.second;
    }
    co_return QueryResult<qint64>::found(latest);
}

QCoro::Task<QueryResult<QList<ParticipantRow>>> FakeEncryptionBackend::fetchGroupParticipants(
    QString conversationId) {
    co_await step();
    ++groupReads;
    if (failure) co_return QueryResult<QList<ParticipantRow>>::failed(*failure);
    co_return QueryResult<QList<ParticipantRow>>::succeeded(participants.value(conversationId));
}

void FakeEncryptionBackend::store(const RotateGroupEpochRequest& request) {
    epochCreators[{request.conversationId, request.epoch}] = request.creatorId;
    for (const auto& wrap : request.wraps) {
        wraps[{request.conversationId, request.epoch, wrap.targetUserId}] =
            GroupKeyWrapRow{wrap.ciphertext, wrap.iv, std::nullopt};
    }
}

QCoro::Task<QueryResult<bool>> FakeEncryptionBackend::rotateGroupEpochAtomic(RotateGroupEpochRequest request) {
    const size_t call = calls + 1;
    co_await step();
    if (failure) co_return QueryResult<bool>::failed(*failure);
    if (rotateRefusals.contains(request.conversationId)) co_return QueryResult<bool>::failed("permission denied");
    if (beforeRotate) std::exchange(beforeRotate, nullptr)(request);
    const bool exists = epochCreators.count({request.conversationId, request.epoch}) > 0;
    if (!exists) {
        writeCalls << call;
        rotations << request;
        store(request);
    }
    if (exists || std::exchange(answerDuplicateAfterStoring, false)) {
        throw supabase::PostgrestException(
            QStringLiteral("duplicate key value violates unique constraint \"group_encryption_epochs_pkey\""),
            QStringLiteral("23505"));
    }
    co_return QueryResult<bool>::succeeded(true);
}

QCoro::Task<QueryResult<QList<IdentityKeyRow>>> FakeEncryptionBackend::fetchIdentityKeyRows(QString userId) {
    co_await step();
    keyReads[userId] += 1;
    if (failure) co_return QueryResult<QList<IdentityKeyRow>>::failed(*failure);
    QList<IdentityKeyRow> rows;
    for (const auto& row : keys.value(userId)) {
        rows << IdentityKeyRow{row.keyId, row.publicKey, row.keyVersion.value_or(0), row.isActive};
    }
    co_return QueryResult<QList<IdentityKeyRow>>::succeeded(rows);
}

QCoro::Task<QueryResult<bool>> FakeEncryptionBackend::publishIdentityKey(IdentityKeyPublish row, IdentityPublish) {
    const size_t call = calls + 1;
    co_await step();
    if (beforePublish) std::exchange(beforePublish, nullptr)();
    if (failure) co_return QueryResult<bool>::failed(*failure);
    if (publishFailure) co_return QueryResult<bool>::failed(*publishFailure);
    // As the server: only the first key of an account may be published by a client.
    if (!keys.value(row.userId).isEmpty()) {
        throw supabase::PostgrestException(QStringLiteral("account already has a published identity key"),
                                           QStringLiteral("23505"));
    }
    writeCalls << call;
    ++publishes;
    keys[row.userId].append(KeyRow{row.keyId, row.publicKey, 1, true});
    co_return QueryResult<bool>::succeeded(true);
}

QCoro::Task<QueryResult<bool>> FakeEncryptionBackend::claimIdentityKey(QString keyId, QString deviceId) {
    const size_t call = calls + 1;
    co_await step();
    if (failure) co_return QueryResult<bool>::failed(*failure);
    writeCalls << call;
    claims.append({keyId, deviceId});
    co_return QueryResult<bool>::succeeded(true);
}

QCoro::Task<QueryResult<QString>> FakeEncryptionBackend::resetIdentityKey(QString publicKey,
                                                                                          QString deviceId) {
    const size_t call = calls + 1;
    co_await step();
    writeCalls << call;
    resetDevices.append(deviceId);
    if (failure) co_return QueryResult<QString>::failed(*failure);
    if (resetRefusal) co_return QueryResult<QString>::failed(*resetRefusal);
    const QString keyId = QStringLiteral("reset-key-") + QString::number(resetDevices.size());
    qint64 version = 0;
    for (const auto& row : keys.value(caller)) version = std::max(version, row.keyVersion.value_or(0));
    publish(caller, publicKey, version + 1, keyId);
    if (resetLostAnswer) co_return QueryResult<QString>::failed(*resetLostAnswer);
    if (resetAnswerKeyId) {
        co_return QueryResult<QString>::found(
            resetAnswerKeyId->isEmpty() ? std::nullopt : std::optional<QString>(*resetAnswerKeyId));
    }
    co_return QueryResult<QString>::found(keyId);
}

}  // namespace velm::test
