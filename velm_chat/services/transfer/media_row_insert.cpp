// The server row of an uploaded media message: its encryption fields, the guards that
// refuse a row recipients could not decrypt, the answers of the backend, the probe that
// settles an ambiguous failure, the retries of the completion path and the insert-only
// retry of a message whose bytes are already in storage.
#include "velm_chat/services/transfer/background_upload_manager.h"
#include "core/json_number.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/date_time.h"
#include "supabase/errors.h"
#include "supabase/storage_client.h"
#include "supabase/supabase_client.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/session/account_session_tag.h"
#include "velm_chat/utils/logger.h"
#include "velm_chat/utils/view_once_marker.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace velm::chat {

// A refusal that a retry cannot mend (a guard, or a row the server keeps refusing).
class BackgroundUploadManager::InsertFailure : public std::runtime_error {
public:
    // Keeps the text as UTF-8, which insertMessageToSupabase reads back with fromUtf8 when it
    // catches this type, so non-ASCII text survives the round trip.
    explicit InsertFailure(const QString& text) : std::runtime_error(text.toStdString()) {}
};

// The chat session alone tells a sign-out or a switch: every one installs another session
// (the signed-in user can be missing for a moment while a token is restored).
AccountSessionTag BackgroundUploadManager::ownerNow() { return AccountSessionTag::now(SignedInUserSource{}); }

// A coroutine may resume after the account has changed, so this runs after a wait and before local
// state is touched. The handlers below let OwnerChanged through instead of turning it into a
// failed upload.
void BackgroundUploadManager::ensureOwner(const AccountSessionTag& owner) {
    if (!owner.stillCurrent(SignedInUserSource{})) throw OwnerChanged();
}

namespace {

// U+E000, a private-use character carried at the end of a message's content. The server row of
// encrypted media may hold this one character but no caption text.
const QString kViewOnce = QString(QChar(0xE000));

// Types outside this list, such as plain text, pass the encryption guards untouched.
bool isMediaType(const QString& type) {
    return type == u"voice" || type == u"image" || type == u"video" || type == u"document" || type == u"sticker";
}

// A missing key, a JSON null and a non-string value all come back as an empty string, so callers
// need only isEmpty().
QString textOf(const QJsonValue& v) { return v.isString() ? v.toString() : QString(); }

// Text that parses goes to the server as real JSON: "[1,2]" becomes an array, not a quoted string.
// Text that does not parse is sent unchanged as a JSON string.
QJsonValue jsonOrText(const QString& text) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error == QJsonParseError::NoError) return doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
    return text;
}

// An empty array or a non-object answer gives an empty object, which handleServerResponse still
// accepts: it sets the status "sent" and leaves the timestamp alone.
QJsonObject rowObject(const QJsonValue& answer) {
    if (answer.isArray()) return answer.toArray().isEmpty() ? QJsonObject() : answer.toArray().first().toObject();
    return answer.toObject();
}

}  // namespace

// Repeats the insert only for failures that may pass. InsertFailure and OwnerChanged leave at
// once; any other error is retried until kInsertAttempts is reached, and the last one is rethrown
// as it came. The same row id is sent each time, so an attempt that did arrive shows up later as a
// duplicate key and counts as success.
QCoro::Task<> BackgroundUploadManager::insertWithRetries(Message row, QString publicUrl, QJsonObject metaData,
                                                         AccountSessionTag owner) {
    // Has no end condition: the loop is left by co_return or by a throw. Attempts count from 1,
    // which the wait below uses as its exponent.
    for (int attempt = 1;; ++attempt) {
        QString error;
        try {
            co_await insertMessageToSupabase(row, publicUrl, metaData, owner);
            co_return;
        } catch (const InsertFailure&) {
            throw;
        } catch (const OwnerChanged&) {
            throw;
        } catch (...) {
            if (attempt >= kInsertAttempts) throw;
            // Only the text is kept, because co_await is not allowed inside a catch handler; the
            // wait has to follow after it.
            error = core::currentExceptionText();
        }
        Logger::warning(QStringLiteral("Insert retry for ") + row.id + QStringLiteral(": ") + error);
        const double factor = 0.75 + 0.5 * QRandomGenerator::global()->generateDouble();
        // Doubles per attempt, spread by a factor from 0.75 to 1.25 so that many clients do not
        // retry in step. Attempt 1 waits 3 to 5 s, attempt 2 waits 6 to 10 s, attempt 3 waits 12 s
        // up to the cap of 15 s, and later ones wait 15 s.
        const qint64 waitMs = std::min<qint64>(15000, qint64(2000.0 * std::pow(2.0, attempt) * factor));
        co_await core::sleep(waitMs);
        // The next attempt would carry whoever is signed in now.
        ensureOwner(owner);
    }
}

