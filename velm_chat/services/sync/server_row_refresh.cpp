/*
 * Brings messages already stored on the device in line with a server row. The merge takes over
 * forward data, edits and new ciphertexts and tries again to read text that could not be decrypted
 * before; the media path stores a changed iv and starts the download again. Text and media rewraps
 * share one set of ids in flight, so a second rewrap of an id is dropped while the first runs. The
 * refresher's coroutines keep a copy of alive_ and check it before they use a member after an
 * await.
 */
#include "velm_chat/services/sync/server_row_refresh.h"
#include "core/json_number.h"

#include "core/async.h"
#include "core/clock.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/models/chat_message.h"
#include "velm_chat/models/resealed_text_types.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/sync/server_row_fields.h"
#include "velm_chat/utils/logger.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <map>

namespace velm::chat {

namespace {

using server_row_fields::text;

// An epoch marks a group message: with one the text is decrypted with the group key of that epoch,
// without one it is treated as a direct message.
std::optional<qint64> epochOf(const QJsonObject& row) {
    return core::jsonInteger(row.value(QStringLiteral("encryption_epoch")));
}

// A JSON column may arrive as an object or as text that holds one. Text that does not parse, or
// parses to something other than an object, gives an empty object, which callers treat as absent.
QJsonObject objectOrParsed(const QJsonValue& value) {
    if (value.isObject()) return value.toObject();
    if (value.isString()) return QJsonDocument::fromJson(value.toString().toUtf8()).object();
    return {};
}

// Emoji -> the reacting users, as a set per emoji: the order of keys and users carries no
// meaning for equality.
using ReactionSets = std::map<QString, QStringList>;

// Drops values that are not arrays, users that are not text, repeated users and emoji left with no
// users. For example, 👍 with ["a", "a"] and 🎉 with [] come out as 👍 with "a" alone.
ReactionMap reactionMapOf(const QJsonObject& map) {
    ReactionMap out;
    for (auto it = map.begin(); it != map.end(); ++it) {
        if (!it.value().isArray()) continue;
        QStringList users;
        for (const QJsonValue& u : it.value().toArray()) {
            if (u.isString() && !users.contains(u.toString())) users << u.toString();
        }
        if (!users.isEmpty()) out.emplace_back(it.key(), users);
    }
    return out;
}

ReactionSets reactionSets(const QJsonObject& map) {
    ReactionSets out;
    // Works on a copy of the list, so sorting is free to reorder it: ["b", "a"] and ["a", "b"]
    // then compare equal.
    for (auto [emoji, users] : reactionMapOf(map)) {
        users.sort();
        out.emplace(emoji, users);
    }
    return out;
}

// By the time this is called the rows are already written, so a failure to notify is swallowed and
// does not turn a finished merge into a failed one.
void markChatTablesChanged() {
    try {
        ChatSession::requireDb().notifyTablesChanged();
    } catch (...) {
    }
}

// A missing tag leaves authTag unset, so that it is not passed on as an empty tag.
EncryptedData encryptedValue(const QString& ciphertext, const QJsonObject& meta) {
    EncryptedData data;
    data.encryptedContent = ciphertext;
    data.iv = meta.value(QStringLiteral("iv")).toString();
    const QString tag = meta.value(QStringLiteral("authTag")).toString();
    if (!tag.isEmpty()) data.authTag = tag;
    return data;
}

}  // namespace

// The flat columns are read only when the metadata column yields nothing; a single key in it is
// enough to leave them out. Whichever spelling the row uses, the result has the keys "iv" and
// "authTag", so callers need to know only those two. With legacyFallback off, a row without
// metadata gives an empty object.
QJsonObject encryptionMetadataOfRow(const QJsonObject& row, const QString& column, bool legacyFallback) {
    QJsonObject meta = objectOrParsed(row.value(column));
    if (!meta.isEmpty() || !legacyFallback) return meta;
    QString iv = text(row, QStringLiteral("iv"));
    if (iv.isEmpty()) iv = text(row, QStringLiteral("encryption_iv"));
    if (!iv.isEmpty()) meta.insert(QStringLiteral("iv"), iv);
    QString tag = text(row, QStringLiteral("auth_tag"));
    if (tag.isEmpty()) tag = text(row, QStringLiteral("authTag"));
    if (!tag.isEmpty()) meta.insert(QStringLiteral("authTag"), tag);
    return meta;
}

QCoro::Task<QString> EncryptionServiceRowDecryption::decryptDirect(EncryptedData data, QString userId, QString peerId,
                                                                   QString conversationId) {
    auto decrypt = encryption_.decryptMessage(std::move(data), userId, peerId, conversationId);
    QString plain = co_await std::move(decrypt);
    co_return plain;
}

QCoro::Task<QString> EncryptionServiceRowDecryption::decryptGroup(EncryptedData data, QString conversationId,
                                                                  QString userId, qint64 epoch) {
    // The key has to be fetched for the message's own epoch before anything can be decrypted. A
    // failure here reaches the caller, whose retry loop then asks for the key again.
    auto load = encryption_.loadOrFetchGroupSymmetricKey(conversationId, userId, epoch);
    crypto::SecureBytes key = co_await std::move(load);
    auto decrypt = encryption_.decryptGroupMessage(std::move(data), std::move(key));
    QString plain = co_await std::move(decrypt);
    co_return plain;
}

ServerRowRefresher::ServerRowRefresher(InFlightIds& inFlight, ServerRowDecryption& decryption,
                                       SignedInUserSource signedInUser, Hooks hooks)
    : inFlight_(inFlight), decryption_(decryption), signedInUser_(std::move(signedInUser)), hooks_(std::move(hooks)) {}

ServerRowRefresher::~ServerRowRefresher() { *alive_ = false; }

// Applied both to stored text, to see whether another try is worthwhile, and to new decryption
// results, so that a placeholder is not saved as if it were the message.
bool ServerRowRefresher::isUndecrypted(const QString& text) {
    return text == kUndecryptedPlaceholder || text.startsWith(QStringLiteral("🔐"));
}

QCoro::Task<> ServerRowRefresher::mergeExistingMessageFromServer(QJsonObject row) {
    const std::optional<Message> stored = DatabaseService::instance().getMessageById(text(row, QStringLiteral("id")));
    // A message that is not stored locally is left alone; this path updates rows and does not
    // create them.
    if (!stored) co_return;
    auto merge = mergeStoredMessage(std::move(row), *stored);
    co_await std::move(merge);
}

// Answers whether anything was written. The stored message is a snapshot taken before the merge
// and is not read again after the awaits, so later steps must allow for what earlier ones changed.
QCoro::Task<bool> ServerRowRefresher::mergeStoredMessage(QJsonObject row, Message stored) {
    auto alive = alive_;
    const std::optional<QString> user = signedInUser_();
    if (!user) co_return false;
    const QString type = server_row_fields::type(row);
    if (type == QLatin1String("reaction")) co_return false;
    auto& data = DatabaseService::instance();
    const QString& id = stored.id;
    bool changed = false;

    // The server's map is nobody's word for a reaction: each reactor's own reaction rows
    // set the stored reactions, and a map that differs from them is not applied.
    const ReactionSets serverSets = reactionSets(objectOrParsed(row.value(QStringLiteral("reactions"))));
    if (!serverSets.empty() && serverSets != reactionSets(objectOrParsed(QJsonValue(stored.reactions)))) {
        Logger::info(QStringLiteral("🔄 SYNC MERGE: the server row of ") + id +
                     QStringLiteral(" names reactions its reactors did not send here; kept as stored"));
    }

    const ChatMessage::ForwardMetadata forward = ChatMessage::forwardMetadataFromServerMap(row);
    // A missing sender and an empty one compare equal here, so a stored null against an empty
    // server value does not cause a write on every sync.
    if (forward.isForwarded != stored.isForwarded || qint64(forward.forwardCount) != qint64(stored.forwardCount) ||
        forward.forwardedFrom.value_or(QString()) != stored.forwardedFrom.value_or(QString())) {
        data.updateMessageForwardMetadata(id, forward.isForwarded, forward.forwardedFrom, forward.forwardCount);
        changed = true;
    }

    bool textPatched = false;
    if (type == QLatin1String("text")) {
        // The flag must be the JSON value true; absent, null or the text "true" do not count.
        // Encrypted rows go through the ciphertext refresh, and only unencrypted ones may replace
        // the text directly.
        if (row.value(QStringLiteral("is_encrypted")) == QJsonValue(true)) {
            auto refresh = applyTextCryptoRefresh(row);
            textPatched = co_await std::move(refresh);
            if (!*alive) co_return changed;
            changed = changed || textPatched;
        } else if (row.value(QStringLiteral("is_edited")) == QJsonValue(true)) {
            const QString serverText = text(row, QStringLiteral("content"));
            const ChatMessage::EditMetadata edit = ChatMessage::editMetadataFromServerMap(row);
            const QString storedText = stored.content.value_or(QString());
            // Without this check a row whose content was emptied on the server would overwrite the
            // local text with nothing.
            if (serverText.isEmpty() && text(row, QStringLiteral("encrypted_content")).isEmpty() &&
                !storedText.isEmpty()) {
                Logger::info(QStringLiteral("🔄 SYNC MERGE: ignoring empty \"edit\" for ") + id +
                             " — server row is content-wiped, not a real edit; keeping local text");
            } else if (serverText != storedText || edit.isEdited != stored.isEdited) {
                data.updateMessageAfterPlaintextEditFromServer(id, serverText, edit.isEdited, edit.editedAt);
                changed = true;
            }
        }
    }

    const QString storedContent = stored.content.value_or(QString());
    // textPatched is needed because the snapshot still shows the old text: a message that was just
    // repaired would otherwise look unread and be decrypted a second time.
    if (!textPatched && stored.isEncrypted && stored.type != QLatin1String("reaction") &&
        (storedContent.isEmpty() || isUndecrypted(storedContent))) {
        // A key that arrived since may read what could not be read then.
        auto decrypt = decryptTextFromServerMessageRow(row, *user);
        const std::optional<QString> plaintext = co_await std::move(decrypt);
        if (!*alive) co_return changed;
        if (plaintext && !plaintext->isEmpty() && !isUndecrypted(*plaintext)) {
            data.updateMessagePlaintextAfterDecryption(id, *plaintext);
            changed = true;
            // The preview refresh is given only the id, so the decrypted text has to be stored
            // before it runs.
            if (stored.type == u"system" || stored.isSystemMessage) {
                auto line = data.refreshNoticePreviewIfLast(id);
                co_await std::move(line);
                if (!*alive) co_return changed;
            }
        }
    }

    if (changed) {
        markChatTablesChanged();
        Logger::info("🔄 SYNC MERGE: updated message " + id);
    }
    co_return changed;
}

// Returns the plaintext, or nothing when the row is not encrypted, is a reaction, lacks ciphertext
// or metadata, has no known peer, or fails every attempt. Decryption errors are logged and do not
// reach the caller; an error from the peer lookup does, since it happens outside the try.
QCoro::Task<std::optional<QString>> ServerRowRefresher::decryptTextFromServerMessageRow(QJsonObject row,
                                                                                         QString userId) {
    auto alive = alive_;
    const QString ciphertext = text(row, QStringLiteral("encrypted_content"));
    if (row.value(QStringLiteral("is_encrypted")) != QJsonValue(true) || ciphertext.isEmpty()) co_return std::nullopt;
    if (server_row_fields::type(row) == QLatin1String("reaction")) co_return std::nullopt;
    const QJsonObject meta = encryptionMetadataOfRow(row);
    if (meta.isEmpty()) co_return std::nullopt;
    const EncryptedData data = encryptedValue(ciphertext, meta);
    const QString sender = text(row, QStringLiteral("sender_id"));
    const QString conversationId = text(row, QStringLiteral("conversation_id"));
    const std::optional<qint64> epoch = epochOf(row);

    std::optional<QString> peer;
    // Only a direct message needs the peer's id. When the hook is unset or finds nobody, the
    // method gives up, as using the user's own id in its place would derive the wrong key.
    if (!epoch) {
        if (hooks_.peerForDecrypt) {
            auto lookup = hooks_.peerForDecrypt(conversationId, userId, sender);
            peer = co_await std::move(lookup);
            if (!*alive) co_return std::nullopt;
        }
        if (!peer) {
            Logger::warning("🔐 MERGE DECRYPT: no DM peer for " + conversationId + " — refusing self-ECDH");
            co_return std::nullopt;
        }
    }
    for (int attempt = 1; attempt <= kDecryptAttempts; ++attempt) {
        // C++ does not allow co_await inside a catch block, so the handler only records that a
        // pause is due and the sleep follows after it. Direct messages are retried without a
        // pause, and there is none after the last attempt: three attempts at a group message would
        // pause twice.
        bool paused = false;
        try {
            if (epoch) {
                auto decrypt = decryption_.decryptGroup(data, conversationId, userId, *epoch);
                QString plain = co_await std::move(decrypt);
                co_return plain;
            }
            auto decrypt = decryption_.decryptDirect(data, userId, *peer, conversationId);
            QString plain = co_await std::move(decrypt);
            co_return plain;
        } catch (...) {
            Logger::info("🔐 MERGE DECRYPT: attempt " + QString::number(attempt) +
                         " failed: " + core::currentExceptionText());
            paused = epoch && attempt < kDecryptAttempts;
        }
        // A group key may still be on its way from the key server.
        if (paused) {
            auto pause = core::sleep(kGroupRetryPauseMs);
            co_await std::move(pause);
        }
        if (!*alive) co_return std::nullopt;
    }
    co_return std::nullopt;
}

QCoro::Task<> ServerRowRefresher::maybeApplyTextMessageCryptoRefreshFromServer(QJsonObject row) {
    auto refresh = applyTextCryptoRefresh(std::move(row));
    co_await std::move(refresh);
}

// Runs refreshText for one message of another sender, with its id marked as in flight. Answers
// false when the row is not eligible, when the same id is already being worked on, or when the
// refresher is gone by the end.
QCoro::Task<bool> ServerRowRefresher::applyTextCryptoRefresh(QJsonObject row) {
    auto alive = alive_;
    const std::optional<QString> user = signedInUser_();
    const QString id = text(row, QStringLiteral("id"));
    if (!user || id.isEmpty() || text(row, QStringLiteral("conversation_id")).isEmpty() ||
        text(row, QStringLiteral("sender_id")) == *user)
        co_return false;
    if (!inFlight_.tryAdd(id)) co_return false;
    bool patched = false;
    std::exception_ptr error;
    try {
        auto refresh = refreshText(row, *user, id);
        patched = co_await std::move(refresh);
    } catch (...) {
        // The error is held back until the id has been released. If it left the function at once,
        // the id would stay in the set and later refreshes of this message would be turned away.
        error = std::current_exception();
    }
    if (!*alive) co_return false;
    inFlight_.remove(id);
    if (error) std::rethrow_exception(error);
    co_return patched;
}

QCoro::Task<bool> ServerRowRefresher::refreshText(QJsonObject row, QString userId, QString id) {
    auto alive = alive_;
    // "message_type" comes first here, the other way round from server_row_fields::type, and there
    // is no fallback to "text": a row with neither column is tested with an empty type.
    QString type = text(row, QStringLiteral("message_type"));
    if (type.isEmpty()) type = text(row, QStringLiteral("type"));
    if (!isResealedTextType(type)) co_return false;
    // The text is patched in the account whose row was read, or nowhere.
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    const std::optional<Message> stored = DatabaseService::instance().getMessageById(id);
    if (!stored) co_return false;
    const QString ciphertext = text(row, QStringLiteral("encrypted_content"));
    // An unchanged ciphertext means there is nothing to take over, so a row that arrives again
    // after being applied stops here, before any decryption.
    if (ciphertext.isEmpty() || ciphertext == stored->encryptedContent.value_or(QString())) co_return false;
    auto decrypt = decryptTextFromServerMessageRow(row, userId);
    const std::optional<QString> plaintext = co_await std::move(decrypt);
    if (!*alive) co_return false;
    if (!plaintext || plaintext->isEmpty() || isUndecrypted(*plaintext)) co_return false;
    const QJsonObject meta = encryptionMetadataOfRow(row);
    const QString iv = meta.value(QStringLiteral("iv")).toString();
    // The new ciphertext is stored together with its iv, so without one the local row keeps its
    // old pair.
    if (iv.isEmpty()) co_return false;
    const QString tag = meta.value(QStringLiteral("authTag")).toString();
    const std::optional<QString> authTag = tag.isEmpty() ? std::nullopt : std::optional<QString>(tag);

    // A preview that is missing or cannot be read comes back as nothing and does not hold up the
    // message text.
    auto previewTask = decryptReplyPreview(row, userId);
    const std::optional<QString> preview = co_await std::move(previewTask);
    if (!*alive) co_return false;

    const ChatMessage::EditMetadata edit = ChatMessage::editMetadataFromServerMap(row);
    // A new ciphertext re-encrypts the same text; only an edit may say something else.
    const QString storedText = stored->content.value_or(QString());
    // Stored "See you at 5" against a decrypted "See you at 6" is refused unless the row is marked
    // as edited. When the stored text is empty or a placeholder there is nothing to compare, and
    // the new text is accepted.
    if (!edit.isEdited && !storedText.isEmpty() && !isUndecrypted(storedText) && *plaintext != storedText) {
        Logger::warning("🔐 TEXT REWRAP: refused a changed text without an edit mark for " + id);
        co_return false;
    }
    RewrapEdit rewrapEdit;
    rewrapEdit.setMessageEdited = edit.isEdited;
    rewrapEdit.messageEditedAt = edit.editedAt;
    DatabaseService& data = DatabaseService::of(session);
    data.patchTextMessageCryptoAfterServerRewrap(id, ciphertext, iv, authTag, *plaintext, preview, std::nullopt,
                                                 rewrapEdit);
    if (type == u"system") {
        auto line = data.refreshNoticePreviewIfLast(id);
        co_await std::move(line);
        // The patch is already written, so the answer is true even when the session has changed;
        // only the notification is left out, because it would go to the database of the session
        // now open.
        if (!*alive || !ChatSession::stillCurrent(session)) co_return true;
    }
    markChatTablesChanged();
    Logger::info("🔐 TEXT REWRAP: applied server ciphertext for " + id);
    co_return true;
}

// Tries once, without the retries of the message text, and logs a failure. The conversation hook,
// when set, overrules the epoch: if it says group but the row has no epoch, nothing is returned;
// if it says direct, an epoch in the row is ignored.
QCoro::Task<std::optional<QString>> ServerRowRefresher::decryptReplyPreview(QJsonObject row, QString userId) {
    auto alive = alive_;
    const QString encrypted = text(row, QStringLiteral("encrypted_reply_preview"));
    const QJsonObject meta = encryptionMetadataOfRow(row, QStringLiteral("reply_encryption_metadata"), false);
    const QString sender = text(row, QStringLiteral("sender_id"));
    if (encrypted.isEmpty() || meta.isEmpty() || sender.isEmpty()) co_return std::nullopt;
    const QString conversationId = text(row, QStringLiteral("conversation_id"));
    const EncryptedData data = encryptedValue(encrypted, meta);
    const std::optional<qint64> epoch = epochOf(row);
    try {
        bool group = epoch.has_value();
        if (hooks_.isGroupConversation) {
            auto ask = hooks_.isGroupConversation(conversationId);
            group = co_await std::move(ask);
            if (!*alive) co_return std::nullopt;
        }
        if (group) {
            if (!epoch) co_return std::nullopt;
            auto decrypt = decryption_.decryptGroup(data, conversationId, userId, *epoch);
            QString plain = co_await std::move(decrypt);
            co_return plain;
        }
        std::optional<QString> peer;
        if (hooks_.peerForDecrypt) {
            auto lookup = hooks_.peerForDecrypt(conversationId, userId, sender);
            peer = co_await std::move(lookup);
            if (!*alive) co_return std::nullopt;
        }
        if (!peer) co_return std::nullopt;
        auto decrypt = decryption_.decryptDirect(data, userId, *peer, conversationId);
        QString plain = co_await std::move(decrypt);
        co_return plain;
    } catch (...) {
        Logger::info("🔐 TEXT REWRAP: reply preview decrypt skipped: " + core::currentExceptionText());
    }
    co_return std::nullopt;
}

QCoro::Task<> ServerRowRefresher::maybeApplyMediaMessageRewrapFromServer(QJsonObject row) {
    auto alive = alive_;
    const QString id = text(row, QStringLiteral("id"));
    std::optional<QString> user;
    try {
        user = signedInUser_();
    } catch (...) {
        Logger::error("🔐 MEDIA REWRAP RECV: failed for " + id + ": " + core::currentExceptionText());
        co_return;
    }
    // Claiming the id comes last in the condition, so an early return for another reason leaves
    // nothing to release.
    if (!user || id.isEmpty() || !inFlight_.tryAdd(id)) co_return;
    try {
        auto rewrap = rewrapMedia(row, id);
        co_await std::move(rewrap);
    } catch (...) {
        Logger::error("🔐 MEDIA REWRAP RECV: failed for " + id + ": " + core::currentExceptionText());
    }
    if (*alive) inFlight_.remove(id);
}

// Stores the new iv and tag of a media message that failed earlier and asks for its download
// again. It works only on messages from other senders.
QCoro::Task<> ServerRowRefresher::rewrapMedia(QJsonObject row, QString id) {
    auto alive = alive_;
    auto& data = DatabaseService::instance();
    const std::optional<Message> stored = data.getMessageById(id);
    const std::optional<QString> user = signedInUser_();
    if (!stored || !user || stored->senderId == *user) co_return;
    const QString download = stored->downloadStatus.value_or(QString());
    // Either sign of failure is enough: a status of "decryption_failed" or a download marked
    // "failed". A message with status "read" and no download status is skipped.
    if (stored->status != QLatin1String("decryption_failed") && download != QLatin1String("failed")) {
        Logger::info("🔐 MEDIA REWRAP RECV: skipping " + id + " — local status=" + stored->status +
                     ", downloadStatus=" + (download.isEmpty() ? QStringLiteral("null") : download) +
                     " (no rewrap needed)");
        co_return;
    }
    const QJsonObject meta = encryptionMetadataOfRow(row, QStringLiteral("encryption_metadata"), false);
    const QString iv = meta.value(QStringLiteral("iv")).toString();
    if (iv.isEmpty()) {
        Logger::warning("🔐 MEDIA REWRAP RECV: no iv in update for " + id + " — skipping");
        co_return;
    }
    const QString tag = meta.value(QStringLiteral("authTag")).toString();
    // Null and empty are treated alike on the stored side, so a row without a tag matches a
    // message stored without one.
    if (stored->iv.value_or(QString()) == iv && stored->authTag.value_or(QString()) == tag) {
        Logger::info("🔐 MEDIA REWRAP RECV: " + id + " already has the rotated IV locally — skipping");
        co_return;
    }
    // The new values are saved before the download is requested, so when network policy defers it
    // the row already waits as pending with the new iv.
    data.updateMessageEncryptionMetadata(id, iv, tag.isEmpty() ? std::nullopt : std::optional<QString>(tag));
    data.updateMessageDownloadStatus(id, DownloadStatus::pending);

    // The address is taken from the row's media_url, then its media_path, then the path stored
    // locally.
    QString address = text(row, QStringLiteral("media_url"));
    if (address.isEmpty()) address = text(row, QStringLiteral("media_path"));
    if (address.isEmpty()) address = stored->mediaPath.value_or(QString());
    if (address.isEmpty()) {
        Logger::warning("🔐 MEDIA REWRAP RECV: no media_url for " + id + " — skipping re-download");
        co_return;
    }
    const std::optional<qint64> size = stored->mediaSize;
    if (hooks_.deferMediaDownload && hooks_.deferMediaDownload(stored->type, size)) {
        Logger::info("🔐 MEDIA REWRAP RECV: deferring re-download for " + id + " by network policy");
        co_return;
    }
    if (!hooks_.startMediaDownload) co_return;
    MediaRedownload request{id, address, stored->type, size, epochOf(row), meta};
    auto start = hooks_.startMediaDownload(std::move(request));
    const std::optional<QString> taskId = co_await std::move(start);
    if (!*alive) co_return;
    if (taskId) {
        markChatTablesChanged();
        Logger::info("🔐 MEDIA REWRAP RECV: re-download enqueued for " + id + " (" + stored->type + ")");
        co_return;
    }
    Logger::warning("🔐 MEDIA REWRAP RECV: failed to enqueue re-download for " + id);
    // The row was set to pending above; marking it failed again lets a later rewrap with a new iv
    // pass the status check at the top.
    DownloadStatusUpdate failed;
    failed.error = QStringLiteral("Re-download enqueue failed after rewrap");
    data.updateMessageDownloadStatus(id, DownloadStatus::failed, failed);
}

}  // namespace velm::chat
