/*
 * Supplies the ECDH secret of a direct conversation from the cheapest source that has it: memory,
 * then the secure store, then a new computation from the peer's public key and the local scalar.
 * Beside each computed secret goes a note of the peer and key fingerprint it came from. When the
 * peer's fresh cached key no longer matches that note, derive discards the secret and computes
 * another. cached answers the same question without waiting. Both maps are keyed by conversation
 * id alone, whereas the store entries also carry the account.
 */
#include "velm_chat/services/encryption/pairwise_secrets.h"

#include "core/async.h"
#include "core/date_time.h"
#include "core/ordered_json.h"
#include "platform/secure_store.h"
#include "velm_chat/crypto/p256.h"
#include "velm_chat/services/encryption/encryption_failure.h"
#include "velm_chat/services/encryption/key_store_entries.h"
#include "velm_chat/services/encryption/key_text.h"
#include "velm_chat/services/encryption/local_identity.h"
#include "velm_chat/services/encryption/peer_keys.h"
#include "velm_chat/services/encryption/renamed_entry.h"
#include "velm_chat/utils/logger.h"
#include "velm_chat/utils/state_error.h"

#include <QJsonDocument>
#include <QJsonObject>

// Awaited values go to named locals first: the GCC 12 workaround (core/async.h).
namespace velm::chat::encryption {

using crypto::SecureBytes;
using crypto::p256::PublicPoint;

PairwiseSecrets::PairwiseSecrets(platform::SecureStore* store, PeerKeys* peerKeys, LocalIdentity* identity)
    : store_(store), peerKeys_(peerKeys), identity_(identity) {}

// Empties memory only. The stored entries remain, and the next derive can restore a secret from
// them.
void PairwiseSecrets::clear() {
    secretCache_.clear();
    metaCache_.clear();
}

QCoro::Task<std::optional<QString>> PairwiseSecrets::readMetaToken(QString userId, QString conversationId) {
    // An empty string in metaCache_ records that no note was found, which is different from having
    // no entry at all. It spares later calls another store read.
    if (auto it = metaCache_.find(conversationId); it != metaCache_.end()) {
        co_return it->second.isEmpty() ? std::nullopt : std::optional<QString>(it->second);
    }
    std::optional<QString> token;
    try {
        auto text = co_await readMovingEarlierName(store_, secretMetaEntry(userId, conversationId),
                                                   legacy::secretMetaEntry(conversationId));
        if (text && !text->isEmpty()) {
            // Text that is not a JSON object parses to an empty object, so both fields come out
            // empty and the result is the same as for no note.
            const QJsonObject meta = QJsonDocument::fromJson(text->toUtf8()).object();
            const QString peer = meta.value(QStringLiteral("peer")).toString();
            const QString fp = meta.value(QStringLiteral("fp")).toString();
            if (!peer.isEmpty() && !fp.isEmpty()) token = peer + QLatin1Char('|') + fp;
        }
    } catch (...) {
        Logger::warning(QStringLiteral("Invariant 2: could not read secret meta for ") + conversationId +
                        QStringLiteral(": ") + core::currentExceptionText());
    }
    metaCache_[conversationId] = token.value_or(QString());
    co_return token;
}

QCoro::Task<> PairwiseSecrets::writeMeta(QString userId, QString conversationId, QString peerUserId,
                                         PublicPoint peerKey) {
    const QString fingerprint = peerKey.fingerprint();
    // Memory is updated before the store, so a failed write is only logged and the running process
    // still knows which key the secret came from. Peer "bob" with fingerprint "ab12" is kept as
    // "bob|ab12", the form explains compares.
    metaCache_[conversationId] = peerUserId + QLatin1Char('|') + fingerprint;
    // The version stays null in the note when none is cached for the peer. Only peer and fp are
    // read back by readMetaToken.
    QJsonValue keyVersion = QJsonValue::Null;
    if (const auto version = peerKeys_->cachedVersion(peerUserId)) keyVersion = *version;
    core::OrderedJsonObject meta{
        {QStringLiteral("v"), 1},
        {QStringLiteral("peer"), peerUserId},
        {QStringLiteral("fp"), fingerprint},
        {QStringLiteral("kv"), keyVersion},
        {QStringLiteral("at"), core::DateTime::nowUtc().toIso8601String()},
    };
    try {
        co_await store_->write(secretMetaEntry(userId, conversationId), meta.toJsonString());
    } catch (...) {
        Logger::warning(QStringLiteral("Invariant 2: secret meta write failed for ") + conversationId +
                        QStringLiteral(": ") + core::currentExceptionText());
    }
}

QCoro::Task<> PairwiseSecrets::deleteEntries(QString conversationId) {
    // Of every account keeping keys here, and under the earlier names.
    QStringList keys;
    // If listing fails, keys stays empty and the loop below does nothing, so invalidate still
    // completes with memory cleared.
    try {
        keys = co_await store_->keys();
    } catch (...) {
        Logger::warning(QStringLiteral("Could not list the secrets of ") + conversationId + QStringLiteral(": ") +
                        core::currentExceptionText());
    }
    for (const QString& key : keys) {
        if (pairwiseConversationOf(key) != conversationId) continue;
        // Each removal has its own try block, so one entry that cannot be removed does not keep
        // the rest from being tried.
        try {
            co_await store_->remove(key);
        } catch (...) {
        }
    }
}

QCoro::Task<std::optional<QString>> PairwiseSecrets::readAnyAccountsSecret(QString conversationId) {
    const QStringList keys = co_await store_->keys();
    for (const QString& key : keys) {
        // The text is searched for anywhere in the key because an account prefix may stand before
        // it. This test also leaves out the notes, which belong to the same conversation but hold
        // no secret.
        if (!key.contains(QStringLiteral("shared_secret_")) || pairwiseConversationOf(key) != conversationId) continue;
        std::optional<QString> value = co_await store_->read(key);
        if (value) co_return value;
    }
    co_return std::nullopt;
}

// Memory is erased before the first wait, so code that runs while the store is busy does not find
// the old secret there.
QCoro::Task<> PairwiseSecrets::invalidate(QString conversationId) {
    secretCache_.erase(conversationId);
    metaCache_.erase(conversationId);
    co_await deleteEntries(conversationId);
}

QCoro::Task<> PairwiseSecrets::clearForUser(QString userId) {
    try {
        const QStringList keys = co_await store_->keys();
        for (const auto& key : keys) {
            // Matches by the conversation id containing the user id, so clearing "u2" also drops
            // "u1_u2". Keys that are not pairwise entries give an empty id and are left alone.
            if (pairwiseConversationOf(key).contains(userId)) co_await store_->remove(key);
        }
        std::erase_if(secretCache_, [&](const auto& entry) { return entry.first.contains(userId); });
        std::erase_if(metaCache_, [&](const auto& entry) { return entry.first.contains(userId); });
    } catch (...) {
        Logger::warning(QStringLiteral("Failed to clear shared secrets for user ") + userId + QStringLiteral(": ") +
                        core::currentExceptionText());
    }
}

// For a replaced identity: every secret in memory goes, but in the store only this account's
// entries and those under the earlier names. Entries that clearly belong to another account stay.
QCoro::Task<> PairwiseSecrets::dropAll(QString userId) {
    clear();
    try {
        const QStringList keys = co_await store_->keys();
        const QString own = accountSecretsPrefix(userId);
        for (const auto& key : keys) {
            // Keeps other kinds of entry, even if they start with the account's prefix.
            if (pairwiseConversationOf(key).isEmpty()) continue;
            // The earlier names do not tell whose they were.
            if (key.startsWith(own) || legacy::isSecretEntry(key)) co_await store_->remove(key);
        }
    } catch (...) {
        Logger::warning(QStringLiteral("Could not drop the secrets derived from the previous identity: ") +
                        core::currentExceptionText());
    }
}

// Wraps deriveSteps so that a failure at any step is logged with the conversation, then passes the
// same exception on for the caller to sort by type.
QCoro::Task<SecureBytes> PairwiseSecrets::derive(QString myUserId, QString peerUserId, QString conversationId) {
    try {
        co_return co_await deriveSteps(myUserId, peerUserId, conversationId);
    } catch (...) {
        Logger::error(QStringLiteral("Failed to derive shared secret for conversation ") + conversationId,
                      core::currentExceptionText());
        throw;
    }
}

namespace {

// Whether a meta token "peer|fingerprint" names this key, compared without building it:
// this runs on every send and receipt.
bool explains(const QString& token, const QString& peerUserId, const QString& fingerprint) {
    // The length test comes first: it keeps the index of the bar in range and makes the three
    // parts cover the whole token. For "bob|ab12" the sizes are 3 + 1 + 4 = 8.
    return token.size() == peerUserId.size() + 1 + fingerprint.size() && token.startsWith(peerUserId) &&
           token[peerUserId.size()] == QLatin1Char('|') && token.endsWith(fingerprint);
}

}  // namespace

// Null means the caller has to await derive, not that no secret exists. The pointer leads into
// secretCache_, so it must not be kept across a wait or a call that may drop the entry.
const SecureBytes* PairwiseSecrets::cached(const QString& peerUserId, const QString& conversationId) const {
    // The same checks as deriveSteps, in its order, stopping wherever it would wait.
    if (const PublicKeyWithExpiry* key = peerKeys_->fresh(peerUserId)) {
        const auto meta = metaCache_.find(conversationId);
        // Without a note in memory deriveSteps would have to read the store, so this gives up. An
        // empty note is known to be absent and lets the secret through.
        if (meta == metaCache_.end()) return nullptr;
        if (!meta->second.isEmpty() && !explains(meta->second, peerUserId, key->fingerprint)) return nullptr;
    }
    const auto it = secretCache_.find(conversationId);
    return it == secretCache_.end() ? nullptr : &it->second;
}

QCoro::Task<SecureBytes> PairwiseSecrets::deriveSteps(QString myUserId, QString peerUserId, QString conversationId) {
    // A stored secret is stale only when the peer's fresh cached key no longer explains it.
    if (const PublicKeyWithExpiry* cached = peerKeys_->fresh(peerUserId)) {
        // Copied because the cache entry behind the pointer may change or vanish during the wait
        // for the note.
        const QString fingerprint = cached->fingerprint;
        std::optional<QString> stored;
        if (auto meta = metaCache_.find(conversationId); meta != metaCache_.end()) {
            if (!meta->second.isEmpty()) stored = meta->second;
        } else {
            stored = co_await readMetaToken(myUserId, conversationId);
        }
        // Only a note that contradicts the fresh key discards the secret. With no note there is
        // nothing to compare, and the secret is kept.
        if (stored && !explains(*stored, peerUserId, fingerprint)) {
            Logger::info(QStringLiteral("Invariant 2: shared secret for ") + conversationId +
                         QStringLiteral(" was derived from a key ") + peerUserId +
                         QStringLiteral(" no longer publishes — invalidating and re-deriving"));
            co_await invalidate(conversationId);
        }
    }

    if (auto it = secretCache_.find(conversationId); it != secretCache_.end()) {
        co_return SecureBytes(it->second);  // a copy: co_return of an lvalue moves from it
    }

    // A store that cannot be read or an entry that is not base64 is logged, and control falls
    // through to a new derivation.
    try {
        std::optional<QString> text;
        if (myUserId.isEmpty()) {
            // A caller that cannot name its account takes the conversation's secret whoever keeps it.
            text = co_await readAnyAccountsSecret(conversationId);
        } else {
            text = co_await readMovingEarlierName(store_, sharedSecretEntry(myUserId, conversationId),
                                                  legacy::sharedSecretEntry(conversationId));
        }
        if (text) {
            SecureBytes secret = decodeSecret(*text, QStringLiteral("the stored shared secret"));
            secretCache_.insert_or_assign(conversationId, secret);
            co_return secret;
        }
    } catch (...) {
        Logger::warning(QStringLiteral("Failed to restore shared secret from storage: ") + core::currentExceptionText());
    }

    // Placed after the cache and store lookups, so a secret already held for such a conversation
    // is still returned and only a new computation is refused.
    if (peerUserId == myUserId) {
        throw StateError(QStringLiteral("selfPeerDerive: refusing self-ECDH for conversation ") + conversationId);
    }

    const PublicPoint peerKey = co_await peerKeys_->get(peerUserId);
    const SecureBytes privateKey = co_await identity_->privateKey(myUserId);
    // The secret is the x coordinate of the shared point. An empty result fails here, before
    // anything is cached or stored.
    auto secret = crypto::p256::sharedX(privateKey, peerKey);
    if (!secret) fail(QStringLiteral("Failed to derive shared point in ECDH"));

    // Cached before the writes, so a store failure costs only the saved copy and the secret
    // remains usable in this process.
    secretCache_.insert_or_assign(conversationId, *secret);
    try {
        co_await store_->write(sharedSecretEntry(myUserId, conversationId), secret->toBase64());
    } catch (...) {
        Logger::warning(QStringLiteral("Shared secret storage backup failed: ") + core::currentExceptionText());
    }
    // Passes the very key used in the computation, since the peer's cached key may have been
    // replaced during the waits above.
    co_await writeMeta(myUserId, conversationId, peerUserId, peerKey);
    co_return *secret;
}

}  // namespace velm::chat::encryption
