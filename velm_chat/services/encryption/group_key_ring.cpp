/*
 * Looks for the key of a group epoch in memory, then in the secure store, then at the backend, and
 * stops at the first that has it. loadOrFetch drives this: on the backend path it learns who
 * created the epoch, fetches this user's wrap, derives the possible wrap keys and tries them in
 * turn, after which persist puts the opened key in both local places. The shared state is cache_,
 * keyed by conversation and epoch. Sealing uses the same derive methods as opening, so a change to
 * a derivation has to keep both in agreement.
 */
#include "velm_chat/services/encryption/group_key_ring.h"

#include "core/async.h"
#include "platform/secure_store.h"
#include "velm_chat/crypto/aes_gcm.h"
#include "velm_chat/crypto/derivation_labels.h"
#include "velm_chat/crypto/hkdf.h"
#include "velm_chat/crypto/p256.h"
#include "velm_chat/services/encryption/encryption_failure.h"
#include "velm_chat/services/encryption/key_store_entries.h"
#include "velm_chat/services/encryption/key_text.h"
#include "velm_chat/services/encryption/local_identity.h"
#include "velm_chat/services/encryption/peer_keys.h"
#include "velm_chat/services/encryption/encryption_backend.h"
#include "velm_chat/services/network/transient_network_exception.h"
#include "velm_chat/utils/logger.h"

#include <algorithm>

