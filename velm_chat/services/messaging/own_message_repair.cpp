/*
 * Repairs messages this account sent that a recipient could not decrypt, by sealing the content
 * again and updating the same server row, so no second message appears. A report enters through
 * autoResendAfterDecryptFailure, or a sweep of the server finds failed rows and feeds them into
 * the same path. autoResend limits and counts the tries, attempt picks the text or media route,
 * and both routes end in storeRewrapOnServer before the local row changes. Coroutines here hold a
 * copy of the shared alive_ flag and test it after a wait before touching members, and they
 * compare the ChatSession taken at the start so that one account's repair does not write into
 * another's data.
 */
#include "velm_chat/services/messaging/own_message_repair.h"

#include "core/async.h"
#include "platform/private_files.h"
#include "core/clock.h"
#include "core/date_time.h"
#include "core/ordered_json.h"
#include "platform/preferences.h"
#include "supabase/storage_client.h"
#include "supabase/supabase_client.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/models/resealed_text_types.h"
#include "velm_chat/services/data/conversation_members.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/encryption/encryption_failure.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/messaging/message_service.h"
#include "velm_chat/services/network/supabase_query_service.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_chat/services/status/status_update_rpc.h"
#include "velm_chat/utils/logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

namespace velm::chat {

namespace {

// Limits the row update that publishes a rewrap; the sweep's read below has its own, shorter
// limit.
constexpr std::chrono::milliseconds kRewrapTimeout{15000};
constexpr std::chrono::milliseconds kSweepTimeout{10000};
// This text can stand in a message's content in place of what the user wrote. Sealing it would
// send the notice itself as the message, so the text rewrap refuses it.
const QString kPlaceholder = QStringLiteral("🔐 Message encrypted - refresh keys needed");
// Content that begins with this sign is treated as a notice, not as user text. The placeholder
// above begins with it too.
const QString kMarker = QStringLiteral("🔐");

bool isTextType(const QString& type) { return isResealedTextType(type); }
// Decides which messages take the file route in attempt. A type that is neither here nor a text
// type is logged as unsupported and left for a manual resend.
bool isMediaType(const QString& type) {
    static const QStringList kMedia{QStringLiteral("voice"), QStringLiteral("audio"),    QStringLiteral("image"),
                                    QStringLiteral("video"), QStringLiteral("document"), QStringLiteral("sticker")};
    return kMedia.contains(type);
}

// Serialises the sealed data and parses it back, because the column needs a Qt JSON object and not
// the ordered one. A QJsonObject sorts its keys, so the original order is not kept.
QJsonValue metadataOf(const EncryptedData& data) { return QJsonDocument::fromJson(data.toJson().toJson()).object(); }

// Writes the columns over the user's own row and reads "id" back: a row the filter or the
// row rules kept out answers zero.
QCoro::Task<int> updateOwnRow(QString messageId, QString userId, QJsonObject columns, QString label) {
    auto update = [messageId, userId, columns]() -> QCoro::Task<QJsonValue> {
        // A named query: the GCC 12 workaround (core/async.h).
        supabase::PostgrestQuery query = supabase::SupabaseClient::instance().from(QStringLiteral("messages"));
        // Filtering on the sender as well as the id means that a message of somebody else matches
        // nothing and is counted as zero rows instead of being changed.
        query.update(columns).eq(QStringLiteral("id"), messageId).eq(QStringLiteral("sender_id"), userId);
        query.select(QStringLiteral("id"));
        QJsonValue answer = co_await query.execute();
        co_return answer;
    };
    auto result = co_await SupabaseQueryService::query(std::move(label), std::move(update), 2, kRewrapTimeout);
    // A failed query is thrown, while a query that ran but matched no row returns 0.
    // storeRewrapOnServer depends on that difference for its log line and treats both as failure.
    if (!result.success) throw std::runtime_error(result.error.toStdString());
    // Missing data becomes an empty array and so counts as 0 rows changed.
    co_return static_cast<int>(result.data.value_or(QJsonValue()).toArray().size());
}

// Reads one page of the user's sent messages whose status is decryption_failed. Without a since
// value there is no lower time bound, and kSweepPage alone limits the result.
QCoro::Task<QJsonArray> fetchOwnFailureRows(QString userId, std::optional<QString> since) {
    auto read = [userId, since]() -> QCoro::Task<QJsonArray> {
        supabase::PostgrestQuery query = supabase::SupabaseClient::instance().from(QStringLiteral("messages"));
        query.select(QStringLiteral("id, conversation_id"))
            .eq(QStringLiteral("sender_id"), userId)
            .eq(QStringLiteral("status"), QStringLiteral("decryption_failed"));
        // The bound is inclusive: a message created exactly at since is still returned.
        if (since) query.gte(QStringLiteral("created_at"), *since);
        query.order(QStringLiteral("created_at"), supabase::OrderOptions{false, std::nullopt}).limit(OwnMessageRepair::kSweepPage);
        const QJsonValue answer = co_await query.execute();
        co_return answer.toArray();
    };
    auto result = co_await SupabaseQueryService::query(QStringLiteral("reconcile_own_decryption_failures"),
                                                       std::move(read), 2, kSweepTimeout);
    // Thrown rather than returned as an empty list, because the sweep takes an empty list as a
    // successful read and then marks its first run as done.
    if (!result.success) throw std::runtime_error(result.error.toStdString());
    co_return result.data.value_or(QJsonArray());
}


QCoro::Task<> replaceStoredObject(QString storagePath, QString workFile) {
    // Both steps go to the server as the account the rewrap runs for, or the second not at all.
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    const QString bucket = QStringLiteral("media_files");
    const supabase::StorageClient storage = supabase::SupabaseClient::instance().storage();
    // The upload does not overwrite: the old object goes first.
    try {
        QStringList paths{storagePath};  // named: the GCC 12 workaround (core/async.h)
        // A failed remove is only logged, since there may be no old object to delete. If the
        // object does still stand in the way, the upload is the step that reports it.
        co_await storage.remove(bucket, paths);
    } catch (...) {
        Logger::info(QStringLiteral("🔐 MEDIA REWRAP: pre-upload remove returned: ") + core::currentExceptionText());
    }
    // This stands outside the try block, so an account change during the remove leaves the
    // function and stops the upload instead of being swallowed.
    ChatSession::requireStillCurrent(session);
    // Streamed from disk: a large video is never held whole.
    co_await MessageService::uploadEncryptedFileStreaming(workFile, storagePath);
}

// The size the message stored, else that of its file on this device; none when neither is known.
std::optional<qint64> storedMediaSize(const Message& message) {
    // The stored size wins even when the file is on this device, so the disk is consulted only
    // when the message carries no size.
    if (message.mediaSize) return qint64(*message.mediaSize);
    const QString path = message.mediaPath.value_or(QString());
    // A remote path has no local file to measure. The size then stays unknown, and attempt does
    // not apply its cap to an unknown size.
    if (path.isEmpty() || MediaPathResolver::isRemote(path)) return std::nullopt;
    try {
        const QFileInfo file(MediaPathResolver::resolve(path));
        if (file.isFile()) return file.size();
    } catch (...) {
        // A path that is not one of ours names no file.
    }
    return std::nullopt;
}

QString defaultWorkFolder() { return MediaPathResolver::documentsPath() + QStringLiteral("/temp_uploads"); }

// Removes the work file on every way out of the rewrap.
struct WorkFileCleanup {
    QString path;
    // The object lives in the coroutine frame, so the file survives the waits and goes when the
    // coroutine ends, also by exception. Pass on the path and not a copy of this struct, since a
    // copy would delete the file when it is destroyed.
    ~WorkFileCleanup() { QFile::remove(path); }
};

QJsonObject plainObject(const core::OrderedJsonObject& map) { return QJsonDocument::fromJson(map.toJson()).object(); }

}  // namespace

// Grants at most one key rotation per conversation within kIntervalMs, so several failed messages
// in one group do not turn the key once each. A granted turn is recorded at once, before the
// rotation runs; a refused one leaves the earlier time in place, so repeated requests do not push
// the next turn back.
bool RepairRotations::take(const QString& conversationId) {
    // Monotonic time keeps the interval correct when the device's wall clock is changed.
    const qint64 now = core::clock().monotonicMs();
    const auto last = lastAtMs_.constFind(conversationId);
    // With the last turn at 1000, a request at 1000 + kIntervalMs - 1 is refused and one at 1000 +
    // kIntervalMs is granted.
    if (last != lastAtMs_.cend() && now - *last < kIntervalMs) return false;
    lastAtMs_.insert(conversationId, now);
    return true;
}

// Fills in the five dependencies that have a default here. The others may stay empty and are
// tested where they are used, so a repair built without them skips or refuses the step that needs
// them.
OwnMessageRepair::OwnMessageRepair(Deps deps) : deps_(std::move(deps)) {
    if (!deps_.updateRow) deps_.updateRow = updateOwnRow;
    if (!deps_.fetchOwnFailures) deps_.fetchOwnFailures = fetchOwnFailureRows;
    if (!deps_.activeMembers) deps_.activeMembers = conversation_members::loadActiveParticipantUserIds;
    if (!deps_.replaceObject) deps_.replaceObject = replaceStoredObject;
    if (!deps_.workFolder) deps_.workFolder = defaultWorkFolder;
}

// Coroutines still waiting hold the same flag through their own pointer, so they can read it after
// this object is gone and return without touching its members.
OwnMessageRepair::~OwnMessageRepair() { *alive_ = false; }

// The key contains the user id, so each account on the device gets its own bounded first sweep.
QString OwnMessageRepair::sweepBootstrappedKey(const QString& userId) {
    return QStringLiteral("own_decrypt_failure_sweep_bootstrapped_") + userId;
}

// Forgets the tries, the sweep time and the rotation times, so the next sweep may run at once. The
// ids in flight stay, because a rewrap still running takes its own id out when it ends.
void OwnMessageRepair::reset() {
    // A sweep that is waiting compares its own turn with this number and stops at its next check.
    ++sweepTurn_;
    attempts_.clear();
    attemptOrder_.clear();
    lastSweepAtMs_.reset();
    rotations_.forget();
}

// The map and the order list must lose the id together: a leftover entry in the list would later
// evict a count recorded anew for the same message.
void OwnMessageRepair::forgetAttempts(const QString& messageId) {
    attempts_.remove(messageId);
    attemptOrder_.removeAll(messageId);
}

// Sets the count to the given value rather than adding to it, which lets autoResend put an earlier
// count back. When more than kAttemptsKept ids are held, the one first recorded is dropped and its
// message starts again from no tries.
void OwnMessageRepair::recordAttempt(const QString& messageId, int count) {
    // An id already known keeps its place in the order, so a new try does not protect it from
    // eviction.
    if (!attempts_.contains(messageId)) attemptOrder_.append(messageId);
    attempts_.insert(messageId, count);
    while (attemptOrder_.size() > kAttemptsKept) attempts_.remove(attemptOrder_.takeFirst());
}

// Returns without waiting for the repair. Callers learn the outcome from the message's status, not
// from this call.
void OwnMessageRepair::autoResendAfterDecryptFailure(QString messageId) {
    core::start(autoResend(std::move(messageId)), QStringLiteral("automatic rewrap"));
}

// Runs one counted try for a message. It refuses a second try while one is in flight and stops for
// good at kMaxAutoAttempts, until the count is forgotten.
QCoro::Task<> OwnMessageRepair::autoResend(QString messageId) {
    // Two reports for the same message can arrive close together. Without this test both would
    // seal it and write the same row.
    if (inFlight_.contains(messageId)) co_return;
    const int n = attemptsOf(messageId);
    if (n >= kMaxAutoAttempts) {
        Logger::info(QStringLiteral("🔁 AUTO-RESEND: ") + messageId +
                     QStringLiteral(" hit max attempts (%1), waiting for manual resend").arg(kMaxAutoAttempts));
        co_return;
    }
    auto alive = alive_;
    inFlight_.insert(messageId);
    // Counted before the work starts, so a try that throws, fails or is skipped still uses one up
    // and a message that keeps failing cannot loop.
    recordAttempt(messageId, n + 1);
    try {
        auto attempting = attempt(messageId, n);
        co_await std::move(attempting);
    } catch (...) {
        Logger::error(QStringLiteral("🔁 AUTO-RESEND: unexpected error for ") + messageId + QStringLiteral(": ") +
                      core::currentExceptionText());
    }
    // The copied flag must be read before inFlight_ is touched, because the repair may have been
    // destroyed during the wait.
    if (!*alive) co_return;
    inFlight_.remove(messageId);
    // Waiting for the recipient's next key uses up no attempt: the next report, sweep or
    // reconciliation after that key exists seals the message for it.
    if (awaitingKey_.remove(messageId)) {
        // Puts back the count from before this try. With n = 0 the entry is removed entirely; with
        // n = 1 the count had become 2 and returns to 1.
        if (n == 0) {
            forgetAttempts(messageId);
        } else {
            recordAttempt(messageId, n);
        }
    }
}

// Chooses the route by message type after checking that the failure still stands and that this
// device is the right one to repair it. The argument n is the number of earlier tries, so the log
// shows n + 1.
QCoro::Task<> OwnMessageRepair::attempt(QString messageId, int n) {
    auto alive = alive_;
    const std::optional<Message> stored = DatabaseService::instance().getMessageById(messageId);
    // The message may have been deleted, or have moved on to another status, since the failure was
    // reported.
    if (!stored || stored->status != u"decryption_failed") co_return;
    // Read before any wait, while the message's account is the current one.
    const std::optional<qint64> mediaBytes = isMediaType(stored->type) ? storedMediaSize(*stored) : std::nullopt;
    // With nobody signed in the device question is skipped, and the rewrap methods below then
    // return false on their own check of the user.
    const std::optional<QString> user = deps_.signedIn ? deps_.signedIn() : std::nullopt;
    if (user) {
        auto asking = mayRepairLocally(*stored, *user);
        const bool may = co_await std::move(asking);
        if (!*alive) co_return;
        if (!may) {
            Logger::info(QStringLiteral("🔁 AUTO-RESEND: skipping ") + messageId +
                         QStringLiteral(" — another device of this account originated it and holds the plaintext / "
                                        "media file needed to rewrap it; manual RESEND remains available"));
            co_return;
        }
    }
    const QString attemptText = QStringLiteral("%1/%2").arg(n + 1).arg(kMaxAutoAttempts);
    Logger::info(QStringLiteral("🔁 AUTO-RESEND: starting attempt ") + attemptText + QStringLiteral(" for ") + messageId +
                 QStringLiteral(" (") + stored->type + QStringLiteral(")"));
    bool done = false;
    if (isTextType(stored->type)) {
        auto rewrapping = reencryptTextMessageInPlaceAfterDecryptFailure(messageId);
        done = co_await std::move(rewrapping);
    } else if (isMediaType(stored->type)) {
        // A file exactly at the cap still goes, and so does one of unknown size. In the log
        // 15728640 bytes reads as 15.0 MB.
        if (mediaBytes && *mediaBytes > kMaxAutoRepairMediaBytes) {
            Logger::warning(QStringLiteral("🔁 AUTO-RESEND: skipping ") + messageId + QStringLiteral(" — ") +
                            QString::number(double(*mediaBytes) / 1048576.0, 'f', 1) + QStringLiteral(" MB exceeds the ") +
                            QString::number(kMaxAutoRepairMediaBytes / 1048576) +
                            QStringLiteral(" MB in-memory rewrap cap; manual RESEND remains available"));
            co_return;
        }
        auto rewrapping = reencryptMediaMessageInPlaceAfterDecryptFailure(messageId);
        done = co_await std::move(rewrapping);
    } else {
        Logger::info(QStringLiteral("🔁 AUTO-RESEND: skipping unsupported type \"") + stored->type +
                     QStringLiteral("\" for ") + messageId);
        co_return;
    }
    if (done) {
        Logger::info(QStringLiteral("🔁 AUTO-RESEND: rewrap completed for ") + messageId + QStringLiteral(" (attempt ") +
                     attemptText + QStringLiteral(") — waiting for delivered"));
    } else {
        Logger::warning(QStringLiteral("🔁 AUTO-RESEND: attempt %1 failed for ").arg(n + 1) + messageId +
                        QStringLiteral(" — manual RESEND remains available"));
    }
}

// Decides whether this device should be the one to rewrap. A recorded origin device settles it by
// comparison; without one, the answer is no only when the account is also linked on another
// device. Whatever cannot be determined counts as yes, so a lone device is not kept from repairing
// its own messages.
QCoro::Task<bool> OwnMessageRepair::mayRepairLocally(Message message, QString userId) {
    const QString origin = message.originDeviceId.value_or(QString());
    if (!origin.isEmpty()) {
        if (!deps_.thisDeviceId) co_return true;
        auto reading = deps_.thisDeviceId(userId);
        const std::optional<QString> device = co_await std::move(reading);
        // If this device's id is unknown the repair goes ahead; if it is known, it must equal the
        // origin.
        co_return !device || *device == origin;
    }
    if (!deps_.linkedElsewhere) co_return true;
    auto asking = deps_.linkedElsewhere(userId);
    const bool linked = co_await std::move(asking);
    co_return !linked;
}

// Tries to give the group a new epoch before its message is sealed again. It reports nothing back:
// a refused turn, an error or a changed account all just return, so the caller must check the
// session itself and otherwise seals with the epoch that is current. A null session means that
// only the life of this object is checked.
QCoro::Task<> OwnMessageRepair::rotateBeforeRewrap(std::shared_ptr<EncryptionService> encryption,
                                                   QString conversationId, QString userId, QString logPrefix,
                                                   std::shared_ptr<ChatSession> session) {
    auto alive = alive_;
    try {
        auto reading = deps_.activeMembers(conversationId);
        const QStringList members = co_await std::move(reading);
        // The key turns for the account the repair runs for, while it is still signed in.
        if (!*alive || (session && !ChatSession::stillCurrent(session))) co_return;
        // The user must still be an active member and must not be alone. With only the user in the
        // list there is nobody to turn the key for.
        if (members.contains(userId) && members.size() > 1) {
            if (rotations_.take(conversationId)) {
                co_await encryption->rotateGroupEncryptionEpoch(members, userId, conversationId, kRotationReason);
                Logger::info(logPrefix + QStringLiteral(": rotated group epoch before rewrap for ") + conversationId);
            } else {
                Logger::info(logPrefix + QStringLiteral(": group rotated for a repair within five minutes, "
                                                        "rewrapping with its current epoch: ") +
                             conversationId);
            }
        }
    } catch (...) {
        // A failed rotation does not end the rewrap, since the group's current key can still be
        // used for sealing.
        Logger::warning(logPrefix + QStringLiteral(": pre-rewrap rotate skipped: ") + core::currentExceptionText());
    }
}

// Seals the text, and the reply preview if there is one, with the group key or for the single
// peer. Problems are thrown, and epoch is set only on the group path, which the caller uses to
// tell the two apart. A PeerHasNoKey raised while sealing the content passes through to the
// caller, which handles it differently from other errors.
QCoro::Task<OwnMessageRepair::SealedText> OwnMessageRepair::sealThroughEncryption(QString conversationId, QString userId,
                                                                                  QString plaintext,
                                                                                  std::optional<QString> preview) {
    if (!deps_.encryption || !deps_.isGroup) throw std::logic_error("no encryption attached to the rewrap");
    std::shared_ptr<EncryptionService> encryption = deps_.encryption();
    const bool hasKeys = co_await encryption->hasUserKeys(userId);
    if (!hasKeys) throw std::runtime_error("this device holds no keys of the account");
    SealedText sealed;
    auto asking = deps_.isGroup(conversationId);
    const bool group = co_await std::move(asking);
    if (group) {
        // One mutex per conversation keeps the rotation, key lookup and sealing of one rewrap from
        // interleaving with those of another in the same group. Different groups do not wait for
        // each other.
        std::shared_ptr<core::AsyncMutex>& slot = groupSeals_[conversationId];
        if (!slot) slot = std::make_shared<core::AsyncMutex>();
        // A pointer of its own is taken because the reference into the map should not be used
        // across waits, and because the mutex must outlive this repair if it is destroyed
        // meanwhile.
        const std::shared_ptr<core::AsyncMutex> seals = slot;
        auto alive = alive_;
        auto locking = seals->lock();
        const core::AsyncMutex::Guard held = co_await std::move(locking);
        // The wait for the lock can be long, and the next call is a member function, so the flag
        // is tested again first.
        if (!*alive) throw std::runtime_error("the repair was disposed");
        auto rotating = rotateBeforeRewrap(encryption, conversationId, userId, QStringLiteral("🔐 TEXT REWRAP"), nullptr);
        co_await std::move(rotating);
        GroupSendKey key = co_await encryption->ensureGroupEncryptionForSend(userId, conversationId);
        // The epoch and the key come from the same answer, so the epoch stored in the row names
        // the key that sealed the content.
        sealed.epoch = key.epoch;
        crypto::SecureBytes groupKey = key.groupKey;
        sealed.content = co_await encryption->encryptGroupMessage(plaintext, groupKey);
        if (preview) {
            // The preview is secondary: if sealing it fails, the message itself is still repaired
            // and sealed.replyPreview stays empty.
            try {
                crypto::SecureBytes previewKey = key.groupKey;
                sealed.replyPreview = co_await encryption->encryptGroupMessage(*preview, previewKey);
            } catch (...) {
                Logger::warning(QStringLiteral("🔐 TEXT REWRAP SEND: group reply preview encrypt failed: ") +
                                core::currentExceptionText());
            }
        }
        co_return sealed;
    }
    std::optional<QString> peer;
    if (deps_.recipientOf) {
        auto finding = deps_.recipientOf(conversationId, userId);
        peer = co_await std::move(finding);
    }
    // Thrown as an ordinary error, so unlike a peer without a key this uses up the try.
    if (!peer) {
        throw std::runtime_error(
            QStringLiteral("🔐 TEXT REWRAP DM: no recipient for conversation %1").arg(conversationId).toStdString());
    }
    // The content is sealed before the preview, so a missing peer key surfaces here and is not
    // swallowed by the preview's catch below.
    sealed.content = co_await encryption->encryptMessage(plaintext, userId, *peer, conversationId);
    if (preview) {
        try {
            sealed.replyPreview = co_await encryption->encryptMessage(*preview, userId, *peer, conversationId);
        } catch (...) {
            Logger::warning(QStringLiteral("🔐 TEXT REWRAP SEND: DM reply preview encrypt failed: ") +
                            core::currentExceptionText());
        }
    }
    co_return sealed;
}

// Rewraps a text message from the plaintext kept in the local row: check, seal, update the server
// row, then patch the local one. It returns true only after both rows are written. A false result
// leaves the local status at decryption_failed, so a later try can find the message again.
QCoro::Task<bool> OwnMessageRepair::reencryptTextMessageInPlaceAfterDecryptFailure(QString messageId) {
    auto alive = alive_;
    const std::optional<QString> user = deps_.signedIn ? deps_.signedIn() : std::nullopt;
    if (!user) co_return false;
    // Taken before the first wait, so the later checks compare against the account that started
    // the repair.
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    const std::optional<Message> stored = DatabaseService::instance().getMessageById(messageId);
    if (!stored || stored->senderId != *user || !isTextType(stored->type) || stored->status != u"decryption_failed") {
        co_return false;
    }
    const QString plaintext = stored->content.value_or(QString()).trimmed();
    // Without real plaintext there is nothing to seal. The text is trimmed first, so "  hi " is
    // sealed and stored locally as "hi", and a message of spaces alone is refused.
    if (plaintext.isEmpty() || plaintext == kPlaceholder || plaintext.startsWith(kMarker)) co_return false;
    try {
        std::optional<QString> preview;
        const QString storedPreview = stored->replyPreview.value_or(QString());
        // A preview is sealed only for a message that is a reply and still has preview text
        // locally.
        if (stored->replyToMessageId && !storedPreview.isEmpty()) preview = MessageService::cutReplyPreview(storedPreview);
        SealedText sealed;
        if (deps_.seal) {
            auto sealing = deps_.seal(stored->conversationId, *user, plaintext, preview);
            sealed = co_await std::move(sealing);
        } else {
            auto sealing = sealThroughEncryption(stored->conversationId, *user, plaintext, preview);
            sealed = co_await std::move(sealing);
        }
        if (!*alive) co_return false;
        // The server row gets the ciphertext with an empty content column, while the plaintext
        // goes only into the local patch below. A missing epoch is written as JSON null, which
        // clears an older value in the row.
        QJsonObject columns{{QStringLiteral("encrypted_content"), sealed.content.encryptedContent},
                            {QStringLiteral("encryption_metadata"), metadataOf(sealed.content)},
                            {QStringLiteral("content"), QString()},
                            {QStringLiteral("is_encrypted"), true},
                            {QStringLiteral("encryption_epoch"), sealed.epoch ? QJsonValue(*sealed.epoch) : QJsonValue()},
                            {QStringLiteral("status"), QStringLiteral("sent")}};
        if (stored->replyToMessageId) columns.insert(QStringLiteral("reply_to_message_id"), *stored->replyToMessageId);
        // Without a sealed preview these two columns are left out of the update, so the server
        // keeps what it has there.
        if (sealed.replyPreview) {
            columns.insert(QStringLiteral("encrypted_reply_preview"), sealed.replyPreview->encryptedContent);
            columns.insert(QStringLiteral("reply_encryption_metadata"), metadataOf(*sealed.replyPreview));
        }
        const QString label = sealed.epoch ? QStringLiteral("group_text_rewrap_in_place")
                                           : QStringLiteral("dm_text_rewrap_in_place");
        auto storing = storeRewrapOnServer(messageId, *user, columns, label, QStringLiteral("🔐 TEXT REWRAP"),
                                           QStringLiteral("🔐 TEXT REWRAP: server update failed: "), session);
        const bool onServer = co_await std::move(storing);
        if (!onServer || !*alive) co_return false;
        // Runs only after the server accepted the row, and on the database of the session that
        // started the repair rather than on whichever is current now.
        DatabaseService::of(session).patchTextMessageCryptoAfterServerRewrap(
            messageId, sealed.content.encryptedContent, sealed.content.iv, sealed.content.authTag, plaintext,
            std::nullopt, QStringLiteral("sent"));
        // Both rows are already saved, so a failed notification must not turn the result into a
        // failure.
        try {
            session->db().notifyTablesChanged();
        } catch (...) {
        }
        Logger::info(QStringLiteral("🔐 TEXT REWRAP: completed in place for ") + messageId);
        co_return true;
    } catch (const encryption::PeerHasNoKey&) {
        // Sealed again now it would go to the key that could not open it, or nowhere.
        Logger::info(QStringLiteral("🔐 TEXT REWRAP: the recipient has no key yet — ") + messageId +
                     QStringLiteral(" waits for its next key"));
        if (*alive) awaitingKey_.insert(messageId);
    } catch (...) {
        Logger::error(QStringLiteral("🔐 TEXT REWRAP: failed ") + core::currentExceptionText());
    }
    co_return false;
}

// Prepares a media rewrap: it checks the message, finds the file on this device, works out the
// storage path and sets up a work file, then hands over to rewrapMedia. Unlike text, media cannot
// be rebuilt from the row, so a missing local file ends the try.
QCoro::Task<bool> OwnMessageRepair::reencryptMediaMessageInPlaceAfterDecryptFailure(QString messageId) {
    auto alive = alive_;
    const std::optional<QString> user = deps_.signedIn ? deps_.signedIn() : std::nullopt;
    if (!user) co_return false;
    // The file, its work copy, the key turn and the server writes are this account's: after
    // each wait the rewrap goes on only while it is still the one signed in.
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    // True means stop. The life flag comes first, and a missing session counts as a changed
    // account.
    const auto ended = [&alive, &session, &messageId] {
        if (!*alive) return true;
        if (session && ChatSession::stillCurrent(session)) return false;
        Logger::warning(QStringLiteral("🔐 MEDIA REWRAP: ") + messageId + QStringLiteral(" left — the account changed"));
        return true;
    };
    if (!session) co_return false;
    const std::optional<Message> stored = DatabaseService::of(session).getMessageById(messageId);
    if (!stored || stored->senderId != *user || stored->status != u"decryption_failed" || !isMediaType(stored->type)) {
        co_return false;
    }
    if (!deps_.isGroup || !deps_.prepareMedia) co_return false;
    // Encryption is optional here because prepareMedia does the sealing. When it is attached, a
    // device without the account's keys stops early, before any file work.
    if (deps_.encryption) {
        std::shared_ptr<EncryptionService> encryption = deps_.encryption();
        const bool hasKeys = co_await encryption->hasUserKeys(*user);
        if (ended() || !hasKeys) co_return false;
    }
    const QString mediaPath = stored->mediaPath.value_or(QString());
    if (mediaPath.isEmpty()) {
        Logger::warning(QStringLiteral("🔐 MEDIA REWRAP: no local mediaPath for ") + messageId);
        co_return false;
    }
    // The resolver is made ready before resolve is called on the stored path.
    co_await MediaPathResolver::ensureInitialized();
    if (ended()) co_return false;
    QString resolved;
    try {
        resolved = MediaPathResolver::resolve(mediaPath);
    } catch (...) {
        // A path that is not one of ours names no file to send.
    }
    // An unresolvable path leaves resolved empty, so it ends here together with a file that was
    // deleted or is not a regular file.
    if (resolved.isEmpty() || !QFileInfo(resolved).isFile()) {
        Logger::warning(QStringLiteral("🔐 MEDIA REWRAP: local file missing for ") + messageId + QStringLiteral(" at ") +
                        resolved);
        co_return false;
    }
    const std::optional<QString> bucketPath = MessageService::mediaStorageBucketPath(messageId, stored->type, *user);
    const QString storagePath = bucketPath.value_or(QString());
    if (!bucketPath) {
        Logger::warning(QStringLiteral("🔐 MEDIA REWRAP: no storage path for type ") + stored->type);
        co_return false;
    }
    const QString folder = deps_.workFolder();
    if (!platform::ensurePrivateFolder(folder)) co_return false;
    // Named after the message, so rewraps of different messages do not share a file: id abc gives
    // abc.rewrap.enc in the work folder. It is declared outside the try block so that the file is
    // there for the whole of rewrapMedia.
    const WorkFileCleanup work{folder + QLatin1Char('/') + messageId + QStringLiteral(".rewrap.enc")};
    bool done = false;
    try {
        auto rewrapping = rewrapMedia(session, *stored, *user, resolved, storagePath, work.path);
        done = co_await std::move(rewrapping);
    } catch (const encryption::PeerHasNoKey&) {
        Logger::info(QStringLiteral("🔐 MEDIA REWRAP: the recipient has no key yet — ") + messageId +
                     QStringLiteral(" waits for its next key"));
        if (*alive) awaitingKey_.insert(messageId);
    } catch (...) {
        Logger::error(QStringLiteral("🔐 MEDIA REWRAP: failed for ") + messageId + QStringLiteral(": ") +
                      core::currentExceptionText());
    }
    co_return done;
}

// The last server step shared by text and media. True means that the row was changed and the same
// account is still signed in, so the caller may go on to the local database. A thrown error, zero
// changed rows and a changed account all give false.
QCoro::Task<bool> OwnMessageRepair::storeRewrapOnServer(QString messageId, QString userId, QJsonObject columns,
                                                        QString label, QString logPrefix, QString failureLine,
                                                        std::shared_ptr<ChatSession> session) {
    auto alive = alive_;
    // Checked right before the write, because sealing or uploading may have taken long enough for
    // the user to sign out.
    if (!session || !ChatSession::stillCurrent(session)) {
        Logger::warning(logPrefix + QStringLiteral(": ") + messageId + QStringLiteral(" not rewrapped — the account changed"));
        co_return false;
    }
    int changed = 0;
    QString failure;
    try {
        auto updating = deps_.updateRow(messageId, userId, columns, label);
        changed = co_await std::move(updating);
    } catch (...) {
        failure = core::currentExceptionText();
    }
    if (!*alive) co_return false;
    // A filter or row rule that kept the row out changes nothing: the local row stays.
    if (failure.isEmpty() && changed == 0) failure = QStringLiteral("no row of this sender was updated");
    if (!failure.isEmpty()) {
        Logger::warning(failureLine + failure);
        co_return false;
    }
    // The server row is already updated at this point, but the account ended during the wait, so
    // the local step is left undone.
    if (!session || !ChatSession::stillCurrent(session)) {
        Logger::warning(logPrefix + QStringLiteral(": ") + messageId +
                        QStringLiteral(" rewrapped on the server, local row left — the account changed"));
        co_return false;
    }
    co_return true;
}

// Does the media work in a fixed order: recipient or group key, encryption into the work file,
// replacement of the stored object, then the server row and the local row. The object goes before
// the row so that the status becomes sent only once the new file is uploaded.
QCoro::Task<bool> OwnMessageRepair::rewrapMedia(std::shared_ptr<ChatSession> session, Message stored, QString userId,
                                                QString sourcePath, QString storagePath, QString workFile) {
    auto alive = alive_;
    const auto ended = [&alive, &session] { return !*alive || !ChatSession::stillCurrent(session); };
    const QString messageId = stored.id;
    const QString conversationId = stored.conversationId;
    auto asking = deps_.isGroup(conversationId);
    const bool group = co_await std::move(asking);
    if (ended()) co_return false;
    std::optional<QString> peer;
    if (!group) {
        if (deps_.recipientOf) {
            auto finding = deps_.recipientOf(conversationId, userId);
            peer = co_await std::move(finding);
            if (ended()) co_return false;
        }
        if (!peer) {
            Logger::warning(QStringLiteral("🔐 MEDIA REWRAP: no DM recipient for ") + conversationId);
            co_return false;
        }
    } else if (deps_.encryption) {
        // The session is passed along, so the key is not turned for an account that has signed out
        // since. ended() is asked again afterwards, because the rotation reports nothing.
        auto rotating =
            rotateBeforeRewrap(deps_.encryption(), conversationId, userId, QStringLiteral("🔐 MEDIA REWRAP"), session);
        co_await std::move(rotating);
        if (ended()) co_return false;
    }
    const std::optional<QString> caption = stored.content;
    // For a group the peer is empty. An answer without metadata means that encryption did not
    // succeed, and the stored object has not been touched yet.
    auto preparing = deps_.prepareMedia(conversationId, userId, peer, sourcePath, messageId, stored.replyPreview, workFile,
                                        caption);
    const std::optional<core::OrderedJsonObject> metadata = co_await std::move(preparing);
    if (ended()) co_return false;
    if (!metadata) {
        Logger::warning(QStringLiteral("🔐 MEDIA REWRAP: encryption helper returned null for ") + messageId);
        co_return false;
    }
    auto replacing = deps_.replaceObject(storagePath, workFile);
    co_await std::move(replacing);
    if (ended()) co_return false;
    const QJsonObject meta = plainObject(*metadata);
    QJsonObject columns{{QStringLiteral("encryption_metadata"), meta},
                        {QStringLiteral("is_encrypted"), true},
                        {QStringLiteral("status"), QStringLiteral("sent")}};
    if (!group) {
        // A direct message has no group epoch, so the column is set to null explicitly.
        columns.insert(QStringLiteral("encryption_epoch"), QJsonValue());
    } else {
        const QJsonValue epoch = meta.value(QStringLiteral("groupEncryptionEpoch"));
        // Accepts whole numbers only. For 7 both sides are 7 and the column is written; for 7.5
        // toInteger falls back to 0, the comparison fails and the column is left out of the
        // update. A string is refused by isDouble.
        if (epoch.isDouble() && epoch.toDouble() == double(epoch.toInteger())) {
            columns.insert(QStringLiteral("encryption_epoch"), epoch.toInteger());
        }
    }
    auto storing = storeRewrapOnServer(messageId, userId, columns, QStringLiteral("media_rewrap_in_place"),
                                       QStringLiteral("🔐 MEDIA REWRAP"),
                                       QStringLiteral("🔐 MEDIA REWRAP: server UPDATE failed: "), session);
    const bool storedOnServer = co_await std::move(storing);
    if (!storedOnServer || !*alive) co_return false;
    const QString iv = meta.value(QStringLiteral("iv")).toString();
    const QJsonValue tag = meta.value(QStringLiteral("authTag"));
    // A tag that is absent or not a string is passed as none instead of as an empty string.
    DatabaseService::of(session).updateMessageEncryptionMetadata(
        messageId, iv, tag.isString() ? std::optional<QString>(tag.toString()) : std::nullopt);
    // The status changes after the new metadata is stored, so the local row does not read as sent
    // while it still carries the old values.
    DatabaseService::of(session).updateMessageStatus(messageId, QStringLiteral("sent"));
    try {
        session->db().notifyTablesChanged();
    } catch (...) {
    }
    Logger::info(QStringLiteral("🔐 MEDIA REWRAP: completed in place for ") + messageId + QStringLiteral(" (") +
                 stored.type + QStringLiteral(")"));
    co_return true;
}

// Catches failures whose report this device did not see: it asks the server for the user's failed
// messages, brings the local status in line and starts a repair for each one found locally. It
// runs at most once per kSweepIntervalMs unless reset is called.
QCoro::Task<> OwnMessageRepair::reconcileOwnDecryptionFailuresFromServer(QString userId) {
    auto alive = alive_;
    const quint64 turn = sweepTurn_;
    const auto over = [&] { return !*alive || sweepTurn_ != turn; };
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    const qint64 now = core::clock().monotonicMs();
    if (lastSweepAtMs_ && now - *lastSweepAtMs_ < kSweepIntervalMs) co_return;
    // Set before the fetch, so a second call during the wait returns at once and a failed fetch
    // also waits out the interval.
    lastSweepAtMs_ = now;
    try {
        platform::Preferences& prefs = platform::Preferences::instance();
        // A missing preference and a stored false both count as the first run.
        const bool firstRun = prefs.getBool(sweepBootstrappedKey(userId)) != std::optional<bool>(true);
        std::optional<QString> since;
        if (firstRun) {
            // Only the first run is bounded in time, to the 7 days its log line names: run on the
            // 10th, it asks for messages from the 3rd onwards. Later runs pass no bound.
            since = status_update_rpc::iso8601TimestamptzUtc(core::DateTime::now().addSeconds(-kFirstSweepWindowSeconds));
        }
        QJsonArray rows;
        try {
            auto fetching = deps_.fetchOwnFailures(userId, since);
            rows = co_await std::move(fetching);
        } catch (...) {
            if (over()) co_return;
            Logger::info(QStringLiteral("🔑 RECONCILIATION: own decryption_failed sweep skipped: ") +
                         core::currentExceptionText());
            co_return;
        }
        // The rows are this account's: another session's database is not theirs to mark.
        if (over() || !session || !ChatSession::stillCurrent(session)) co_return;
        // Written only after a successful read, even an empty one. If the fetch failed, the next
        // sweep is still the bounded first run.
        prefs.setBool(sweepBootstrappedKey(userId), true);
        if (rows.isEmpty()) co_return;
        Logger::warning(QStringLiteral("🔑 RECONCILIATION: server holds %1 of our messages in decryption_failed").arg(rows.size()) +
                        (firstRun ? QStringLiteral(" (first run — bounded to 7 days)") : QString()));
        // Repairs start only after the whole list has been marked. If the account changes during
        // the marking, the method returns and none of them is started.
        QStringList toRepair;
        for (const QJsonValue& value : rows) {
            const QString id = value.toObject().value(QStringLiteral("id")).toString();
            if (id.isEmpty()) continue;
            const std::optional<Message> stored = DatabaseService::of(session).getMessageById(id);
            // A message that is not in this device's database has no local content or file to seal
            // again.
            if (!stored) continue;
            // The server already holds the failed status but the local row does not. It has to be
            // marked first, because attempt leaves a message alone whose local status is not
            // decryption_failed.
            if (stored->status != u"decryption_failed" && deps_.markUndecryptable) {
                auto marking = deps_.markUndecryptable(id, stored->conversationId, userId);
                co_await std::move(marking);
                if (over() || !ChatSession::stillCurrent(session)) co_return;
            }
            toRepair << id;
        }
        // The repairs are started without waiting for one another. autoResend still applies its
        // in-flight test and its limit of tries to each, so a message that already used up its
        // tries is not sealed again by the sweep.
        for (const QString& id : toRepair) autoResendAfterDecryptFailure(id);
    } catch (...) {
        Logger::warning(QStringLiteral("🔑 RECONCILIATION: own decryption_failed sweep failed: ") +
                        core::currentExceptionText());
    }
}

}  // namespace velm::chat
