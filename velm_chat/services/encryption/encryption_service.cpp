/*
 * Seals and opens direct and group texts with AES-GCM, and passes key work on to units for the
 * local identity, peer keys, pairwise secrets and group epochs. A direct text gets its key from
 * the pairwise secrets, which in turn build on the peer keys and the local identity; a group text
 * uses a key that the caller hands in or that the key ring has cached. Paths that may wait are
 * coroutines, while the two cached-secret paths answer at once or give none. All texts share one
 * set of keyed ciphers, which has to be cleared together with the key caches when the account
 * changes.
 */
#include "velm_chat/services/encryption/encryption_service.h"

#include "core/async.h"
#include "core/thread_context.h"
#include "platform/secure_store.h"
#include "velm_chat/services/encryption/group_key_ring.h"
#include "velm_chat/services/encryption/key_text.h"
#include "velm_chat/services/encryption/local_identity.h"
#include "velm_chat/services/encryption/pairwise_secrets.h"
#include "velm_chat/services/encryption/peer_keys.h"
#include "velm_chat/services/encryption/encryption_backend.h"
#include "velm_chat/utils/logger.h"
#include "velm_chat/utils/state_error.h"

#include <QScopeGuard>
#include <QUuid>
#include <QVarLengthArray>

#include <openssl/crypto.h>

#include <algorithm>
#include <exception>

// Awaited values go to named locals first: the GCC 12 workaround (core/async.h).
namespace velm::chat {

using crypto::SecureBytes;

namespace {

// Base64 written straight into the text (one allocation instead of two).
QString base64Text(const QByteArray& bytes) {
    // Each started group of three bytes takes four characters: 5 bytes give (5 + 2) / 3 * 4 = 8,
    // and no bytes give 0. The buffer starts uninitialised, so the loop and the tail together must
    // fill exactly this many characters.
    QString out((bytes.size() + 2) / 3 * 4, Qt::Uninitialized);
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.constData());
    QChar* dst = out.data();
    qsizetype i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = unsigned(in[i]) << 16 | unsigned(in[i + 1]) << 8 | in[i + 2];
        *dst++ = QLatin1Char(kAlphabet[v >> 18]);
        *dst++ = QLatin1Char(kAlphabet[(v >> 12) & 63]);
        *dst++ = QLatin1Char(kAlphabet[(v >> 6) & 63]);
        *dst++ = QLatin1Char(kAlphabet[v & 63]);
    }
    // One or two bytes are left over; the missing low bits count as zero and '=' fills the group
    // up to four. The two bytes 4D 61 give v = 4D6100, whose first three sextets 19, 22 and 4 read
    // "TWE", followed by one '='.
    if (i < bytes.size()) {
        const bool two = i + 1 < bytes.size();
        const unsigned v = unsigned(in[i]) << 16 | (two ? unsigned(in[i + 1]) << 8 : 0u);
        *dst++ = QLatin1Char(kAlphabet[v >> 18]);
        *dst++ = QLatin1Char(kAlphabet[(v >> 12) & 63]);
        *dst++ = two ? QLatin1Char(kAlphabet[(v >> 6) & 63]) : QLatin1Char('=');
        *dst++ = QLatin1Char('=');
    }
    return out;
}

// Ciphertext with its tag and the nonce are encoded separately; openText needs both, with the same
// key, to open the text again.
EncryptedData seal(crypto::aes_gcm::KeyedCiphers& ciphers, const SecureBytes& key, const QByteArray& plaintext) {
    const auto sealed = ciphers.seal(key, plaintext);
    return EncryptedData{base64Text(sealed.ciphertextAndTag), base64Text(sealed.iv), std::nullopt};
}

// A received text opened to its (leniently decoded) UTF-8: the nonce, the ciphertext and
// the plain bytes of an ordinary text stay on the stack, and the plain bytes are wiped.
QString openText(crypto::aes_gcm::KeyedCiphers& ciphers, const SecureBytes& key, const EncryptedData& data) {
    // The ciphertext is decoded first: of two broken texts, its failure is the one told.
    encryption::DecodedBytes body;
    encryption::decodeBase64Into(data.encryptedContent, "ciphertext", body);
    encryption::DecodedBytes iv;
    encryption::decodeBase64Into(data.iv, "iv", iv);
    const QByteArrayView sealed(body.constData(), body.size());
    // GCM adds no padding, so the plain text is the sealed length less the tag. The clamp to 0
    // keeps a body shorter than a tag from asking for a negative size. Up to 512 bytes stay on the
    // stack, and longer texts go to the heap.
    QVarLengthArray<unsigned char, 512> plain(std::max<qsizetype>(sealed.size() - crypto::aes_gcm::kTagBytes, 0));
    // Set before the opening, so the buffer is wiped on the return as well as when openInto
    // throws. The returned QString is built before the guard runs and is a copy of its own.
    const auto wipePlain = qScopeGuard([&plain] {
        if (!plain.isEmpty()) OPENSSL_cleanse(plain.data(), size_t(plain.size()));
    });
    ciphers.openInto(key, QByteArrayView(iv.constData(), iv.size()), sealed, plain.data());
    // An empty text reads as the null text, as it always has.
    if (plain.isEmpty()) return QString();
    // The length is passed along because the buffer has no terminating zero and the text may
    // itself contain one.
    return QString::fromUtf8(reinterpret_cast<const char*>(plain.constData()), plain.size());
}