// Awaited values go to named locals first: the GCC 12 workaround (core/async.h).
namespace velm::chat::encryption {

using crypto::SecureBytes;
using crypto::p256::PublicPoint;

namespace {

// Builds the HKDF info from the label, up to its terminating zero, and the tail in UTF-8. The
// sealing and the opening side must arrive at identical bytes, since a single differing byte gives
// an unrelated wrap key.
QByteArray wrapInfo(const char* prefix, const QString& tail) { return QByteArray(prefix) + tail.toUtf8(); }

}  // namespace

// The three raw pointers are borrowed and not deleted here, so their objects must outlive the ring
// and its running tasks.
GroupKeyRing::GroupKeyRing(std::shared_ptr<EncryptionBackend> backend, platform::SecureStore* store,
                           PeerKeys* peerKeys, LocalIdentity* identity)
    : backend_(std::move(backend)), store_(store), peerKeys_(peerKeys), identity_(identity) {}

// Conversation c1 at epoch 7 becomes c1:7. evictConversation relies on the id standing first with
// the colon right after it.
QString GroupKeyRing::memKey(const QString& conversationId, qint64 epoch) {
    return conversationId + QLatin1Char(':') + QString::number(epoch);
}

void GroupKeyRing::evictConversation(const QString& conversationId) {
    // The colon is part of the prefix: c1: matches c1:7 but not c12:7, so a conversation whose id
    // merely begins alike keeps its keys.
    const QString prefix = conversationId + QLatin1Char(':');
    std::erase_if(cache_, [&](const auto& entry) { return entry.first.startsWith(prefix); });
}

// Empties memory alone; stored keys remain, and loadOrFetch reads them back when next asked.
void GroupKeyRing::clear() { cache_.clear(); }

QCoro::Task<> GroupKeyRing::persist(QString conversationId, qint64 epoch, SecureBytes key) {
    // Memory is filled before the write is awaited, so the key is usable while the store is busy
    // and also after a failed write, which is logged and not passed to the caller.
    cache_.insert_or_assign(memKey(conversationId, epoch), key);
    try {
        co_await store_->write(groupKeyEntry(conversationId, epoch), key.toBase64());
    } catch (...) {
        // The key still serves from memory; another device's wrap can restore it later.
        Logger::warning(QStringLiteral("Group key storage backup failed for ") + conversationId +
                        QStringLiteral(" epoch ") + QString::number(epoch) + QStringLiteral(": ") +
                        core::currentExceptionText());
    }
}

QCoro::Task<QString> GroupKeyRing::fetchEpochCreatedBy(QString conversationId, qint64 epoch) {
    auto answer = co_await backend_->fetchGroupEpochCreatedBy(conversationId, epoch);
    // An offline-like error gets its own exception type, which lets callers tell a lost connection
    // from a real refusal. fetchOwnWrap sorts its errors the same way.
    if (!answer.success && isOfflineLikeError(answer.error)) {
        throw TransientNetworkException(QStringLiteral("fetch_group_epoch_created_by"), answer.error);
    }
    // A successful answer without data fails too: without the creator, collectCandidates could not
    // choose between self-wrap and pairwise keys.
    if (!answer.success || !answer.data) {
        fail(QStringLiteral("No group epoch row for ") + conversationId + QStringLiteral(" epoch ") + QString::number(epoch));
    }
    co_return *answer.data;
}

QCoro::Task<GroupKeyWrapRow> GroupKeyRing::fetchOwnWrap(QString conversationId, qint64 epoch, QString userId) {
    auto answer = co_await backend_->fetchOwnGroupKeyWrap(conversationId, epoch, userId);
    if (!answer.success && isOfflineLikeError(answer.error)) {
        throw TransientNetworkException(QStringLiteral("fetch_own_group_key_wrap"), answer.error);
    }
    if (!answer.success) {
        fail(QStringLiteral("Could not read your group key wrap in ") + conversationId + QStringLiteral(" epoch ") +
             QString::number(epoch) + QStringLiteral(": ") + answer.error);
    }
    // The query worked but this user has no wrap. That counts as an unwrap failure, like a wrap
    // that no candidate opens, and not as a backend error.
    if (!answer.data) {
        failUnwrap(QStringLiteral("No group key wrap for you in ") + conversationId + QStringLiteral(" epoch ") +
                   QString::number(epoch));
    }
    co_return *answer.data;
}

// The failure text is used when no shared value results, so that the current and the legacy
// derivation each report their own step.
QCoro::Task<SecureBytes> GroupKeyRing::ecdhValue(QString ownUserId, PublicPoint peer, QString failure) {
    const SecureBytes privateKey = co_await identity_->privateKey(ownUserId);
    auto x = crypto::p256::sharedX(privateKey, peer);
    if (!x) fail(failure);
    co_return *x;
}

// ECDH gives both sides the same value, so the creator with the member as peer and the member with
// the creator as peer derive one secret. The info holds the conversation but no epoch, so that
// secret stays the same across epochs while both identity keys do.
QCoro::Task<SecureBytes> GroupKeyRing::derivePairwiseWrapSecret(QString ownUserId, QString peerUserId,
                                                                QString conversationId, bool forceRefreshPeerKey) {
    std::optional<PublicPoint> peer;
    if (forceRefreshPeerKey) {
        peer = co_await peerKeys_->forceRefresh(peerUserId);
    } else {
        peer = co_await peerKeys_->get(peerUserId);
    }
    const SecureBytes shared = co_await ecdhValue(ownUserId, *peer, QStringLiteral("Group wrap ECDH failed"));
    co_return crypto::hkdfSha256Bytes(shared.view(), crypto::labels::kGroupWrapSalt,
                                      wrapInfo(crypto::labels::kGroupPairwiseWrapPrefix, conversationId));
}

// Needs no peer: the creator's own scalar is the HKDF input. The epoch is part of the info, so
// conversation c1 at epoch 3 has the tail c1|3 and each epoch gets a different self-wrap key.
QCoro::Task<SecureBytes> GroupKeyRing::deriveSelfWrapSecret(QString ownUserId, QString conversationId, qint64 epoch) {
    auto scalar = co_await identity_->readStoredScalar(ownUserId);
    if (!scalar) fail(QStringLiteral("Private key not found for self-wrap"));
    co_return crypto::hkdfSha256Bytes(
        scalar->view(), crypto::labels::kGroupWrapSalt,
        wrapInfo(crypto::labels::kGroupSelfWrapPrefix, conversationId + QLatin1Char('|') + QString::number(epoch)));
}

// The raw ECDH value serves as the wrap key here, without the HKDF step of
// derivePairwiseWrapSecret.
QCoro::Task<SecureBytes> GroupKeyRing::deriveLegacyPairwiseWrapSecret(QString ownUserId, QString peerUserId) {
    const PublicPoint peer = co_await peerKeys_->get(peerUserId);
    co_return co_await ecdhValue(ownUserId, peer, QStringLiteral("Legacy group wrap ECDH failed"));
}

QCoro::Task<std::vector<SecureBytes>> GroupKeyRing::collectCandidates(QString conversationId, qint64 epoch,
                                                                      QString creatorId, QString ownUserId) {
    std::vector<SecureBytes> candidates;
    // Order matters: the current derivation goes first, because loadOrFetch reports a success at a
    // later index as legacy. A creator also gets the bare scalar and a self-wrap key whose info
    // lacks the epoch; another member gets the raw ECDH value.
    if (ownUserId == creatorId) {
        SecureBytes current = co_await deriveSelfWrapSecret(ownUserId, conversationId, epoch);
        candidates.push_back(std::move(current));
        auto scalar = co_await identity_->readStoredScalar(ownUserId);
        if (scalar) {
            candidates.push_back(*scalar);
            candidates.push_back(crypto::hkdfSha256Bytes(scalar->view(), crypto::labels::kGroupWrapSalt,
                                                         wrapInfo(crypto::labels::kGroupSelfWrapPrefix, conversationId)));
        }
    } else {
        SecureBytes current = co_await derivePairwiseWrapSecret(ownUserId, creatorId, conversationId);
        SecureBytes legacy = co_await deriveLegacyPairwiseWrapSecret(ownUserId, creatorId);
        candidates.push_back(std::move(current));
        candidates.push_back(std::move(legacy));
    }
    // Equal candidates are tried once. The first of them stays, so index 0 is still the current
    // derivation.
    std::vector<SecureBytes> unique;
    for (auto& candidate : candidates) {
        if (std::find(unique.begin(), unique.end(), candidate) == unique.end()) unique.push_back(std::move(candidate));
    }
    co_return unique;
}

QCoro::Task<std::vector<SecureBytes>> GroupKeyRing::unwrapCandidates(QString conversationId, qint64 epoch,
                                                                     QString creatorId, QString ownUserId) {
    std::optional<QString> offlineText;
    try {
        co_return co_await collectCandidates(conversationId, epoch, creatorId, ownUserId);
    } catch (const TransientNetworkException&) {
        throw;
    } catch (...) {
        // Deriving may need a peer key, so a lost connection can surface here as some other
        // exception type. Its text decides: offline-like errors become transient, the rest pass
        // unchanged.
        const QString text = core::currentExceptionText();
        if (!isOfflineLikeError(text)) throw;
        offlineText = text;
    }
    throw TransientNetworkException(QStringLiteral("derive_group_wrap_key_candidates"), offlineText);
}

// A view, so that the group key is read where it lies and never copied.
EncryptedData GroupKeyRing::wrap(const SecureBytes& wrapKey, const SecureBytes& groupKey) {
    const auto sealed = crypto::aes_gcm::seal(wrapKey, groupKey.view());
    return EncryptedData{QString::fromLatin1(sealed.ciphertextAndTag.toBase64()), QString::fromLatin1(sealed.iv.toBase64()),
                         std::nullopt};
}

SecureBytes GroupKeyRing::unwrap(const SecureBytes& wrapKey, const EncryptedData& wrap) {
    return crypto::aes_gcm::open(wrapKey, decodeBase64(wrap.iv, "iv"), decodeBase64(wrap.encryptedContent, "ciphertext"));
}

// The pointer leads into the map, so it must not be used after an eviction or clear, and a later
// insert for the same epoch changes the value behind it.
const SecureBytes* GroupKeyRing::cached(const QString& conversationId, qint64 epoch) const {
    const auto it = cache_.find(memKey(conversationId, epoch));
    return it == cache_.end() ? nullptr : &it->second;
}

QCoro::Task<SecureBytes> GroupKeyRing::loadOrFetch(QString conversationId, QString ownUserId, qint64 epoch) {
    const QString key = memKey(conversationId, epoch);
    if (auto it = cache_.find(key); it != cache_.end()) co_return SecureBytes(it->second);
    auto stored = co_await store_->read(groupKeyEntry(conversationId, epoch));
    if (stored) {
        SecureBytes groupKey = decodeSecret(*stored, QStringLiteral("the stored group key"));
        cache_.insert_or_assign(key, groupKey);
        co_return groupKey;
    }

    // The creator and the wrap are read before any derivation, so a missing row ends the call
    // without touching the private key.
    const QString creatorId = co_await fetchEpochCreatedBy(conversationId, epoch);
    const GroupKeyWrapRow row = co_await fetchOwnWrap(conversationId, epoch, ownUserId);
    const auto candidates = co_await unwrapCandidates(conversationId, epoch, creatorId, ownUserId);

    const EncryptedData sealed{row.ciphertext, row.iv, std::nullopt};
    std::optional<QString> lastError;
    for (size_t i = 0; i < candidates.size(); ++i) {
        // An exception from unwrap means this candidate did not fit, and the loop goes on. Only
        // the last error is kept, so a member whose two candidates both fail sees the text of the
        // second.
        try {
            SecureBytes groupKey = unwrap(candidates[i], sealed);
            if (i > 0) {
                Logger::warning(QStringLiteral("Group key unwrap used legacy compatibility path for ") + conversationId +
                                QStringLiteral(" epoch ") + QString::number(epoch));
            }
            co_await persist(conversationId, epoch, groupKey);
            co_return groupKey;
        } catch (...) {
            lastError = core::currentExceptionText();
        }
    }
    // This call has to throw, since the coroutine has no key to return past this point.
    failUnwrap(QStringLiteral("Failed to unwrap group key for ") + conversationId + QStringLiteral(" epoch ") +
               QString::number(epoch) + QStringLiteral(": ") + lastError.value_or(QStringLiteral("unknown")));
}

QCoro::Task<> GroupKeyRing::onRemoteEpochInserted(QString conversationId, QString ownUserId, qint64 epoch) {
    evictConversation(conversationId);
    try {
        // The wrap may not be readable yet when the epoch is announced. Failure is therefore only
        // logged, and a later loadOrFetch tries again.
        co_await loadOrFetch(conversationId, ownUserId, epoch);
    } catch (...) {
        Logger::info(QStringLiteral("onRemoteGroupEpochInserted: could not load epoch ") + QString::number(epoch) +
                     QStringLiteral(" yet: ") + core::currentExceptionText());
    }
}

}  // namespace velm::chat::encryption
