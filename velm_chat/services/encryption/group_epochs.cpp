/*
 * Creates, rotates and looks up the numbered epochs of a group's shared key. For a new epoch it
 * draws a random key, wraps it for each member in memory, publishes the wraps in one backend call
 * and keeps the key locally only once that call has succeeded. Devices may race for the same epoch
 * number; the loser learns of it through a unique violation and turns to the winner's epoch. The
 * chat session is noted at the start and checked again before publishing and storing, so a change
 * of account during a wait stops the work.
 */
#include "velm_chat/services/encryption/group_epochs.h"

#include "core/async.h"
#include "supabase/errors.h"
#include "velm_chat/crypto/secure_random.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/models/encrypted_data.h"
#include "velm_chat/services/encryption/encryption_failure.h"
#include "velm_chat/services/encryption/group_key_ring.h"
#include "velm_chat/services/encryption/local_identity.h"
#include "velm_chat/services/encryption/encryption_backend.h"
#include "velm_chat/services/network/transient_network_exception.h"
#include "velm_chat/utils/logger.h"

#include <vector>

// Awaited values go to named locals first: the GCC 12 workaround (core/async.h).
namespace velm::chat::encryption {

using crypto::SecureBytes;

namespace {

// 32 bytes make a 256-bit key.
constexpr int kGroupKeyBytes = 32;
// A re-key that keeps losing to other devices' epochs that leave its user out gives up.
constexpr int kRotationAttempts = 3;

// Keeps the first of each id and the order: a, b, a gives a, b. A repeated id would otherwise get
// two wraps in the same request.
QStringList withoutRepeats(const QStringList& ids) {
    QStringList out;
    for (const auto& id : ids) {
        if (!out.contains(id)) out << id;
    }
    return out;
}

}  // namespace

// Each member lands in exactly one of the two lists, so their sizes add up to the member count.
struct GroupEpochs::DerivedWraps {
    QStringList skipped;
    QList<GroupKeyWrapEntry> wraps;
};

GroupEpochs::GroupEpochs(std::shared_ptr<EncryptionBackend> backend, GroupKeyRing* ring, LocalIdentity* identity)
    : backend_(std::move(backend)), ring_(ring), identity_(identity) {}

// An offline-like failure is thrown, so an outage is not taken for a group without an epoch. Any
// other failure comes out as none, just like a successful answer that holds no epoch.
QCoro::Task<std::optional<qint64>> GroupEpochs::fetchLatest(QString conversationId) {
    auto answer = co_await backend_->fetchLatestGroupEpoch(conversationId);
    if (answer.success) co_return answer.data;
    if (isOfflineLikeError(answer.error)) throw TransientNetworkException(QStringLiteral("fetch_latest_group_epoch"), answer.error);
    co_return std::nullopt;
}

QCoro::Task<QStringList> GroupEpochs::fetchActiveParticipantUserIds(QString conversationId) {
    auto answer = co_await backend_->fetchGroupParticipants(conversationId);
    if (!answer.success) {
        if (isOfflineLikeError(answer.error)) throw TransientNetworkException(QStringLiteral("fetch_group_participants"), answer.error);
        // An empty list also stands for a failed fetch that was not an outage; ensureForSend
        // refuses to create an epoch from it.
        co_return QStringList();
    }
    QStringList ids;
    for (const auto& row : *answer.data) {
        // Rows of members who left are still delivered; leaving them out here keeps a new group
        // key from being wrapped for them.
        if (!row.leftAt) ids << row.userId;
    }
    co_return ids;
}

SecureBytes GroupEpochs::randomGroupKey() { return crypto::secureRandomBytes(kGroupKeyBytes); }

// Wraps the group key for one member. A failure is logged and becomes none, so that a single
// member without a usable key does not stop the epoch for the others.
QCoro::Task<std::optional<GroupKeyWrapEntry>> GroupEpochs::deriveOneWrap(QString conversationId, qint64 epoch,
                                                                         SecureBytes groupKey, QString memberId,
                                                                         QString creatorId) {
    try {
        SecureBytes wrapKey;
        // The creator's own wrap uses a secret bound to the epoch, while the one for another
        // member comes from the pair of creator and member.
        if (memberId == creatorId) {
            wrapKey = co_await ring_->deriveSelfWrapSecret(creatorId, conversationId, epoch);
        } else {
            wrapKey = co_await ring_->derivePairwiseWrapSecret(creatorId, memberId, conversationId, true);
        }
        const EncryptedData wrapped = GroupKeyRing::wrap(wrapKey, groupKey);
        co_return GroupKeyWrapEntry{memberId, wrapped.encryptedContent, wrapped.iv};
    } catch (...) {
        Logger::warning(QStringLiteral("Group key wrap derivation skipped for ") + memberId + QStringLiteral(" (conv=") +
                        conversationId + QStringLiteral(" epoch=") + QString::number(epoch) + QStringLiteral("): ") +
                        core::currentExceptionText());
    }
    co_return std::nullopt;
}

// Throws unless the creator's own wrap succeeded; other members may be skipped. The creator must
// therefore be among memberIds: with members b and c and creator a, the wraps for b and c do not
// suffice.
QCoro::Task<GroupEpochs::DerivedWraps> GroupEpochs::deriveWrapsInMemory(QString conversationId, qint64 epoch,
                                                                        SecureBytes groupKey, QStringList memberIds,
                                                                        QString creatorId) {
    // Started together (tasks run eagerly to their first wait), awaited in member order.
    std::vector<QCoro::Task<std::optional<GroupKeyWrapEntry>>> pending;
    pending.reserve(size_t(memberIds.size()));
    for (const auto& member : memberIds) pending.push_back(deriveOneWrap(conversationId, epoch, groupKey, member, creatorId));

    DerivedWraps out;
    bool creatorWrapped = false;
    for (qsizetype i = 0; i < memberIds.size(); ++i) {
        // Each task is awaited before the checks below can throw, so no derivation is left
        // running. Taking them by index keeps every result matched to its member, whichever
        // finishes first.
        auto wrap = co_await std::move(pending[size_t(i)]);
        if (wrap) {
            creatorWrapped = creatorWrapped || memberIds[i] == creatorId;
            out.wraps << *wrap;
        } else {
            out.skipped << memberIds[i];
        }
    }
    if (out.wraps.isEmpty()) {
        fail(QStringLiteral("No group key wraps could be created for epoch ") + QString::number(epoch) +
             QStringLiteral(" (all ") + QString::number(memberIds.size()) + QStringLiteral(" members failed derivation)"));
    }
    // Without this wrap the creator could not get the key back from the backend, for instance
    // after losing the local copy.
    if (!creatorWrapped) {
        fail(QStringLiteral("Group key self-wrap missing for creator ") + creatorId + QStringLiteral(" at epoch ") +
             QString::number(epoch));
    }
    if (!out.skipped.isEmpty()) {
        Logger::info(QStringLiteral("Group epoch ") + QString::number(epoch) + QStringLiteral(": derived ") +
                     QString::number(out.wraps.size()) + QLatin1Char('/') + QString::number(memberIds.size()) +
                     QStringLiteral(" key wraps; skipped (no public key yet): ") + out.skipped.join(QStringLiteral(", ")));
    }
    co_return out;
}

// A failed answer becomes a plain runtime_error, which the callers do not treat as a lost race.
// Only a PostgrestException with a unique violation, passing through here unchanged, counts as
// one.
QCoro::Task<> GroupEpochs::callAtomicRotateRpc(std::optional<QString> actorKeyId, QString conversationId,
                                               QString creatorId, qint64 epoch, QString reason,
                                               QList<GroupKeyWrapEntry> wraps) {
    // A named argument, not a braced temporary inside the co_await expression (see above).
    RotateGroupEpochRequest request{actorKeyId, conversationId, creatorId, epoch, reason, wraps};
    auto answer = co_await backend_->rotateGroupEpochAtomic(std::move(request));
    if (!answer.success) fail(answer.error.isEmpty() ? QStringLiteral("rotate_group_epoch_atomic failed") : answer.error);
}

QCoro::Task<QStringList> GroupEpochs::bootstrapEpochOneIfAbsent(QString conversationId, QString creatorUserId,
                                                                QStringList memberIds) {
    QStringList members = withoutRepeats(memberIds);
    // A caller may leave the creator out, but the derivation insists on a wrap for them: creator a
    // with members b, c gives b, c, a.
    if (!members.contains(creatorUserId)) members << creatorUserId;
    const std::shared_ptr<ChatSession> session = ChatSession::current();

    const auto existing = co_await fetchLatest(conversationId);
    if (existing) {
        // The group already has an epoch, so none is created; loading its key makes the call fail
        // if the creator cannot obtain it.
        co_await ring_->loadOrFetch(conversationId, creatorUserId, *existing);
        co_return QStringList();
    }

    const auto actorKeyId = co_await identity_->actorKeyId(creatorUserId);
    const SecureBytes key = randomGroupKey();
    const DerivedWraps derived = co_await deriveWrapsInMemory(conversationId, 1, key, members, creatorUserId);

    // Several waits lie between noting the session and this point. Checking right before the call
    // keeps the epoch from going out under another account.
    ChatSession::requireStillCurrent(session);
    bool lostRace = false;
    try {
        co_await callAtomicRotateRpc(actorKeyId, conversationId, creatorUserId, 1, QStringLiteral("create"), derived.wraps);
    } catch (const supabase::PostgrestException& e) {
        if (!e.isUniqueViolation()) throw;
        // Only a flag is set, because co_await is not allowed inside a handler.
        lostRace = true;
    }
    if (lostRace) {
        // Another device created epoch 1 first: adopt it.
        const auto latest = co_await fetchLatest(conversationId);
        if (latest) {
            co_await ring_->loadOrFetch(conversationId, creatorUserId, *latest);
        }
        co_return QStringList();
    }
    // The key is stored after the backend has accepted the epoch, so a losing key never sits in
    // the ring as epoch 1. The session is checked once more because the call waited.
    ChatSession::requireStillCurrent(session);
    co_await ring_->persist(conversationId, creatorUserId, 1, key);
    co_return derived.skipped;
}

QCoro::Task<GroupEpochRotationOutcome> GroupEpochs::rotate(QStringList memberIds, QString actorUserId,
                                                           QString conversationId, QString reason) {
    const QStringList members = withoutRepeats(memberIds);
    if (members.isEmpty()) fail(QStringLiteral("Cannot rotate group key with no active members"));
    // The backend client is whoever is signed in when the new epoch goes out: a re-key begun
    // by one account never lands under the next.
    const std::shared_ptr<ChatSession> session = ChatSession::current();

    const auto first = co_await fetchLatest(conversationId);
    if (!first) {
        // The bootstrap notes a session of its own, so an account change during the fetch above
        // would go unnoticed there without this check.
        ChatSession::requireStillCurrent(session);
        const QStringList skipped = co_await bootstrapEpochOneIfAbsent(conversationId, actorUserId, members);
        // The bootstrap may have adopted another device's epoch, so the number is fetched again
        // instead of being taken as 1.
        const auto latest = co_await fetchLatest(conversationId);
        if (!latest) fail(QStringLiteral("Group E2EE bootstrap failed for ") + conversationId);
        co_return GroupEpochRotationOutcome{*latest, skipped};
    }

    ring_->evictConversation(conversationId);
    // A device whose key is known not to be the account's active key must not re-key: no
    // member could unwrap what it wraps. Only an unreadable published key lets it go on
    // without naming its key.
    const auto actorKeyId = co_await identity_->actorKeyId(actorUserId);
    qint64 current = *first;
    // With latest epoch 4 the first attempt publishes 5. If another device took 5 and this user
    // can open it, 5 is the result; if it holds no key for the user, the next attempt publishes 6.
    // The third attempt is the last to publish.
    for (int attempt = 1;; ++attempt) {
        const qint64 next = current + 1;
        // Each attempt draws a new key and wraps it anew, so a key whose epoch lost the race is
        // not used again.
        const SecureBytes key = randomGroupKey();
        const DerivedWraps derived = co_await deriveWrapsInMemory(conversationId, next, key, members, actorUserId);

        ChatSession::requireStillCurrent(session);
        std::exception_ptr conflict;
        try {
            co_await callAtomicRotateRpc(actorKeyId, conversationId, actorUserId, next, reason, derived.wraps);
        } catch (const supabase::PostgrestException& e) {
            if (!e.isUniqueViolation()) throw;
            conflict = std::current_exception();
        }
        if (!conflict) {
            ChatSession::requireStillCurrent(session);
            co_await ring_->persist(conversationId, actorUserId, next, key);
            co_return GroupEpochRotationOutcome{next, derived.skipped};
        }
        const auto latest = co_await fetchLatest(conversationId);
        // A conflict without a newer epoch is no lost race: retrying would ask for the same number
        // again, so the conflict itself is passed on.
        if (!latest || *latest <= current) std::rethrow_exception(conflict);
        std::exception_ptr unwrappable;
        try {
            co_await ring_->loadOrFetch(conversationId, actorUserId, *latest);
        } catch (const TransientNetworkException&) {
            // An outage does not show whether the winner's epoch holds a key for this user, so it
            // ends the rotation instead of starting another.
            throw;
        } catch (...) {
            unwrappable = std::current_exception();
        }
        // The winner's epoch is adopted. The skipped list is empty because none of the wraps
        // derived here were published.
        if (!unwrappable) co_return GroupEpochRotationOutcome{*latest, {}};
        // The winner wrapped its epoch for the members it had read, which left this user out (a
        // member who joined meanwhile): this user's re-key goes on over that epoch.
        if (attempt >= kRotationAttempts) std::rethrow_exception(unwrappable);
        Logger::info(QStringLiteral("Group epoch ") + QString::number(*latest) + QStringLiteral(" of ") + conversationId +
                     QStringLiteral(" holds no key for ") + actorUserId + QStringLiteral(": rotating over it"));
        current = *latest;
    }
}

// Gives the latest epoch together with its key, creating the first epoch when the group has none.
// Members skipped during that creation are not reported here.
QCoro::Task<GroupSendKey> GroupEpochs::ensureForSend(QString ownUserId, QString conversationId) {
    auto latest = co_await fetchLatest(conversationId);
    if (!latest) {
        const QStringList members = co_await fetchActiveParticipantUserIds(conversationId);
        if (members.isEmpty()) fail(QStringLiteral("No active members for group ") + conversationId);
        co_await bootstrapEpochOneIfAbsent(conversationId, ownUserId, members);
        // Fetched again because another device may have won the creation; the send then uses the
        // epoch that the backend holds.
        latest = co_await fetchLatest(conversationId);
        if (!latest) fail(QStringLiteral("Group E2EE bootstrap failed for ") + conversationId);
    }
    // Loaded for exactly the epoch returned beside it, so number and key always match. If this
    // user cannot obtain the key, the exception stops the send.
    SecureBytes key = co_await ring_->loadOrFetch(conversationId, ownUserId, *latest);
    co_return GroupSendKey{*latest, std::move(key)};
}

}  // namespace velm::chat::encryption
