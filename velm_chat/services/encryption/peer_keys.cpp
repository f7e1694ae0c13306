/*
 * Answers which public key to seal with for a peer, from a per-instance cache that holds each key
 * for a day, and otherwise from the backend's active key row. Network fetches of the key itself go
 * through fetchAndCache, which stores the entry, notes the confirmation, tells the peer key
 * notices and, on a changed version, awaits the callback that drops derived secrets. Confirmations
 * that a key is still active live per thread instead, so several short-lived instances share them.
 * A sender calls confirmActive before sealing, then get.
 */
#include "velm_chat/services/encryption/peer_keys.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/thread_context.h"
#include "velm_chat/services/encryption/encryption_failure.h"
#include "velm_chat/services/encryption/key_store_entries.h"
#include "velm_chat/services/encryption/peer_key_notices.h"
#include "velm_chat/services/encryption/encryption_backend.h"
#include "velm_chat/utils/logger.h"

#include <QHash>

// Awaited values go to named locals first: the GCC 12 workaround (core/async.h).
namespace velm::chat::encryption {

using crypto::p256::PublicPoint;

namespace {
constexpr qint64 kMicrosPerHour = 3600LL * 1000 * 1000;

// When this thread last found each peer's key active (monotonic ms), shared by the
// instances a thread builds.
struct ActiveKeyConfirmations {
    QHash<QString, qint64> atMs;
};
QHash<QString, qint64>& confirmations() { return core::ThreadContext::local<ActiveKeyConfirmations>().atMs; }
void confirm(const QString& userId) { confirmations().insert(userId, core::clock().monotonicMs()); }

// Making the exception also marks the user as keyless, which is what lets a later sawKey tell the
// listeners. The set absorbs repeats: confirmActive may come through here twice for one missing
// key.
PeerHasNoKey noKeyOf(const QString& userId) {
    peer_key_notices::sawNoKey(userId);
    return PeerHasNoKey((QStringLiteral("No public key found for user ") + userId).toStdString());
}
}  // namespace

bool PublicKeyWithExpiry::isExpired() const {
    // The division drops the fraction of an hour: at 23 h 59 min it gives 23 and the key is fresh,
    // at 24 h it gives 24 and the key has expired.
    return (core::clock().nowMicros() - fetchedAtMicros) / kMicrosPerHour >= 24;
}

PeerKeys::PeerKeys(std::shared_ptr<EncryptionBackend> backend, KeyVersionChanged keyVersionChanged)
    : backend_(std::move(backend)), keyVersionChanged_(std::move(keyVersionChanged)) {}

// The pointer leads into the map, so it must not be kept across forget, clear or an await that may
// refresh the entry.
const PublicKeyWithExpiry* PeerKeys::fresh(const QString& userId) const {
    auto it = cache_.find(userId);
    if (it == cache_.end() || it->second.isExpired()) return nullptr;
    return &it->second;
}

// Answers for an expired entry too: the version still serves to compare with the server's.
std::optional<qint64> PeerKeys::cachedVersion(const QString& userId) const {
    if (auto it = cache_.find(userId); it != cache_.end()) return it->second.keyVersion;
    return std::nullopt;
}

void PeerKeys::forget(const QString& userId) {
    cache_.erase(userId);
    // The confirmation is shared by the thread, so other instances will ask the server again as
    // well, though their own cached keys stay.
    confirmations().remove(userId);
}

void PeerKeys::clear() {
    cache_.clear();
    confirmations().clear();
}

bool PeerKeys::confirmedRecently(const QString& userId) {
    const QHash<QString, qint64>& at = confirmations();
    const auto it = at.constFind(userId);
    if (it == at.cend()) return false;
    const qint64 age = core::clock().monotonicMs() - *it;
    // An age of 29999 ms still counts as confirmed, 30000 ms does not; a negative age counts as
    // unconfirmed.
    return age >= 0 && age < kActiveCheckMs;
}

PeerHasNoKey PeerKeys::withdrawn(const QString& userId) {
    Logger::info(QStringLiteral("The key of ") + userId +
                 QStringLiteral(" is no longer active: nothing is sealed for it until its next key"));
    forget(userId);
    return noKeyOf(userId);
}

QCoro::Task<> PeerKeys::confirmActive(QString userId) {
    if (confirmedRecently(userId)) co_return;
    // A cached key is compared by its version; without one, the fetch of the active key is
    // the check.
    if (const std::optional<qint64> cached = cachedVersion(userId)) {
        // This read selects only the version column, so a changed key still needs the full fetch
        // below.
        auto answer = co_await backend_->fetchActiveKeyRow(userId, ActiveKeyRead::versionCheck);
        if (!answer.success) co_return;
        if (!answer.data) throw withdrawn(userId);
        // A row without a version counts as version 1, the same default fetchAndCache stores, so
        // both sides compare alike.
        if (answer.data->keyVersion.value_or(1) == *cached) {
            confirm(userId);
            co_return;
        }
    }
    // Only a missing key is passed on to the sender. Other fetch failures end here, and since the
    // cache is written only after the new key has parsed, a failed read leaves the old entry.
    bool none = false;
    try {
        co_await fetchAndCache(userId);
    } catch (const PeerHasNoKey&) {
        none = true;
    } catch (...) {
    }
    if (none) throw withdrawn(userId);
}

QCoro::Task<PublicPoint> PeerKeys::fetchAndCache(QString userId) {
    try {
        auto answer = co_await backend_->fetchActiveKeyRow(userId, ActiveKeyRead::recipientPublicKey);
        if (!answer.success) fail(QStringLiteral("Failed to fetch public key: ") + answer.error);
        if (!answer.data) throw noKeyOf(userId);
        const qint64 version = answer.data->keyVersion.value_or(1);
        const QString published = answer.data->publicKey.value_or(QString());
        if (published == noKeyPlaceholder()) {
            peer_key_notices::sawNoKey(userId);
            fail(QStringLiteral("Recipient has placeholder keys - real device required"));
        }
        const PublicPoint key = PublicPoint::fromBase64(published);

        // Read before insert_or_assign overwrites the entry, or the old version would be lost.
        // With version 2 cached and 3 fetched this holds 2; with no entry or the same version it
        // stays empty and the callback is not run.
        std::optional<qint64> oldVersion;
        if (auto it = cache_.find(userId); it != cache_.end() && it->second.keyVersion != version) {
            oldVersion = it->second.keyVersion;
        }
        cache_.insert_or_assign(userId, PublicKeyWithExpiry{key, core::clock().nowMicros(), version, key.fingerprint()});
        confirm(userId);
        // Listeners run inside this call, so the key and its confirmation must already be in place
        // for one that seals at once.
        peer_key_notices::sawKey(userId);
        if (oldVersion) {
            Logger::info(QStringLiteral("Key version changed for ") + userId + QStringLiteral(": ") +
                         QString::number(*oldVersion) + QStringLiteral(" → ") + QString::number(version) +
                         QStringLiteral(", clearing shared secrets"));
            co_await keyVersionChanged_(userId);
        }
        co_return key;
    } catch (...) {
        Logger::error(QStringLiteral("Failed to fetch public key for ") + userId, core::currentExceptionText());
        throw;
    }
}

QCoro::Task<PublicPoint> PeerKeys::get(QString userId) {
    // An expired entry is no fallback: when the fetch fails, the caller gets the exception and not
    // the old key.
    if (auto it = cache_.find(userId); it != cache_.end() && !it->second.isExpired()) {
        co_return PublicPoint(it->second.publicKey);  // a copy, the cache keeps its entry
    }
    try {
        co_return co_await fetchAndCache(userId);
    } catch (...) {
        Logger::error(QStringLiteral("Failed to get public key for ") + userId, core::currentExceptionText());
        throw;
    }
}

QCoro::Task<PublicPoint> PeerKeys::forceRefresh(QString userId) { co_return co_await fetchAndCache(userId); }

QCoro::Task<bool> PeerKeys::checkAndRefreshIfChanged(QString userId) {
    try {
        const std::optional<qint64> cached = cachedVersion(userId);
        auto answer = co_await backend_->fetchActiveKeyRow(userId, ActiveKeyRead::versionCheck);
        if (!answer.success || !answer.data) co_return false;
        const qint64 server = answer.data->keyVersion.value_or(1);
        // With nothing cached to compare, a successful fetch counts as a change and answers true.
        // A failed read or a missing row has already answered false.
        if (!cached) {
            co_await fetchAndCache(userId);
            co_return true;
        }
        if (*cached >= server) co_return false;
        cache_.erase(userId);
        co_await fetchAndCache(userId);
        co_return true;
    } catch (...) {
    }
    co_return false;
}

QCoro::Task<QMap<QString, bool>> PeerKeys::checkAndRefreshMultiple(QStringList userIds) {
    QMap<QString, bool> out;
    for (const auto& id : userIds) {
        // One user after the other; a failure for one gives false for that user and the loop goes
        // on.
        const bool changed = co_await checkAndRefreshIfChanged(id);
        out.insert(id, changed);
    }
    co_return out;
}

}  // namespace velm::chat::encryption
