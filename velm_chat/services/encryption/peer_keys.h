#pragma once

#include "velm_chat/crypto/p256.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {
class EncryptionBackend;
}

namespace velm::chat::encryption {

class PeerHasNoKey;

// A peer's published key as last fetched; fresh for 24 whole hours.
struct PublicKeyWithExpiry {
    crypto::p256::PublicPoint publicKey;
    qint64 fetchedAtMicros = 0;
    qint64 keyVersion = 1;
    QString fingerprint;  // of publicKey, worked out once: every send compares it

    bool isExpired() const;
};

// The peers' published P-256 keys, fetched from the backend and cached per user.
class PeerKeys {
public:
    // Runs when a fetch finds a peer's key version changed: the secrets derived from the
    // old key must go.
    using KeyVersionChanged = std::function<QCoro::Task<>(QString userId)>;

    PeerKeys(std::shared_ptr<EncryptionBackend> backend, KeyVersionChanged keyVersionChanged);

    // A sender asks the server again whether the peer still has an active key when this
    // thread last confirmed it longer ago than this: the peer's last device signing out
    // withdraws the key, and nothing else tells a sender so.
    static constexpr qint64 kActiveCheckMs = 30000;

    // The cached key while fresh, else a fetched one.
    QCoro::Task<crypto::p256::PublicPoint> get(QString userId);
    // Before sealing for the peer: whether its key was confirmed active within
    // kActiveCheckMs on this thread (by any instance: each send may build its own).
    static bool confirmedRecently(const QString& userId);
    // Asks the server unless confirmedRecently: no active key throws PeerHasNoKey and drops
    // the cached one; another version than the cached one fetches the new key. A read that
    // fails leaves everything as it is (the send meets the network itself).
    QCoro::Task<> confirmActive(QString userId);
    QCoro::Task<crypto::p256::PublicPoint> forceRefresh(QString userId);
    QCoro::Task<bool> checkAndRefreshIfChanged(QString userId);
    QCoro::Task<QMap<QString, bool>> checkAndRefreshMultiple(QStringList userIds);

    // The fresh cached entry of a user, or null.
    const PublicKeyWithExpiry* fresh(const QString& userId) const;
    std::optional<qint64> cachedVersion(const QString& userId) const;
    // Also forgets this thread's confirmation of the peer's key.
    void forget(const QString& userId);
    void clear();

private:
    QCoro::Task<crypto::p256::PublicPoint> fetchAndCache(QString userId);
    // Forgets the peer's key and its confirmation; the failure to throw.
    PeerHasNoKey withdrawn(const QString& userId);

    std::shared_ptr<EncryptionBackend> backend_;
    KeyVersionChanged keyVersionChanged_;
    std::map<QString, PublicKeyWithExpiry> cache_;
};

}  // namespace velm::chat::encryption
