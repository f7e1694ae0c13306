// Changing a message already on the backend: the sender's edit of a text within 48 hours,
// the dismissal of an announcement and the deletion for everyone. The backend row changes
// first; the local row follows only once the backend answered with the row it changed.
#include "velm_chat/services/messaging/message_service.h"

#include "core/async.h"
#include "core/ordered_json.h"
#include "supabase/storage_client.h"
#include "supabase/supabase_client.h"
#include "velm_chat/config/chat_library_state.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/inbound/message_update_router.h"
#include "velm_chat/services/network/supabase_query_service.h"
#include "velm_chat/services/status/message_status_manager.h"
#include "velm_chat/services/transfer/background_upload_manager.h"
#include "velm_chat/utils/logger.h"
#include "velm_chat/utils/state_error.h"
#include "velm_chat/utils/view_once_marker.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <stdexcept>

namespace velm::chat {

namespace {

// Passed with kEditTimeout to the query service for the edit's backend update, so a failed or
// timed-out first attempt can be followed by one more.
constexpr int kEditAttempts = 2;
constexpr std::chrono::milliseconds kEditTimeout{15000};
// Applied twice in dismissAnnouncement, to the request itself and to the wait around it.
constexpr qint64 kDismissTimeoutMs = 20000;

// Any other status, an empty one included, makes the message uneditable. The comparison is exact
// and case-sensitive.
bool editableStatus(const QString& status) {
    return status == u"sent" || status == u"delivered" || status == u"read";
}

// Measured against the device clock. A createdAt ahead of that clock gives a negative age, which
// counts as inside the edit window.
qint64 ageMicros(const Message& message) {
    return core::DateTime::now().microsecondsSinceEpoch() - message.createdAt.microsecondsSinceEpoch();
}

// The marker counts only as the last character. Missing and empty content are ruled out first,
// because back() needs at least one character.
bool endsViewOnce(const std::optional<QString>& content) {
    return content && !content->isEmpty() && content->back() == QChar(view_once_marker::kViewOnceMarker);
}

}  // namespace

// Builds the storage object path from the row alone, so deletion needs no stored URL. Type "audio"
// from sender u1 with id m1 gives encrypted_voice_messages/u1/m1.enc, in the folder it shares with
// "voice"; type "image" gives encrypted_image_messages/u1/m1.enc.
QString MessageService::storagePathFor(const QString& type, const QString& senderId, const QString& messageId) {
    QString folder;
    if (type == u"voice" || type == u"audio") {
        folder = QStringLiteral("encrypted_voice_messages");
    } else if (type == u"image" || type == u"video" || type == u"document" || type == u"sticker") {
        folder = QStringLiteral("encrypted_") + type + QStringLiteral("_messages");
    } else {
        // An empty path means the type, such as text, has no object here; deleteMessageForEveryone
        // then skips the storage step.
        return {};
    }
    return folder + QLatin1Char('/') + senderId + QLatin1Char('/') + messageId + QStringLiteral(".enc");
}

// Answers from the local row without asking the backend. The user id is tested for presence before
// it is dereferenced, and a message exactly as old as the window still passes. editTextMessage
// does not call this: it runs its own series of tests, each with its own log reason, so a changed
// rule has to be considered in both places.
bool MessageService::canEditTextMessageLocally(const Message& message, const std::optional<QString>& currentUserId) {
    return currentUserId && *currentUserId == message.senderId && message.type == u"text" && !message.isDeleted &&
           editableStatus(message.status) && ageMicros(message) <= kEditWindowMicros && !endsViewOnce(message.content) &&
           !message.id.startsWith(QLatin1String("temp_"));
}

std::optional<std::chrono::microseconds> MessageService::remainingTextEditWindow(
    const Message& message, const std::optional<QString>& currentUserId) {
    // No value means the message cannot be edited, which differs from a window that has just
    // reached zero.
    if (!canEditTextMessageLocally(message, currentUserId)) return std::nullopt;
    // The clock is read again after the check above, so the age may have passed the limit in
    // between; the clamp keeps the result from going negative. A message 47 hours old in a 48-hour
    // window leaves 3,600,000,000 microseconds.
    return std::chrono::microseconds(std::max<qint64>(0, kEditWindowMicros - ageMicros(message)));
}

// Chooses between group and one-to-one encryption and reports through out.outcome. The parameters
// are taken by value because the coroutine frame must own them across suspensions. If the service
// goes away during an early wait, the result returns without an outcome set here, so callers check
// their own alive flag before reading it.
QCoro::Task<MessageService::PayloadEncryption> MessageService::encryptPayload(QString userId, QString conversationId,
                                                                              QString plaintext,
                                                                              std::optional<QString> recipientId) {
    // This copy stays readable after the service is destroyed. Members must not be touched after a
    // wait until it has been checked.
    auto alive = alive_;
    PayloadEncryption out;
    // Dropped before the question below, so that a remembered answer does not decide which kind of
    // key seals the text.
    invalidateGroupConversationCache(conversationId);
    out.isGroup = co_await isGroupConversation(conversationId);
    if (!*alive) co_return out;
    auto encryption = deps_.encryption();
    if (out.isGroup) {
        // Thrown outside the try block, so it reaches the caller as an exception and not as the
        // failed outcome.
        if (!deps_.chatLibraryInitialized()) throw StateError(QString::fromUtf8(ChatLibraryState::kNotInitialized));
        const bool hasKeys = co_await encryption->hasUserKeys(userId);
        if (!*alive) co_return out;
        if (!hasKeys) {
            // Kept apart from failed so the caller can tell missing device keys from an encryption
            // error.
            out.outcome = PayloadEncryption::noKeys;
            co_return out;
        }
    }
    try {
        if (out.isGroup) {
            GroupSendKey key = co_await encryption->ensureGroupEncryptionForSend(userId, conversationId);
            crypto::SecureBytes groupKey = key.groupKey;
            out.data = co_await encryption->encryptGroupMessage(plaintext, groupKey);
            // Set only for groups; in a one-to-one chat the epoch is left as it was constructed.
            out.epoch = key.epoch;
        } else {
            // A recipient given by the caller is used as it is. Otherwise the conversation is
            // looked up, and finding nobody is reported as noRecipient, not thrown.
            std::optional<QString> peer = recipientId;
            if (!peer) peer = co_await getRecipientFromConversation(conversationId, userId);
            if (!peer) {
                out.outcome = PayloadEncryption::noRecipient;
                co_return out;
            }
            out.data = co_await encryption->encryptMessage(plaintext, userId, *peer, conversationId);
        }
        out.outcome = PayloadEncryption::encrypted;
    } catch (...) {
        // From here on errors become data: the caller gets the text together with isGroup and
        // decides how to report it.
        out.outcome = PayloadEncryption::failed;
        out.error = core::currentExceptionText();
    }
    co_return out;
}

// Returns true when the edit was stored or the text was already the same, and false for a refusal
// or a caught failure. The sequence is local checks, encryption, backend update, then the local
// row, with the service and the account checked again after the waits.
QCoro::Task<bool> MessageService::editTextMessage(QString messageId, QString newText) {
    auto alive = alive_;
    const std::optional<QString> signedIn = currentUserId();
    if (!signedIn) {
        Logger::warning(QStringLiteral("editTextMessage: no authenticated user"));
        co_return false;
    }
    const QString userId = *signedIn;
    const std::optional<Message> row = databaseService_.getMessageById(messageId);
    if (!row) {
        Logger::warning(QStringLiteral("editTextMessage: message not found"));
        co_return false;
    }
    const auto refuse = [](const QString& why) {
        Logger::warning(QStringLiteral("editTextMessage: ") + why);
        return false;
    };
    if (row->senderId != userId) co_return refuse(QStringLiteral("not the sender"));
    if (row->type != u"text") co_return refuse(QStringLiteral("not a text message"));
    if (row->isDeleted) co_return refuse(QStringLiteral("message deleted"));
    if (!editableStatus(row->status)) co_return refuse(QStringLiteral("status ") + row->status + QStringLiteral(" not editable"));
    if (ageMicros(*row) > kEditWindowMicros) co_return refuse(QStringLiteral("outside 48h window"));
    // Both sides are compared trimmed, so changing "hi" to " hi " succeeds at once with no
    // encryption and no backend call.
    const QString trimmed = newText.trimmed();
    if (trimmed.isEmpty()) co_return refuse(QStringLiteral("empty body"));
    const QString current = row->content.value_or(QString()).trimmed();
    if (trimmed == current) co_return true;
    if (endsViewOnce(row->content)) co_return refuse(QStringLiteral("view-once not editable"));
    // Keeps the first text through repeated edits. After "a" becomes "b", an edit to "c" finds the
    // row already edited with original "a" and passes "a" on, not "b". Without a stored original,
    // the current trimmed text is used.
    const QString original =
        row->isEdited && row->originalContent && !row->originalContent->isEmpty() ? *row->originalContent : current;
    // Taken once, so the backend and the local row carry the same moment, in UTC for the first and
    // local time for the second.
    const core::DateTime editedAt = core::DateTime::nowUtc();
    // The owner and the session are captured before the first wait; later checks compare against
    // them to notice an account change.
    const AccountSessionTag owner = statusManager_->ownerNow();
    const std::shared_ptr<ChatSession> session = ChatSession::current();

    bool ok = false;
    try {
        // A conversation whose id is the user's own is a note to self: it is changed locally, with
        // no encryption and no backend request.
        if (row->conversationId == userId) {
            try {
                databaseService_.applyOutgoingTextMessageEdit(messageId, trimmed, original, false, editedAt.toLocal());
                markChatTablesChanged();
                Logger::info(QStringLiteral("✅ editTextMessage (note to self): ") + messageId);
                co_return true;
            } catch (...) {
                Logger::warning(QStringLiteral("editTextMessage (note to self) failed: ") + core::currentExceptionText());
                co_return false;
            }
        }
        const PayloadEncryption sealed = co_await encryptPayload(userId, row->conversationId, trimmed, std::nullopt);
        // Must come before the outcome is read, since encryptPayload may have returned early
        // without setting one.
        if (!*alive) co_return false;
        if (sealed.outcome == PayloadEncryption::noKeys) {
            Logger::error(QStringLiteral("❌ editTextMessage: no device keys yet — aborting group text edit"));
            co_return false;
        }
        if (sealed.outcome == PayloadEncryption::noRecipient) co_return refuse(QStringLiteral("DM has no recipient"));
        if (sealed.outcome == PayloadEncryption::failed) {
            if (sealed.isGroup) {
                Logger::error(QStringLiteral("❌ editTextMessage: group E2EE failed — aborting edit (user can retry): ") +
                              sealed.error);
                co_return false;
            }
            // A one-to-one failure goes to the outer catch, which logs it and returns false. Like
            // the group branch above, it ends before anything is sent.
            throw std::runtime_error(sealed.error.toStdString());
        }
        // The content column is blanked so that the backend row holds the new text only as
        // ciphertext. The metadata passes through serialized JSON to become the QJsonObject that
        // Qt's JSON types need.
        QJsonObject change{{QStringLiteral("encrypted_content"), sealed.data.encryptedContent},
                           {QStringLiteral("encryption_metadata"), QJsonDocument::fromJson(sealed.data.toJson().toJson()).object()},
                           {QStringLiteral("is_encrypted"), true},
                           {QStringLiteral("content"), QString()},
                           {QStringLiteral("is_edited"), true},
                           {QStringLiteral("edited_at"), editedAt.toIso8601String()}};
        // Without an epoch the key is omitted, so the update leaves that column alone instead of
        // writing null.
        if (sealed.epoch) change.insert(QStringLiteral("encryption_epoch"), *sealed.epoch);
        // Each attempt, a retry after a time-out included, goes out only while the account
        // that sealed the text is still the installed one: never under the next one's token.
        if (!statusManager_->stillOwns(owner)) co_return false;
        // Captures values and not the service, so an attempt does not depend on the service still
        // existing. A coroutine lambda's captures live in the closure, not in the coroutine frame,
        // so the closure must outlive each task it starts; it is moved into the query call for
        // that.
        auto update = [messageId, userId, change, session]() -> QCoro::Task<QJsonValue> {
            ChatSession::requireStillCurrent(session);
            supabase::PostgrestQuery query = supabase::SupabaseClient::instance().from(QStringLiteral("messages"));
            // The select makes the backend return the ids it changed, which is how a match is told
            // from no match.
            query.update(change).eq(QStringLiteral("id"), messageId).eq(QStringLiteral("sender_id"), userId).select(
                QStringLiteral("id"));
            QJsonValue answer = co_await query.execute();
            // An update that matches nothing is not an error to PostgREST, so the empty answer is
            // turned into one here; otherwise the local row would be edited alone.
            if (answer.toArray().isEmpty()) throw std::runtime_error("edit UPDATE matched 0 rows (RLS or id mismatch)");
            co_return answer;
        };
        const QString label = sealed.isGroup ? QStringLiteral("group_text_edit_in_place") : QStringLiteral("dm_text_edit_in_place");
        const QueryResult<QJsonValue> result =
            co_await SupabaseQueryService::query(label, std::move(update), kEditAttempts, kEditTimeout);
        if (!*alive) co_return false;
        if (!result.success) {
            co_return refuse((sealed.isGroup ? QStringLiteral("server update failed: ")
                                             : QStringLiteral("DM server update failed: ")) +
                             result.error);
        }
        // The backend row has changed by now. If the account was switched during the request, the
        // local write is skipped and false is returned, so false does not prove that the backend
        // kept the old text.
        if (!statusManager_->stillOwns(owner)) co_return false;
        // The local row receives the same ciphertext parts that were sent, alongside the readable
        // text.
        EditCiphertext ciphertext;
        ciphertext.encryptedContent = sealed.data.encryptedContent;
        ciphertext.iv = sealed.data.iv;
        ciphertext.authTag = sealed.data.authTag;
        databaseService_.applyOutgoingTextMessageEdit(messageId, trimmed, original, true, editedAt.toLocal(), ciphertext);
        markChatTablesChanged();
        Logger::info(QStringLiteral("✅ editTextMessage: ") + messageId);
        // Reached only after the local write; an exception from that write also ends in false
        // although the backend already has the edit.
        ok = true;
    } catch (...) {
        Logger::error(QStringLiteral("editTextMessage failed: ") + core::currentExceptionText());
    }
    co_return ok;
}

// Requires a signed-in user but does not compare that user with the sender. The request filters on
// the message id alone and leaves permission to the backend.
QCoro::Task<bool> MessageService::dismissAnnouncement(QString messageId) {
    auto alive = alive_;
    if (!currentUserId()) {
        Logger::warning(QStringLiteral("dismissAnnouncement: no authenticated user"));
        co_return false;
    }
    const AccountSessionTag owner = statusManager_->ownerNow();
    try {
        supabase::PostgrestQuery query = supabase::SupabaseClient::instance().from(QStringLiteral("messages"));
        query.update(QJsonObject{{QStringLiteral("is_announcement"), false}})
            .eq(QStringLiteral("id"), messageId)
            .select(QStringLiteral("id"));
        query.timeout(kDismissTimeoutMs);
        auto sending = core::withTimeout(query.execute(), kDismissTimeoutMs);
        const QJsonValue answer = co_await std::move(sending);
        // The alive flag is tested first because statusManager_ is a member and cannot be read
        // once the service is gone.
        if (!*alive || !statusManager_->stillOwns(owner)) co_return false;
        if (answer.toArray().isEmpty()) {
            Logger::error(QStringLiteral("❌ dismissAnnouncement: server updated 0 rows for ") + messageId +
                          QStringLiteral(" — likely blocked by RLS. Local flag left unchanged."));
            co_return false;
        }
        // Done only after the backend returned a row, so a refused dismissal leaves the
        // announcement showing locally.
        databaseService_.setMessageAnnouncementFlag(messageId, false);
        markChatTablesChanged();
        Logger::info(QStringLiteral("📣 dismissAnnouncement: cleared flag for ") + messageId);
        co_return true;
    } catch (...) {
        Logger::error(QStringLiteral("❌ dismissAnnouncement: ") + core::currentExceptionText());
    }
    co_return false;
}

// Reports failure by throwing, unlike the two methods above. It also returns quietly when the
// service is gone or the account changed, so normal completion does not prove that the local row
// was removed. The order is media object, backend row, temporary file, local row.
QCoro::Task<> MessageService::deleteMessageForEveryone(QString messageId) {
    auto alive = alive_;
    const std::optional<Message> row = databaseService_.getMessageById(messageId);
    if (!row) throw std::runtime_error("Message not found");
    supabase::SupabaseClient& client = supabase::SupabaseClient::instance();
    const std::optional<supabase::AuthUser> auth = client.auth().currentUser();
    if (!auth) throw std::runtime_error("Not authenticated");
    // The backend removes only the sender's own row and object; asking for another's would
    // only be refused there.
    if (row->senderId != auth->id) throw std::runtime_error("Only the sender deletes a message for everyone");
    const AccountSessionTag owner = statusManager_->ownerNow();

    const QString path = storagePathFor(row->type, row->senderId, messageId);
    if (!path.isEmpty()) {
        // Storage errors are logged and swallowed: a media object that cannot be removed does not
        // keep the message itself from being deleted.
        try {
            const supabase::StorageClient storage = client.storage();
            const QString bucket = QStringLiteral("media_files");
            QStringList paths{path};  // named: the GCC 12 workaround (core/async.h)
            const QJsonValue removed = co_await storage.remove(bucket, paths);
            const qsizetype count = removed.toArray().size();
            Logger::info(QStringLiteral("🗑️ Storage delete result for ") + path + QStringLiteral(": ") +
                         QString::number(count) + QStringLiteral(" items returned"));
            // An empty list is not thrown by the call, so it is checked separately; deletion of
            // the row continues either way.
            if (count == 0) {
                Logger::error(QStringLiteral(
                    "⚠️ Storage delete returned empty - file may not have been deleted (check RLS policies)"));
            } else {
                Logger::info(QStringLiteral("🗑️ Deleted media from storage: ") + path);
            }
        } catch (...) {
            Logger::error(QStringLiteral("Failed to delete media from storage: ") + core::currentExceptionText());
        }
        // The row goes only while the account that asked is signed in.
        if (!*alive || !statusManager_->stillOwns(owner)) co_return;
    }

    supabase::PostgrestQuery query = client.from(QStringLiteral("messages"));
    // Repeats the sender test in the request itself, and asks for the deleted ids so that an empty
    // match can be detected.
    query.remove().eq(QStringLiteral("id"), messageId).eq(QStringLiteral("sender_id"), auth->id).select(QStringLiteral("id"));
    const QJsonValue deleted = co_await query.execute();
    // Throwing here leaves the temporary file and the local row untouched.
    if (deleted.toArray().isEmpty()) {
        throw std::runtime_error("the server deleted no message " + messageId.toStdString() +
                                 " (not the sender's, or already gone)");
    }
    Logger::info(QStringLiteral("🗑️ Deleted message from Supabase: ") + messageId);
    if (!*alive || !statusManager_->stillOwns(owner)) co_return;
    // The result of the backend deletion stands whatever happens from here; the remaining steps
    // clean up this device only.
    co_await BackgroundUploadManager::deleteTempEncryptedFile(messageId);
    // Both accounts of a shared chat hold the row under this id.
    if (!*alive || !statusManager_->stillOwns(owner)) co_return;
    // Runs last and only for the account that asked, after a fresh check, because the wait above
    // gave the account time to change.
    co_await databaseService_.hardDeleteMessage(messageId);
    Logger::info(QStringLiteral("🗑️ Deleted message locally: ") + messageId);
}

}  // namespace velm::chat
