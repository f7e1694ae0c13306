// Identity reset and key wipe of EncryptionService. The candidate scalar is kept under a
// pending entry while the backend decides, so that an answer lost after the backend
// committed can still be recovered from the active key.
#include "velm_chat/services/encryption/encryption_service.h"

#include "core/async.h"
#include "platform/secure_store.h"
#include "platform/app_folders.h"
#include "velm_chat/crypto/p256.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/database/sqlite.h"
#include "velm_chat/crypto/secure_random.h"
#include "velm_chat/services/encryption/device_registrar.h"
#include "velm_chat/services/encryption/encryption_failure.h"
#include "velm_chat/services/encryption/key_store_entries.h"
#include "velm_chat/services/encryption/local_identity.h"
#include "velm_chat/services/encryption/encryption_backend.h"
#include "velm_chat/utils/logger.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

namespace velm::chat {

using crypto::SecureBytes;

// The argument is taken by value, as in the other coroutines here: the frame keeps its own copy,
// whereas a reference could dangle once the coroutine suspends. The store write, the backend call
// and adoption handle their own exceptions, so what arrives here was normally thrown while the
// reset was still being prepared.
QCoro::Task<IdentityResetResult> EncryptionService::resetAccountIdentity(QString userId) {
    QString error;
    try {
        auto result = co_await resetSteps(userId);
        co_return result;
    } catch (...) {
        error = core::currentExceptionText();
    }
    Logger::error(QStringLiteral("IDENTITY RESET failed for ") + userId, error);
    // A thrown text may carry a refusal code too, so it goes through the same mapping as an
    // answered error; text without a known code becomes unknown.
    co_return IdentityResetResult::failed(identityResetFailureFromServerError(error));
}

// The order is what protects the key: settle any earlier candidate, store the new one as pending,
// send only its public point, and replace the active entry once the backend is known to hold it.
// Stopping at any point leaves the old private key entry untouched or the new scalar in at least
// one entry.
QCoro::Task<IdentityResetResult> EncryptionService::resetSteps(QString userId) {
    const auto deviceId = co_await ensureDeviceKeyId(userId);
    if (!deviceId) {
        Logger::error(QStringLiteral("IDENTITY RESET aborted for ") + userId +
                      QStringLiteral(": no device id could be minted"));
        co_return IdentityResetResult::failed(IdentityResetFailure::unknown);
    }
    // Registration comes ahead of the reset request, which names the same device id. Without an
    // installed registrar the step is skipped; a throw from it ends the reset before a new key
    // exists.
    if (auto* registrar = DeviceRegistrar::installed()) {
        co_await registrar->registerThisDevice(*deviceId, userId, QStringLiteral("bootstrap"));
    }

    // A candidate of an earlier reset may be the account's key already; it must be settled
    // before a new candidate takes its entry.
    const bool settled = co_await recoverPendingResetKey(userId);
    // Going on would overwrite the pending entry, which may be the only copy of the key the
    // account now uses.
    if (!settled) {
        Logger::error(QStringLiteral("IDENTITY RESET aborted for ") + userId +
                      QStringLiteral(": the key of an earlier reset is still in doubt — nothing sent"));
        co_return IdentityResetResult::failed(IdentityResetFailure::outcomeUnknown);
    }

    // A P-256 private scalar is 32 bytes long. The point is derived from it here, and the
    // dereference further down relies on fail() not returning when there is none.
    const SecureBytes scalar = crypto::secureRandomBytes(32);
    const auto point = crypto::p256::publicPointOf(scalar);
    if (!point) encryption::fail(QStringLiteral("Key pair mismatch - public key does not match private key"));
    validateKeysInMemory(scalar, *point);
    const QString publicKey = point->toBase64();

    // The write has to finish before the request goes out. If the process ended between the
    // backend's commit and a later write, the account would have a public key whose private half
    // no longer exists anywhere.
    QString storeError;
    try {
        co_await store_->write(pendingPrivateKeyEntry(userId), scalar.toBase64());
    } catch (...) {
        storeError = core::currentExceptionText();
    }
    if (!storeError.isEmpty()) {
        Logger::error(QStringLiteral("IDENTITY RESET aborted for ") + userId +
                          QStringLiteral(": the new private key could not be stored — nothing sent"),
                      storeError);
        co_return IdentityResetResult::failed(IdentityResetFailure::keyStoreFailure);
    }

    QueryResult<QString> answer;
    // Keeps a call that threw apart from one that was answered with an error. Either way the text
    // is classified below, but only the thrown one leaves callError set.
    std::optional<QString> callError;
    try {
        answer = co_await backend_->resetIdentityKey(publicKey, *deviceId);
    } catch (...) {
        callError = core::currentExceptionText();
    }
    if (!callError && answer.success) {
        if (!answer.data) {
            Logger::error(QStringLiteral("IDENTITY RESET returned no key_id for ") + userId +
                          QStringLiteral(" — not writing the new private key"));
            co_await removeQuietly(pendingPrivateKeyEntry(userId));
            co_return IdentityResetResult::failed(IdentityResetFailure::unknown);
        }
        const QString keyId = *answer.data;
        auto adopted = co_await adoptResetKey(userId, keyId, *deviceId, scalar);
        co_return adopted;
    }

    const QString errorText = callError.value_or(answer.error);
    IdentityResetFailure failure = identityResetFailureFromServerError(errorText);
    // A recognised code is a definite refusal, so the candidate never became the account's key and
    // its entry can go. Any other text, a timeout for instance, proves nothing about the backend's
    // state and needs a look at the active key.
    if (failure == IdentityResetFailure::unknown) {
        // The answer may have been lost after the backend committed: the active key tells;
        // when it cannot be read either, nobody knows whether the account changed.
        ResetCommit commit{false, std::nullopt};
        try {
            commit = co_await committedResetKeyId(userId, publicKey);
        } catch (...) {
            Logger::warning(QStringLiteral("IDENTITY RESET for ") + userId +
                            QStringLiteral(": the active key could not be read: ") + core::currentExceptionText());
        }
        // The published key equals the candidate, so the reset did take place and only its answer
        // was lost. From here it is handled like a normal success, with the key id taken from the
        // active row.
        if (commit.keyId) {
            Logger::warning(QStringLiteral("IDENTITY RESET for ") + userId +
                            QStringLiteral(" got no answer but the backend holds the new key (key_id=") +
                            *commit.keyId + QStringLiteral(") — adopting it"));
            const QString keyId = *commit.keyId;
            auto adopted = co_await adoptResetKey(userId, keyId, *deviceId, scalar);
            co_return adopted;
        }
        // With known set and no key id, the backend holds something else: the failure stays
        // unknown and committedResetKeyId has already dropped the candidate. Without known, the
        // pending entry remains for recoverPendingResetKey to settle at the next reset.
        if (!commit.known) failure = IdentityResetFailure::outcomeUnknown;
    } else {
        co_await removeQuietly(pendingPrivateKeyEntry(userId));
    }
    if (callError) {
        Logger::error(QStringLiteral("IDENTITY RESET failed for ") + userId, errorText);
    } else {
        Logger::error(QStringLiteral("IDENTITY RESET refused for ") + userId + QStringLiteral(" (") +
                      identityResetFailureName(failure) + QStringLiteral("): ") + errorText);
    }
    co_return IdentityResetResult::failed(failure);
}

// Gives one of three answers: {false, none} when the active row could not be resolved, {true, id}
// when the backend holds this candidate, and {true, none} when it does not. Only the last removes
// the pending entry.
QCoro::Task<EncryptionService::ResetCommit> EncryptionService::committedResetKeyId(QString userId,
                                                                                 QString publicKey) {
    const encryption::ActiveIdentityRow row = co_await identity_->fetchActiveRow(userId);
    if (!row.resolved) co_return ResetCommit{false, std::nullopt};  // still in doubt: the pending entry stays
    // The keys are compared as Base64 text, so publicKey must come from the same toBase64()
    // encoding that was sent. A row lacking its id or key counts as not holding the candidate.
    if (row.keyId && row.publicKey && *row.publicKey == publicKey) co_return ResetCommit{true, *row.keyId};
    co_await removeQuietly(pendingPrivateKeyEntry(userId));
    co_return ResetCommit{true, std::nullopt};
}

// Returns true when the pending entry may be overwritten: it was empty, held nothing usable, lost
// out to another key, or has been adopted. False means it may still hold the account's key. An
// exception from fetchActiveRow passes to the caller, which also stops the reset.
QCoro::Task<bool> EncryptionService::recoverPendingResetKey(QString userId) {
    std::optional<QString> pending;
    bool unreadable = false;
    try {
        pending = co_await store_->read(pendingPrivateKeyEntry(userId));
    } catch (...) {
        unreadable = true;
    }
    // A failed read differs from an absent entry: the store may well hold a candidate that it
    // cannot hand out just now.
    if (unreadable) co_return false;
    if (!pending) co_return true;
    const auto scalar = SecureBytes::fromBase64(*pending);
    const auto point = scalar ? crypto::p256::publicPointOf(*scalar) : std::nullopt;
    // Text that does not decode to a scalar with a public point cannot be the private half of any
    // published key, so dropping it loses nothing.
    if (!point) {
        co_await removeQuietly(pendingPrivateKeyEntry(userId));
        co_return true;
    }
    const encryption::ActiveIdentityRow row = co_await identity_->fetchActiveRow(userId);
    if (!row.resolved) co_return false;
    // The row was resolved and shows no key or a different one, so the candidate did not become
    // the active key.
    if (!row.keyId || !row.publicKey || *row.publicKey != point->toBase64()) {
        co_await removeQuietly(pendingPrivateKeyEntry(userId));
        co_return true;
    }
    Logger::warning(QStringLiteral("IDENTITY RESET for ") + userId +
                    QStringLiteral(" left a pending key that the backend holds (key_id=") + *row.keyId +
                    QStringLiteral(") — adopting it"));
    // adoptResetKey uses the device id for its log line only, so a missing one is passed as empty
    // and does not stop the recovery.
    const auto deviceId = co_await readDeviceKeyId(userId);
    const QString keyId = *row.keyId;
    const auto adopted = co_await adoptResetKey(userId, keyId, deviceId.value_or(QString()), *scalar);
    // Adoption fails when the active entry could not be written. The pending entry is then still
    // the only copy, and the caller must not replace it.
    co_return adopted.keyId.has_value();
}

// Makes a scalar the backend already holds this device's active key. It serves the direct answer,
// the lost answer and the recovery of an earlier reset, and may run again for the same key, since
// it writes the same value.
QCoro::Task<IdentityResetResult> EncryptionService::adoptResetKey(QString userId, QString keyId, QString deviceId,
                                                                  SecureBytes scalar) {
    QString storeError;
    try {
        co_await store_->write(privateKeyEntry(userId), scalar.toBase64());
    } catch (...) {
        storeError = core::currentExceptionText();
    }
    // Returning before the removal below keeps the scalar in the pending entry, from where a later
    // recovery can adopt it.
    if (!storeError.isEmpty()) {
        Logger::error(QStringLiteral("IDENTITY RESET published key_id=") + keyId + QStringLiteral(" for ") + userId +
                          QStringLiteral(" but the new private key could not be stored; it stays pending"),
                      storeError);
        co_return IdentityResetResult::failed(IdentityResetFailure::keyNotKept);
    }
    // Removed only after the active entry is written, so the scalar is in at least one entry
    // throughout. If the removal fails, the leftover equals the active key and the next recovery
    // simply adopts it again.
    co_await removeQuietly(pendingPrivateKeyEntry(userId));
    // The account has its new key here and its other devices are signed out: what follows
    // failing changes nothing of that, so the reset is told as done.
    QString followUpError;
    // A throw while dropping the derived secrets also skips finishResolve, so the matched state is
    // not announced by this call in that case.
    try {
        co_await dropSecretsDerivedFromLocalIdentity(userId);
        finishResolve(userId, IdentityState::matched);
    } catch (...) {
        followUpError = core::currentExceptionText();
    }
    if (!followUpError.isEmpty())
        Logger::error(QStringLiteral("IDENTITY RESET published key_id=") + keyId + QStringLiteral(" for ") + userId +
                          QStringLiteral(" and stored the new key, but a follow-up step failed"),
                      followUpError);
    Logger::info(QStringLiteral("IDENTITY RESET published for ") + userId + QStringLiteral(" (key_id=") + keyId +
                 QStringLiteral(", device=") + deviceId + QStringLiteral(", revokeOthers=true)"));
    // Has its own handler so that it runs even after a failed follow-up step, and so that failing
    // to schedule cannot turn a completed reset into a reported failure.
    try {
        scheduleGroupEncryptionCatchupAfterPublicKeyUpload(userId);
    } catch (...) {
        Logger::warning(QStringLiteral("IDENTITY RESET: group key catch-up not scheduled: ") + core::currentExceptionText());
    }
    co_return IdentityResetResult::succeeded(keyId);
}

// Failure is swallowed because the callers here remove only the pending entry, and a leftover one
// is examined again by recoverPendingResetKey before the next candidate is written.
QCoro::Task<> EncryptionService::removeQuietly(QString entry) {
    try {
        co_await store_->remove(entry);
    } catch (...) {
    }
}


namespace {
// The accounts other than userId whose private key this device holds.
QStringList otherKeyHolders(const QStringList& entries, const QString& userId) {
    // Building the entry name for an empty account gives the bare prefix, which relies on the
    // account id being the tail of the name. Pending entries are excluded, so a mere candidate
    // does not make an account a key holder.
    const QString prefix = privateKeyEntry(QString());
    QStringList out;
    for (const QString& entry : entries) {
        if (!entry.startsWith(prefix) || entry.startsWith(pendingPrivateKeyEntry(QString()))) continue;
        const QString owner = entry.mid(prefix.size());
        if (!owner.isEmpty() && owner != userId) out << owner;
    }
    return out;
}

// The conversation a secret under an earlier name is of; empty for any other entry.
QString legacyConversationOf(const QString& entry) {
    // The conversation id is all that follows the prefix: "shared_secret_c7" gives "c7".
    for (const QString& prefix : {QStringLiteral("shared_secret_"), QStringLiteral("secret_meta_")}) {
        if (entry.startsWith(prefix)) return entry.mid(prefix.size());
    }
    if (!encryption::legacy::isGroupKeyEntry(entry)) return {};
    const QString rest = entry.mid(QStringLiteral("group_symmetric_").size());
    // The epoch follows the last underscore, so ids may contain underscores themselves: a rest of
    // "room_1_4" splits at index 6 into "room_1" and epoch 4. A rest with no underscore, or with
    // nothing before it, gives an empty id.
    const qsizetype epochAt = rest.lastIndexOf(QLatin1Char('_'));
    return epochAt > 0 ? rest.left(epochAt) : QString();
}

// The chats of the other key holders' databases on this computer; none when one of them
// has no database here or it cannot be read, so nobody can say whose an unknown chat was.
std::optional<QSet<QString>> chatsOfOthers(const QStringList& accounts) {
    // An empty set and no set mean different things: the first says the other accounts list no
    // chats, the second that their chats are not fully known. One missing or unreadable database
    // therefore voids the whole answer.
    QSet<QString> out;
    try {
        const QDir folder(platform::AppFolders::instance().applicationSupport());
        for (const QString& account : accounts) {
            const QString path = folder.filePath(chatDatabaseFileName(AccountId(account)));
            // Checked before opening, and the database is opened read-only, since it belongs to
            // another account and is only consulted here.
            if (!QFileInfo::exists(path)) return std::nullopt;
            sqlite::Connection db(path, sqlite::OpenMode::readOnly);
            for (const auto& row : db.select(QStringLiteral("SELECT id FROM chats"))) out.insert(row.at(0).toText());
        }
    } catch (...) {
        Logger::warning(QStringLiteral("Clearing encryption keys: another account's chats could not be read: ") +
                        core::currentExceptionText());
        return std::nullopt;
    }
    return out;
}

bool sharedWithAny(const KeyedConversation& conversation, const QStringList& accounts) {
    for (const QString& account : accounts)
        if (conversation.participantIds.contains(account)) return true;
    return false;
}

// The entries of userId's key material among entries.
QStringList accountEntries(const QStringList& entries, const QString& userId,
                           const std::vector<KeyedConversation>& conversations) {
    // Names are collected from most to least certain: the account's fixed entries, those under its
    // own prefix, then the earlier names that carry only a conversation id. For the last group
    // ownership has to be inferred, and an entry in doubt is left out of the list and so kept.
    QStringList out;
    for (const QString& name : {privateKeyEntry(userId), deviceKeyIdEntry(userId), historyTransferKeyEntry(userId),
                                pendingPrivateKeyEntry(userId)}) {
        if (entries.contains(name)) out << name;
    }
    // Its conversations' keys carry its name, whichever chats its database still lists.
    const QString own = encryption::accountSecretsPrefix(userId);
    for (const QString& entry : entries) {
        if (entry.startsWith(own)) out << entry;
    }
    // What is left under the earlier names, by conversation only.
    const QStringList others = otherKeyHolders(entries, userId);
    if (others.isEmpty()) {
        // No other account keeps keys here: every such secret is this account's, also those
        // of chats no longer in its database and when none of it is open.
        for (const QString& entry : entries) {
            if (encryption::legacy::isSecretEntry(entry) || encryption::legacy::isGroupKeyEntry(entry)) out << entry;
        }
        return out;
    }
    QSet<QString> listed;
    for (const KeyedConversation& conversation : conversations) {
        // Recorded before the skip below, so that a chat shared with another key holder is also
        // passed over by the final loop. Its secret stays, as the other account may still need it.
        listed.insert(conversation.id);
        if (conversation.id.isEmpty() || sharedWithAny(conversation, others)) continue;
        // A group has one entry per epoch, so a prefix match collects them all, while the two
        // direct-chat entries are matched by their full names.
        const QString groupPrefix = encryption::legacy::groupKeyEntryPrefix(conversation.id);
        for (const QString& entry : entries) {
            if (entry == encryption::legacy::sharedSecretEntry(conversation.id) ||
                entry == encryption::legacy::secretMetaEntry(conversation.id) || entry.startsWith(groupPrefix))
                out << entry;
        }
    }
    // A chat gone from this account's database is this account's still when no other key
    // holder's database lists it.
    const std::optional<QSet<QString>> ofOthers = chatsOfOthers(others);
    if (!ofOthers) return out;
    // With another key holder present, a secret for "c9" is taken only if "c9" is neither in the
    // conversations passed in nor in any other holder's database. An entry whose conversation
    // cannot be told is kept.
    for (const QString& entry : entries) {
        const QString conversation = legacyConversationOf(entry);
        if (!conversation.isEmpty() && !listed.contains(conversation) && !ofOthers->contains(conversation)) out << entry;
    }
    return out;
}
}  // namespace

QCoro::Task<> EncryptionService::clearKeys(QString userId, std::vector<KeyedConversation> conversations) {
    Logger::info(QStringLiteral("Clearing encryption keys..."));
    auto& store = platform::SecureStore::instance();
    // The list is worked out in full from one snapshot of the names before anything is deleted,
    // because ownership depends on which private key entries exist. A removal that throws ends the
    // loop and reaches the caller, leaving the remaining entries in place.
    const QStringList entries = co_await store.keys();
    for (const QString& entry : accountEntries(entries, userId, conversations)) co_await store.remove(entry);
    Logger::info(QStringLiteral("Encryption keys cleared"));
}

// Copies the ids and participants out of the open session, so the result stays usable after that
// session closes. It is empty when no session is open or the open one belongs to another account;
// accountEntries then works from the entry names and the other databases.
std::vector<KeyedConversation> EncryptionService::keyedConversationsOf(const QString& userId) {
    std::vector<KeyedConversation> out;
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    if (!session || session->account().owner() != userId) return out;
    for (const Chat& chat : session->db().getAllChats()) {
        QStringList participants;
        // The participants are stored as JSON array text. Text that does not parse as an array
        // yields no participants, and a member that is not a string becomes an empty one.
        const QJsonArray members = QJsonDocument::fromJson(chat.participantIds.toUtf8()).array();
        for (const QJsonValue& member : members) participants << member.toString();
        out.push_back(KeyedConversation{chat.id, participants});
    }
    return out;
}

}  // namespace velm::chat