// A normal return means that the server has the row, whether inserted now, found as a duplicate or
// found by the probe. InsertFailure means that a retry is useless, OwnerChanged that nothing more
// may be written, and a runtime_error that another attempt may help. The arguments are taken by
// value because the coroutine uses them after its caller's temporaries may be gone.
QCoro::Task<> BackgroundUploadManager::insertMessageToSupabase(Message row, QString publicUrl, QJsonObject metaData,
                                                               AccountSessionTag owner) {
    const QString id = row.id;
    const auto& h = hooks();
    Logger::info(QStringLiteral("Inserting message to Supabase: ") + id + QStringLiteral(" (type: ") + row.type +
                 QStringLiteral(", mediaSize: ") +
                 (row.mediaSize ? QString::number(*row.mediaSize) : QStringLiteral("null")) + QStringLiteral(")"));
    QString failure;
    bool permanent = false;
    try {
        const QString metaIv = textOf(metaData.value(QStringLiteral("iv")));
        // The upload's metadata wins over the local row, since it describes the bytes that were
        // just encrypted.
        const std::optional<QString> iv = !metaIv.isEmpty() ? std::optional<QString>(metaIv) : row.iv;
        std::optional<QString> tag = row.authTag;
        // IV and tag must come from the same encryption. If the metadata has an IV but no tag, the
        // row's tag is dropped rather than paired with a foreign IV.
        if (!metaIv.isEmpty()) {
            const QJsonValue t = metaData.value(QStringLiteral("authTag"));
            tag = t.isString() ? std::optional<QString>(t.toString()) : std::nullopt;
        }
        // The flag alone is enough, so a row marked encrypted that has lost its IV still counts as
        // encrypted and is stopped by the guard below instead of going out as plain media.
        const bool encrypted = (iv && !iv->isEmpty()) || row.isEncrypted;
        QString captionCipher = textOf(metaData.value(QStringLiteral("captionEncrypted")));
        QString captionIv = textOf(metaData.value(QStringLiteral("captionIv")));
        // The caption's ciphertext and IV are replaced as a pair. If the metadata lacks either
        // one, both are taken from the row, so halves of two encryptions are never mixed.
        if (captionCipher.isEmpty() || captionIv.isEmpty()) {
            captionCipher = row.captionEncrypted.value_or(QString());
            captionIv = row.captionIv.value_or(QString());
        }
        const bool captionUsable = !captionCipher.isEmpty() && !captionIv.isEmpty();
        const bool guarded = isMediaType(row.type) && encrypted;
        // Marks the local message as failed with a text for the user, then throws. The throw lands
        // in this function's own InsertFailure handler, so the probe still runs, and a row that is
        // already on the server turns the refusal into success.
        const auto refuse = [&](const QString& line, const QString& uploadError, const QString& text) {
            Logger::error(QStringLiteral("INSERT GUARD: ") + line);
            h.updateUploadStatus(id, QStringLiteral("failed"), std::nullopt, std::nullopt, uploadError);
            throw InsertFailure(text);
        };
        // Reached when isEncrypted is set while neither the metadata nor the row has an IV.
        if (guarded && (!iv || iv->isEmpty())) {
            refuse(QStringLiteral("encrypted media ") + id + QStringLiteral(" has no IV"),
                   QStringLiteral("Encryption metadata lost (IV missing) — message cannot be decrypted by recipients"),
                   QStringLiteral("Refusing to ship encrypted media ") + id + QStringLiteral(" with null IV"));
        }
        const QString content = row.content.value_or(QString());
        // The view-once marker by itself is not a caption. Real caption text needs its ciphertext,
        // because the plain content is blanked in the server row and the caption would otherwise
        // vanish for recipients.
        if (guarded && !view_once_marker::stripVelmViewOnceMarker(content).isEmpty() && !captionUsable) {
            refuse(QStringLiteral("caption of ") + id + QStringLiteral(" has no ciphertext"),
                   QStringLiteral("Caption could not be encrypted — please re-send this message"),
                   QStringLiteral("Refusing to ship ") + id + QStringLiteral(" with an unencrypted caption"));
        }

        // Stays an empty object for an unencrypted message. The caption pair is added only when
        // both halves exist.
        QJsonObject encryptionMetadata;
        if (encrypted) {
            encryptionMetadata.insert(QStringLiteral("iv"), iv.value_or(QString()));
            if (tag) encryptionMetadata.insert(QStringLiteral("authTag"), *tag);
            if (captionUsable) {
                encryptionMetadata.insert(QStringLiteral("captionEncrypted"), captionCipher);
                encryptionMetadata.insert(QStringLiteral("captionIv"), captionIv);
            }
        }
        // For guarded media the plain caption stays on this device: "Hi" followed by the marker is
        // sent as the marker alone, and "Hi" as an empty content. Other messages send their
        // content unchanged. The type is written under two keys, which must stay equal.
        QJsonObject server{{QStringLiteral("id"), id},
                           {QStringLiteral("conversation_id"), row.conversationId},
                           {QStringLiteral("sender_id"), row.senderId},
                           {QStringLiteral("content"), guarded ? (content.endsWith(kViewOnce) ? kViewOnce : QString())
                                                               : content},
                           {QStringLiteral("type"), row.type},
                           {QStringLiteral("message_type"), row.type},
                           {QStringLiteral("media_url"), publicUrl},
                           {QStringLiteral("is_encrypted"), encrypted},
                           {QStringLiteral("encryption_metadata"), encryptionMetadata},
                           {QStringLiteral("status"), QStringLiteral("sent")},
                           {QStringLiteral("is_forwarded"), row.isForwarded},
                           {QStringLiteral("forward_count"), row.forwardCount}};
        if (row.forwardedFrom && !row.forwardedFrom->isEmpty()) server.insert(QStringLiteral("forwarded_from"), *row.forwardedFrom);
        const QJsonValue epoch = metaData.value(QStringLiteral("groupEncryptionEpoch"));
        // Recipients in a group need the key version. If the key is present but not an integer, 0
        // is sent. If it is absent, the row is refused only when the conversation is provably a
        // group; otherwise it goes out without the field.
        if (metaData.contains(QStringLiteral("groupEncryptionEpoch"))) {
            server.insert(QStringLiteral("encryption_epoch"), core::jsonInteger(epoch).value_or(0));
        } else if (guarded && h.isConversationProvablyGroup && h.isConversationProvablyGroup(row.conversationId)) {
            refuse(QStringLiteral("group media ") + id + QStringLiteral(" has no encryption epoch"),
                   QStringLiteral("Group key version missing — please re-send this message"),
                   QStringLiteral("Refusing to ship group media ") + id + QStringLiteral(" with a NULL encryption_epoch"));
        }
        // An unknown value is sent as an explicit null for the types that have the field, while
        // other types leave the key out altogether.
        if (row.type == u"voice" || row.type == u"video") {
            server.insert(QStringLiteral("media_duration"), row.mediaDuration ? QJsonValue(*row.mediaDuration) : QJsonValue());
        }
        if (row.type == u"voice") {
            server.insert(QStringLiteral("waveform_data"), row.waveformData ? jsonOrText(*row.waveformData) : QJsonValue());
        }
        if (row.type == u"image" || row.type == u"video" || row.type == u"document") {
            server.insert(QStringLiteral("media_size"), row.mediaSize ? QJsonValue(*row.mediaSize) : QJsonValue());
        }
        if (row.type == u"document") {
            server.insert(QStringLiteral("media_mime_type"), row.mediaMimeType ? QJsonValue(*row.mediaMimeType) : QJsonValue());
            server.insert(QStringLiteral("original_filename"),
                          row.originalFilename ? QJsonValue(*row.originalFilename) : QJsonValue());
        }
        if (row.replyToMessageId) server.insert(QStringLiteral("reply_to_message_id"), *row.replyToMessageId);
        // The presence of replyEncrypted decides alone. Without it the reply link is still sent,
        // but no preview goes along.
        if (metaData.contains(QStringLiteral("replyEncrypted"))) {
            server.insert(QStringLiteral("encrypted_reply_preview"), metaData.value(QStringLiteral("replyEncrypted")));
            server.insert(QStringLiteral("reply_encryption_metadata"),
                          QJsonObject{{QStringLiteral("iv"), metaData.value(QStringLiteral("replyIv"))},
                                      {QStringLiteral("authTag"), metaData.value(QStringLiteral("replyAuthTag"))}});
            Logger::info(QStringLiteral("REPLY: Using encrypted reply preview from taskMetaData for ") + id);
        }

        // The client this insert started on serves its read-back and its second try as well.
        supabase::SupabaseClient& client = supabase::SupabaseClient::instance();
        // Holds the server's refusal beyond the handler, since the recovery below needs co_await.
        // Errors of other kinds, such as a lost connection, skip this recovery and go to the outer
        // catch and the probe.
        std::optional<supabase::PostgrestException> refused;
        try {
            supabase::PostgrestQuery query = client.from(QStringLiteral("messages"));
            // Asks for the inserted row back, so that handleServerResponse can take the server's
            // created_at and status from it.
            query.insert(server).select().single();
            const QJsonValue answer = co_await query.execute();
            // The row is on the server by now, but its answer may only be written into the local
            // data of the account that sent it.
            ensureOwner(owner);
            Logger::info(QStringLiteral("Message inserted to Supabase: ") + id);
            handleServerResponse(id, rowObject(answer));
            co_return;
        } catch (const supabase::PostgrestException& e) {
            refused = e;
        }
        ensureOwner(owner);
        // The id is already taken, so an earlier attempt arrived although its answer was lost.
        // This is success; only the server's time and status still have to be fetched.
        if (refused->isUniqueViolation()) {
            Logger::info(QStringLiteral("Message ") + id + QStringLiteral(" already on server (duplicate key recovery)"));
            std::optional<QJsonObject> existing;
            try {
                supabase::PostgrestQuery read = client.from(QStringLiteral("messages"));
                read.select(QStringLiteral("created_at, status")).eq(QStringLiteral("id"), id).single();
                const QJsonValue answer = co_await read.execute();
                existing = rowObject(answer);
            } catch (...) {
                Logger::warning(QStringLiteral("Duplicate-key read-back failed for ") + id + QStringLiteral(": ") +
                                core::currentExceptionText());
            }
            ensureOwner(owner);
            if (existing) {
                handleServerResponse(id, *existing);
            } else {
                // A failed read-back costs only the server timestamp. The message is known to be
                // stored, so it is still marked as sent.
                h.updateMessageStatus(id, QStringLiteral("sent"));
            }
            co_return;
        }
        // The name of the offending column may stand in either text, so both are searched.
        const QString said = refused->message() + QLatin1Char(' ') + refused->details();
        // 23503 is PostgreSQL's foreign key violation. The link is dropped only if this row
        // carries one and the error names it; a violation on another column, such as
        // conversation_id, falls through to the rethrow below.
        if (refused->code() == u"23503" && server.contains(QStringLiteral("reply_to_message_id")) &&
            said.contains(QStringLiteral("reply_to_message_id"))) {
            Logger::warning(QStringLiteral("REPLY FK (23503) on ") + id + QStringLiteral(": parent ") +
                            server.value(QStringLiteral("reply_to_message_id")).toString() +
                            QStringLiteral(" is not on the server. Re-inserting without the reply link — media is kept, "
                                           "quote is dropped. ") +
                            refused->message());
            // The preview and its metadata mean nothing without the link, so all three go
            // together.
            server.remove(QStringLiteral("reply_to_message_id"));
            server.remove(QStringLiteral("encrypted_reply_preview"));
            server.remove(QStringLiteral("reply_encryption_metadata"));
            // Drops the link from the local message too, so that it matches the row now being
            // sent.
            if (h.clearReplyLink) h.clearReplyLink(id);
            std::optional<supabase::PostgrestException> again;
            try {
                supabase::PostgrestQuery query = client.from(QStringLiteral("messages"));
                query.insert(server).select().single();
                const QJsonValue answer = co_await query.execute();
                ensureOwner(owner);
                Logger::info(QStringLiteral("Message ") + id + QStringLiteral(" inserted without its reply link"));
                handleServerResponse(id, rowObject(answer));
                co_return;
            } catch (const supabase::PostgrestException& e) {
                again = e;
            }
            ensureOwner(owner);
            if (again->isUniqueViolation()) {
                Logger::info(QStringLiteral("Message ") + id +
                             QStringLiteral(" already on server (duplicate key recovery, post-strip)"));
                // No read-back on this path: the status is set, the timestamp stays as it was.
                h.updateMessageStatus(id, QStringLiteral("sent"));
                co_return;
            }
            Logger::error(QStringLiteral("Insert for ") + id + QStringLiteral(" still failed after dropping the reply link: ") +
                          again->toString());
            // Tells insertWithRetries to stop, though the probe below still gets its chance to
            // find the row.
            throw InsertFailure(QStringLiteral("Permanent insert failure for ") + id + QStringLiteral(" (SQLSTATE ") +
                                again->code() + QStringLiteral(")"));
        }
        // Caught by the last handler of this function, which keeps only the text; if the probe
        // finds nothing, it leaves as a runtime_error and is retried.
        throw *refused;
    } catch (const InsertFailure& e) {
        failure = QString::fromUtf8(e.what());
        permanent = true;
    } catch (const OwnerChanged&) {
        // Leaves without a probe and without a status change, since both would run under another
        // account.
        throw;
    } catch (...) {
        failure = core::currentExceptionText();
    }
    ensureOwner(owner);
    // Whatever went wrong, the row may be there after all.
    const std::optional<QJsonObject> probed = co_await probeInsertedMessage(id);
    ensureOwner(owner);
    // Covers an insert that was committed while its answer was lost, for example by a timeout.
    if (probed) {
        Logger::info(QStringLiteral("Insert error was ambiguous — ") + id +
                     QStringLiteral(" is on the server; treating as success: ") + failure);
        handleServerResponse(id, *probed);
        co_return;
    }
    Logger::error(QStringLiteral("Failed to insert message to Supabase: ") + failure);
    // The exception type is what insertWithRetries decides by, so the permanent kind must be kept
    // here.
    if (permanent) throw InsertFailure(failure);
    throw std::runtime_error(failure.toStdString());
}

