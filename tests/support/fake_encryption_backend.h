#pragma once

#include "velm_chat/services/encryption/encryption_backend.h"

#include <QMap>
#include <QSet>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

namespace velm::core {
template <typename T>
class Completer;
}

namespace velm::test {

// The backend as the encryption service sees it, in memory: published keys, group epochs,
// wraps and participants, with switches for outages and races.
class FakeEncryptionBackend final : public chat::EncryptionBackend {
public:
    struct KeyRow {
        QString keyId;
        QString publicKey;
        std::optional<qint64> keyVersion;
        bool isActive = true;
    };

    // State.
    QMap<QString, QList<KeyRow>> keys;
    std::map<std::pair<QString, qint64>, QString> epochCreators;
    std::map<std::tuple<QString, qint64, QString>, chat::GroupKeyWrapRow> wraps;
    QMap<QString, QList<chat::ParticipantRow>> participants;

    // Every read and call fails with this text while set.
    std::optional<QString> failure;
    // The own-wrap read alone fails with this text while set.
    std::optional<QString> wrapReadFailure;
    // The identity-row read alone fails while set.
    std::optional<QString> identityReadFailure;
    // The next n latest-epoch reads answer "no epoch" (a read that raced another device).
    int staleLatestEpochReads = 0;
    // Runs before a rotation is stored (another device's work, a repeated call).
    std::function<void(const chat::RotateGroupEpochRequest&)> beforeRotate;
    // Set: the group reads wait until the test completes it.
    std::shared_ptr<core::Completer<void>> holdGroupReads;
    // Holds the call of that number (counted from 1 over every call) until the test completes
    // it: a flow stops at its k-th key backend call.
    std::optional<size_t> holdAt;
    std::vector<std::shared_ptr<core::Completer<void>>> held;
    // Stores the rotation, then answers "23505" as if the first answer had been lost.
    bool answerDuplicateAfterStoring = false;

    // Runs before a publish is stored (another device's concurrent mint).
    std::function<void()> beforePublish;
    // Rotations of these conversations are refused.
    QSet<QString> rotateRefusals;
    // Publishes alone fail with this text while set.
    std::optional<QString> publishFailure;
    // The reset's procedure: refuses with this text while set.
    std::optional<QString> resetRefusal;
    // The reset commits, then its answer is lost with this text.
    std::optional<QString> resetLostAnswer;
    // The reset answers this key id instead of the one it made (an empty one: no key id).
    std::optional<QString> resetAnswerKeyId;
    int publishes = 0;
    QList<std::pair<QString, QString>> claims;  // key id, device id
    QList<QString> resetDevices;

    // Observations.
    QMap<QString, int> keyReads;  // per user, every read of user_public_keys
    int groupReads = 0;
    size_t calls = 0;
    // The number of the call that made each write (rotation, publish, claim, reset).
    QList<size_t> writeCalls;
    QList<chat::RotateGroupEpochRequest> rotations;

    void publish(const QString& userId, const QString& publicKeyBase64, std::optional<qint64> version,
                 const QString& keyId);
    void join(const QString& conversationId, const QString& userId);

    QCoro::Task<chat::QueryResult<chat::PublishedKeyRow>> fetchActiveKeyRow(
        QString userId, chat::ActiveKeyRead read) override;
    QCoro::Task<chat::QueryResult<QString>> fetchGroupEpochCreatedBy(QString conversationId,
                                                                                       qint64 epoch) override;
    QCoro::Task<chat::QueryResult<chat::GroupKeyWrapRow>> fetchOwnGroupKeyWrap(
        QString conversationId, qint64 epoch, QString userId) override;
    QCoro::Task<chat::QueryResult<qint64>> fetchLatestGroupEpoch(QString conversationId) override;
    QCoro::Task<chat::QueryResult<QList<chat::ParticipantRow>>> fetchGroupParticipants(
        QString conversationId) override;
    QCoro::Task<chat::QueryResult<bool>> rotateGroupEpochAtomic(chat::RotateGroupEpochRequest request) override;

    QCoro::Task<chat::QueryResult<QList<chat::IdentityKeyRow>>> fetchIdentityKeyRows(QString userId) override;
    QCoro::Task<chat::QueryResult<bool>> publishIdentityKey(chat::IdentityKeyPublish row,
                                                              chat::IdentityPublish kind) override;
    QCoro::Task<chat::QueryResult<bool>> claimIdentityKey(QString keyId, QString deviceId) override;
    QCoro::Task<chat::QueryResult<QString>> resetIdentityKey(QString publicKey,
                                                                              QString deviceId) override;

    // The user the reset acts for (the backend's caller).
    QString caller;

private:
    // Counts the call and waits while it is the one held.
    QCoro::Task<> step();
    void store(const chat::RotateGroupEpochRequest& request);
};

}  // namespace velm::test