// A failure is none: the caller's full path meets it again and handles it there.
std::optional<QString> openAtOnce(crypto::aes_gcm::KeyedCiphers& ciphers, const SecureBytes* key,
                                  const EncryptedData& data) {
    // A null key means that the cache holds nothing usable, which is told apart from a failed
    // opening nowhere: both come out as none.
    if (!key) return std::nullopt;
    try {
        return openText(ciphers, *key, data);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

// Units are built in the order of their dependence, because the later ones take raw pointers to
// the earlier ones. The callback given to the peer keys reads pairwise_ only when it is called, so
// it may be made before that unit exists. The header declares the members in the same order, so
// destruction runs in reverse and the dependants go first.
EncryptionService::EncryptionService(std::shared_ptr<EncryptionBackend> backend, platform::SecureStore* store)
    : backend_(std::move(backend)), store_(store ? store : &platform::SecureStore::instance()) {
    identity_ = std::make_unique<encryption::LocalIdentity>(backend_, store_);
    // The façade outlives its units' tasks, so the units may point at each other.
    peerKeys_ = std::make_unique<encryption::PeerKeys>(
        backend_, [this](QString userId) { return pairwise_->clearForUser(std::move(userId)); });
    pairwise_ = std::make_unique<encryption::PairwiseSecrets>(store_, peerKeys_.get(), identity_.get());
    groupKeys_ = std::make_unique<encryption::GroupKeyRing>(backend_, store_, peerKeys_.get(), identity_.get());
    groupEpochs_ = std::make_unique<encryption::GroupEpochs>(backend_, groupKeys_.get(), identity_.get());
}

EncryptionService::~EncryptionService() = default;

void EncryptionService::initialize() {
    Logger::info(QStringLiteral("Initializing encryption service..."));
    Logger::info(QStringLiteral("Encryption service initialized"));
}

namespace {
// Gives the check a type of its own, since the thread context's slot is selected by type.
struct GroupCatchupCheck {
    std::function<bool()> check;
};
}  // namespace

// Hands out the slot itself, so assigning to the result installs the check for this thread context
// only.
std::function<bool()>& EncryptionService::groupCatchupEnabledCheck() {
    return core::ThreadContext::local<GroupCatchupCheck>().check;
}

bool EncryptionService::groupCatchupEnabled() {
    const auto& check = groupCatchupEnabledCheck();
    return check && check();
}

// Nothing here waits, so no other coroutine of this thread can run between the clears and see one
// account's peer keys beside another's secrets.
void EncryptionService::switchToUser() {
    ciphers_.clear();
    peerKeys_->clear();
    pairwise_->clear();
    groupKeys_->clear();
}

// ---- identity scalar and device key id ----

QCoro::Task<std::optional<QString>> EncryptionService::readDeviceKeyId(QString userId) {
    // A missing entry, an empty one and a failed read all come out as none; only the failed read
    // leaves a log line.
    try {
        auto value = co_await store_->read(deviceKeyIdEntry(userId));
        if (!value || value->isEmpty()) co_return std::nullopt;
        co_return value;
    } catch (...) {
        Logger::warning(QStringLiteral("Could not read device key id for ") + userId + QStringLiteral(": ") +
                        core::currentExceptionText());
    }
    co_return std::nullopt;
}

// Gives back the stored id when there is one, so repeated calls keep the same id once it has been
// written.
QCoro::Task<std::optional<QString>> EncryptionService::ensureDeviceKeyId(QString userId) {
    auto existing = co_await readDeviceKeyId(userId);
    if (existing) co_return existing;
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    try {
        // The id is returned only after the write succeeded. On a failed write the caller gets
        // none instead of an id that the next start would not know.
        co_await store_->write(deviceKeyIdEntry(userId), id);
    } catch (...) {
        Logger::warning(QStringLiteral("Could not mint device key id for ") + userId + QStringLiteral(": ") +
                        core::currentExceptionText());
        co_return std::nullopt;
    }
    Logger::info(QStringLiteral("Minted device key id for ") + userId + QStringLiteral(": ") + id);
    co_return id;
}

// A stored value is not enough: an empty entry and the placeholder both mean that there is no key.
// A failed read is not caught here and reaches the caller, unlike in readDeviceKeyId.
QCoro::Task<bool> EncryptionService::hasUserKeys(QString userId) {
    auto value = co_await store_->read(privateKeyEntry(userId));
    co_return value && !value->isEmpty() && *value != kNoKeyPlaceholder;
}

QCoro::Task<std::optional<QString>> EncryptionService::accountPublicKeyBase64(QString userId) {
    co_return co_await identity_->publicKeyBase64(userId);
}

QCoro::Task<> EncryptionService::dropSecretsDerivedFromLocalIdentity(QString userId) {
    peerKeys_->clear();
    ciphers_.clear();
    co_await pairwise_->dropAll(userId);
}

// ---- peer public keys ----

QCoro::Task<bool> EncryptionService::checkAndRefreshPublicKeyIfChanged(QString userId) {
    co_return co_await peerKeys_->checkAndRefreshIfChanged(userId);
}

QCoro::Task<QMap<QString, bool>> EncryptionService::checkAndRefreshMultiplePublicKeys(QStringList userIds) {
    co_return co_await peerKeys_->checkAndRefreshMultiple(userIds);
}

QCoro::Task<> EncryptionService::invalidateKeysForRecipient(QString peerUserId, QString conversationId) {
    // The peer key goes before the first wait, so a task that runs while the stored secret is
    // being dropped does not find the forgotten key in this cache.
    peerKeys_->forget(peerUserId);
    co_await pairwise_->invalidate(conversationId);
    Logger::info(QStringLiteral("Invalidated cached keys for recipient ") + peerUserId +
                 QStringLiteral(" in conversation ") + conversationId);
}

// ---- direct texts ----

QCoro::Task<EncryptedData> EncryptionService::encryptMessage(QString plaintext, QString myUserId, QString peerUserId,
                                                             QString conversationId) {
    // The peer check comes first and the secret is looked up after it, because confirming waits
    // and the caches may change meanwhile. A text to oneself skips the check, as does one to a
    // peer confirmed recently. Failures are logged and passed on, so no unsealed text is ever
    // returned in place of a sealed one.
    try {
        // A key withdrawn since (the peer signed out of its last device) gets nothing.
        if (peerUserId != myUserId && !encryption::PeerKeys::confirmedRecently(peerUserId)) {
            co_await peerKeys_->confirmActive(peerUserId);
        }
        // A secret the derivation would answer without waiting seals at once: no derivation
        // task is made for every send.
        if (const SecureBytes* atHand = pairwise_->cached(peerUserId, conversationId)) {
            // The pointer leads into the cache, so it is used up here without a wait in between;
            // holding it across a co_await could leave it dangling.
            co_return seal(ciphers_, *atHand, plaintext.toUtf8());
        }
        // The derived secret is held by value in this coroutine, independent of what happens to
        // the cache during later waits.
        const SecureBytes key = co_await pairwise_->derive(myUserId, peerUserId, conversationId);
        co_return seal(ciphers_, key, plaintext.toUtf8());
    } catch (...) {
        Logger::error(QStringLiteral("Failed to encrypt message"), core::currentExceptionText());
        throw;
    }
}

// One attempt without any recovery; decryptMessage runs it a second time after the refresh, which
// is why the sealed text is passed by value and kept.
QCoro::Task<QString> EncryptionService::decryptOnce(EncryptedData data, QString myUserId, QString peerUserId,
                                                    QString conversationId) {
    const SecureBytes key = co_await pairwise_->derive(myUserId, peerUserId, conversationId);
    co_return openText(ciphers_, key, data);
}

QCoro::Task<QString> EncryptionService::decryptMessage(EncryptedData data, QString myUserId, QString peerUserId,
                                                       QString conversationId) {
    // A handler may not contain co_await, so the failure is kept here and the recovery runs after
    // the try block. It is thrown again only when the limiter refuses a refresh; after a refresh
    // the second failure is the one told.
    std::exception_ptr first;
    try {
        co_return co_await decryptOnce(data, myUserId, peerUserId, conversationId);
    } catch (const StateError&) {
        // Leaves before the limiter is asked, so a state error neither uses up one of the peer's
        // refreshes nor drops any secret.
        throw;
    } catch (...) {
        first = std::current_exception();
    }
    // A peer's garbage texts must not make every message drop the secret and fetch the key.
    if (!refreshes_.mayRefresh(peerUserId)) std::rethrow_exception(first);
    Logger::warning(QStringLiteral("Initial decryption failed, attempting key refresh..."));
    try {
        // The old secret must go before the second attempt, or the derivation could answer with
        // the very secret that just failed. The refresh then supplies the peer key from which the
        // new one is derived.
        co_await pairwise_->invalidate(conversationId);
        co_await peerKeys_->forceRefresh(peerUserId);
        co_return co_await decryptOnce(data, myUserId, peerUserId, conversationId);
    } catch (...) {
        Logger::error(QStringLiteral("Decryption still failed after key refresh"), core::currentExceptionText());
        throw;
    }
}

std::optional<QString> EncryptionService::decryptMessageWithCachedSecret(const EncryptedData& data,
                                                                         const QString& peerUserId,
                                                                         const QString& conversationId) {
    // Neither counts against the refresh limiter nor changes a cache entry, so trying it before
    // decryptMessage costs no refresh.
    return openAtOnce(ciphers_, pairwise_->cached(peerUserId, conversationId), data);
}

// ---- group keys and epochs ----

QCoro::Task<SecureBytes> EncryptionService::loadOrFetchGroupSymmetricKey(QString conversationId, QString ownUserId,
                                                                         qint64 epoch) {
    co_return co_await groupKeys_->loadOrFetch(conversationId, ownUserId, epoch);
}

QCoro::Task<> EncryptionService::onRemoteGroupEpochInserted(QString conversationId, QString ownUserId, qint64 epoch) {
    co_await groupKeys_->onRemoteEpochInserted(conversationId, ownUserId, epoch);
}

QCoro::Task<std::optional<qint64>> EncryptionService::fetchLatestGroupEpoch(QString conversationId) {
    co_return co_await groupEpochs_->fetchLatest(conversationId);
}

// The key belongs to one epoch, which the caller has to know, as ensureGroupEncryptionForSend
// gives both together. Text and key are taken by value because a coroutine may outlive its
// caller's arguments.
QCoro::Task<EncryptedData> EncryptionService::encryptGroupMessage(QString plaintext, SecureBytes groupKey) {
    co_return seal(ciphers_, groupKey, plaintext.toUtf8());
}

QCoro::Task<QString> EncryptionService::decryptGroupMessage(EncryptedData data, SecureBytes groupKey) {
    co_return openText(ciphers_, groupKey, data);
}

// The epoch is part of the lookup: a text sealed under epoch 3 needs the key of epoch 3, even when
// the group has since moved to epoch 4.
std::optional<QString> EncryptionService::decryptGroupMessageWithCachedKey(const EncryptedData& data,
                                                                           const QString& conversationId,
                                                                           qint64 epoch) {
    return openAtOnce(ciphers_, groupKeys_->cached(conversationId, epoch), data);
}

// The own key is checked first, so an account without one causes no peer lookup. Any failure, a
// network outage included, reads as false; the answer is therefore no proof that the peer has no
// key.
QCoro::Task<bool> EncryptionService::canEncryptForConversation(QString ownUserId, QString peerUserId) {
    try {
        const bool hasKeys = co_await hasUserKeys(ownUserId);
        if (!hasKeys) co_return false;
        co_await peerKeys_->get(peerUserId);
        co_return true;
    } catch (...) {
    }
    co_return false;
}

QCoro::Task<QStringList> EncryptionService::bootstrapGroupEpochOneIfAbsent(QString conversationId, QString creatorUserId,
                                                                           QStringList memberIds) {
    co_return co_await groupEpochs_->bootstrapEpochOneIfAbsent(conversationId, creatorUserId, memberIds);
}

QCoro::Task<GroupEpochRotationOutcome> EncryptionService::rotateGroupEncryptionEpoch(QStringList memberIds,
                                                                                     QString actorUserId,
                                                                                     QString conversationId,
                                                                                     QString reason) {
    co_return co_await groupEpochs_->rotate(memberIds, actorUserId, conversationId, reason);
}

QCoro::Task<GroupSendKey> EncryptionService::ensureGroupEncryptionForSend(QString ownUserId, QString conversationId) {
    co_return co_await groupEpochs_->ensureForSend(ownUserId, conversationId);
}

}  // namespace velm::chat