// Only a returned object proves anything. An absent row, a timeout and a network error all give
// nullopt, and errors are logged rather than thrown.
QCoro::Task<std::optional<QJsonObject>> BackgroundUploadManager::probeInsertedMessage(QString messageId) {
    try {
        supabase::PostgrestQuery query = supabase::SupabaseClient::instance().from(QStringLiteral("messages"));
        query.select(QStringLiteral("id, created_at, status")).eq(QStringLiteral("id"), messageId).maybeSingle();
        query.timeout(kProbeTimeoutMs);
        // The limit is set both on the query and around the wait, so the caller is not held up if
        // one of them does not take effect.
        auto reading = core::withTimeout(query.execute(), kProbeTimeoutMs);
        const QJsonValue answer = co_await std::move(reading);
        if (answer.isObject()) co_return answer.toObject();
    } catch (...) {
        Logger::warning(QStringLiteral("Probe for ") + messageId + QStringLiteral(" failed: ") + core::currentExceptionText());
    }
    co_return std::nullopt;
}

// Copies the server's view into the local message. A missing or unparsable created_at leaves the
// local timestamp alone; a missing status counts as "sent", because the callers come here only
// once the row is known to exist.
void BackgroundUploadManager::handleServerResponse(const QString& messageId, const QJsonObject& row) {
    const auto& h = hooks();
    const QJsonValue createdAt = row.value(QStringLiteral("created_at"));
    if (createdAt.isString()) {
        if (const auto time = core::DateTime::tryParse(createdAt.toString())) h.updateServerTimestamp(messageId, *time);
    }
    const QJsonValue status = row.value(QStringLiteral("status"));
    h.updateMessageStatus(messageId, status.isString() ? status.toString() : QStringLiteral("sent"));
}

QCoro::Task<bool> BackgroundUploadManager::retryInsertOnly(QString messageId) {
    try {
        // The owner is taken before the first suspension, so each later check compares against the
        // account that asked for the retry.
        auto retrying = retryInsertOnlyAs(messageId, ownerNow());
        const bool inserted = co_await std::move(retrying);
        co_return inserted;
    } catch (const OwnerChanged&) {
        // The upload status is left alone here: the message belongs to the former account, which
        // can retry it after signing in again.
        Logger::info(QStringLiteral("retryInsertOnly: ") + messageId +
                     QStringLiteral(" — the account changed meanwhile; left for its owner"));
    }
    co_return false;
}

// Rebuilds the insert from the local row alone. True means that the row is on the server; false
// means that it was not inserted, and for a missing message, user, type or stored file the upload
// status stays as it was. OwnerChanged is passed on to retryInsertOnly.
QCoro::Task<bool> BackgroundUploadManager::retryInsertOnlyAs(QString messageId, AccountSessionTag owner) {
    const auto& h = hooks();
    QString failure;
    try {
        ChatDatabase& db = ChatSession::requireDb();
        const auto row = db.getMessageById(messageId);
        if (!row) {
            Logger::info(QStringLiteral("retryInsertOnly: Message not found: ") + messageId);
            co_return false;
        }
        const auto user = db.getCurrentUser();
        if (!user) {
            Logger::info(QStringLiteral("retryInsertOnly: No current user"));
            co_return false;
        }
        // The path follows from type, user and message id, so the object can be found again
        // without any record of the upload. An empty path means that the type has no place in
        // storage.
        const QString path = storagePath(row->type, user->id, messageId);
        if (path.isEmpty()) {
            Logger::info(QStringLiteral("retryInsertOnly: Unsupported type: ") + row->type);
            co_return false;
        }
        supabase::StorageClient storage = supabase::SupabaseClient::instance().storage();
        const bool stored = co_await storage.exists(QString::fromLatin1(kBucket), path);
        ensureOwner(owner);
        // Without the bytes a row would point at nothing, so the caller has to upload again.
        if (!stored) {
            Logger::info(QStringLiteral("retryInsertOnly: File not in storage — need full re-upload for ") + messageId);
            co_return false;
        }
        Logger::info(QStringLiteral("retryInsertOnly: File in storage — retrying insert only for ") + messageId);
        const bool media = isMediaType(row->type);
        // Checked before the status moves to "uploading", so the user gets the request to re-send
        // instead of a general insert error.
        if (media && row->isEncrypted && (!row->iv || row->iv->isEmpty())) {
            Logger::error(QStringLiteral("retryInsertOnly: ") + messageId + QStringLiteral(" lost its IV"));
            h.updateUploadStatus(messageId, QStringLiteral("failed"), std::nullopt, std::nullopt,
                                 QStringLiteral("Encryption metadata lost — please re-send this message"));
            co_return false;
        }
        // The metadata built below has iv, authTag and the reply keys from the local row but no
        // groupEncryptionEpoch, so the insert guard would refuse this message. It is therefore
        // settled here, by adopting an existing row or asking for a full resend.
        if (media && row->isEncrypted && h.isConversationProvablyGroup(row->conversationId)) {
            // The row may be on the server already (an earlier insert whose answer was lost):
            // then the stored bytes are what recipients read, and they must stay.
            const std::optional<QJsonObject> existing = co_await probeInsertedMessage(messageId);
            ensureOwner(owner);
            if (existing) {
                Logger::info(QStringLiteral("retryInsertOnly: ") + messageId +
                             QStringLiteral(" is on the server already — adopting its row"));
                handleServerResponse(messageId, *existing);
                h.updateUploadStatus(messageId, QStringLiteral("completed"), 1.0, std::nullopt, std::nullopt);
                co_return true;
            }
            Logger::error(QStringLiteral("retryInsertOnly: group key version of ") + messageId +
                          QStringLiteral(" is lost — removing the object for a full resend"));
            try {
                const QStringList objects{path};
                co_await storage.remove(QString::fromLatin1(kBucket), objects);
            } catch (...) {
                // A failed removal is only logged; the message is marked as failed for a re-send
                // either way.
                Logger::info(QStringLiteral("retryInsertOnly: pre-resend remove returned: ") + core::currentExceptionText());
            }
            ensureOwner(owner);
            h.updateUploadStatus(messageId, QStringLiteral("failed"), std::nullopt, std::nullopt,
                                 QStringLiteral("Group key version lost — please re-send this message"));
            co_return false;
        }
        // The bytes are already stored, so progress starts near its end; 1.0 follows once the row
        // is in.
        h.updateUploadStatus(messageId, QStringLiteral("uploading"), 0.95, std::nullopt, std::nullopt);
        const QString publicUrl = storage.publicUrl(QString::fromLatin1(kBucket), path).toString();
        // Stands in for the metadata an upload would have passed on. Caption fields are not
        // copied, as insertMessageToSupabase falls back to the row's own pair.
        QJsonObject metaData;
        if (row->iv) metaData.insert(QStringLiteral("iv"), *row->iv);
        if (row->authTag) metaData.insert(QStringLiteral("authTag"), *row->authTag);
        const QJsonObject reply = co_await addReplyEncryptionData(*row, user->id);
        ensureOwner(owner);
        for (auto it = reply.begin(); it != reply.end(); ++it) metaData.insert(it.key(), it.value());
        // Called directly, not through insertWithRetries: one retry request makes one attempt, and
        // a failure is reported at once.
        co_await insertMessageToSupabase(*row, publicUrl, metaData, owner);
        h.updateUploadStatus(messageId, QStringLiteral("completed"), 1.0, std::nullopt, std::nullopt);
        Logger::info(QStringLiteral("retryInsertOnly: Succeeded for ") + messageId);
        co_return true;
    } catch (const OwnerChanged&) {
        throw;
    } catch (...) {
        // Guard refusals arrive here as well, so their text becomes part of the "Insert retry
        // failed" status set below.
        failure = core::currentExceptionText();
    }
    ensureOwner(owner);
    Logger::error(QStringLiteral("retryInsertOnly: Failed for ") + messageId + QStringLiteral(": ") + failure);
    // Storing the status can itself throw; that is logged, and the caller still gets false.
    try {
        h.updateUploadStatus(messageId, QStringLiteral("failed"), std::nullopt, std::nullopt,
                             QStringLiteral("Insert retry failed: ") + failure);
    } catch (...) {
        Logger::error(QStringLiteral("retryInsertOnly: Failed for ") + messageId + QStringLiteral(": ") +
                      core::currentExceptionText());
    }
    co_return false;
}

// The reply preview is an extra, so nothing here stops the message. No reply, an empty preview, no
// hook or a failed encryption all give an empty object, and the row then goes out with its link
// but without a preview.
QCoro::Task<QJsonObject> BackgroundUploadManager::addReplyEncryptionData(Message row, QString userId) {
    QJsonObject added;
    if (!row.replyToMessageId || !row.replyPreview || row.replyPreview->isEmpty()) co_return added;
    const auto& h = hooks();
    if (!h.replyEncryption) co_return added;
    try {
        const core::OrderedJsonObject keys = co_await h.replyEncryption(row, userId);
        // Goes through JSON text to turn the hook's ordered object into the QJsonObject that the
        // insert reads.
        added = QJsonDocument::fromJson(keys.toJson()).object();
    } catch (...) {
        Logger::info(QStringLiteral("_addReplyEncryptionData: Failed to re-encrypt reply preview for ") + row.id +
                     QStringLiteral(": ") + core::currentExceptionText());
    }
    co_return added;
}

}  // namespace velm::chat
