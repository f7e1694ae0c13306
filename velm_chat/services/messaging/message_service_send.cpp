// Sending one text, GIF or contact card: stored locally first ("sending"), encrypted with
// the pairwise or the group key, inserted as ciphertext only, and settled by the server's
// answer, by a read-back of the row when the answer was lost, or in the durable queue.
#include "velm_chat/services/messaging/message_service.h"
#include "velm_chat/services/messaging/send_failure_reason.h"

#include "core/async.h"
#include "core/ordered_json.h"
#include "supabase/errors.h"
#include "supabase/supabase_client.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/status/message_status_manager.h"
#include "velm_chat/services/messaging/message_retry_service.h"
#include "velm_chat/services/messaging/pending_message_queue.h"
#include "velm_chat/services/network/supabase_query_service.h"
#include "velm_chat/services/network/transient_network_exception.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_chat/utils/logger.h"
#include "velm_chat/utils/state_error.h"
#include "velm_chat/config/chat_library_state.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QUuid>

namespace velm::chat {

namespace {

// With more than one attempt, a later one can meet the row an earlier one stored before its answer
// was lost. sendSteps therefore treats a unique violation as a message that arrived.
constexpr int kInsertAttempts = 3;
constexpr std::chrono::milliseconds kInsertTimeout{15000};
constexpr qint64 kProbeTimeoutMs = 8000;
constexpr qint64 kDirectReadTimeoutMs = 30000;
// Counts the first write too, so at most two pauses occur.
constexpr int kDbLockAttempts = 3;
constexpr qint64 kAuthWaitMs = 5000;
constexpr qint64 kAuthPollMs = 300;
// Counted in UTF-16 units, as QString does, with the three dots included.
constexpr int kReplyPreviewUnits = 100;

// Goes through JSON text because the two object types share no direct conversion here. The order
// of the keys is not kept in a QJsonObject, so nothing may depend on it afterwards.
QJsonObject toQJson(const core::OrderedJsonObject& object) { return QJsonDocument::fromJson(object.toJson()).object(); }

// Judges by the text of the error, as retryOnDbLock has only that at hand. The comparison is
// case-sensitive, so a differently written message counts as an ordinary error and is not retried.
bool isLockLike(const QString& error) {
    return error.contains(QStringLiteral("database is locked")) || error.contains(QStringLiteral("SqliteException(517)")) ||
           error.contains(QStringLiteral("SQLITE_BUSY"));
}

// A cut at `units` that never leaves half a surrogate pair behind.
int safeCut(const QString& text, int units) {
    // The bounds are tested before either character is read. For a cut at 97 where units 96 and 97
    // form one pair, the answer is 96, so the whole character is left out.
    if (units > 0 && units < text.size() && text.at(units - 1).isHighSurrogate() && text.at(units).isLowSurrogate())
        return units - 1;
    return units;
}

// Collects what either kind of encryption yields for the insert. The epoch is set for groups only,
// and the reply preview only when there is a non-empty quote.
struct Encrypted {
    EncryptedData content;
    std::optional<EncryptedData> replyPreview;
    std::optional<qint64> epoch;
};

}  // namespace

// A text of exactly the limit is returned untouched. A longer one ends at the limit, or one unit
// before it when the cut would split a surrogate pair.
QString MessageService::cutOversizeText(const QString& content) {
    if (content.size() <= kMaxTextUnits) return content;
    return content.left(safeCut(content, kMaxTextUnits));
}

// A preview of 100 units stays as it is; one of 101 becomes 97 units and three dots, or 96 and the
// dots if a pair sits on the cut. The result never exceeds 100 units, so cutting it a second time,
// as sendSteps may do, changes nothing.
QString MessageService::cutReplyPreview(const QString& preview) {
    if (preview.size() <= kReplyPreviewUnits) return preview;
    return preview.left(safeCut(preview, kReplyPreviewUnits - 3)) + QStringLiteral("...");
}

// False also stands for nobody being signed in. An error of the key check is not turned into false
// but reaches the caller.
QCoro::Task<bool> MessageService::peerCanReceive(QString peerUserId) {
    const std::optional<QString> own = currentUserId();
    if (!own) co_return false;
    auto encryption = deps_.encryption();
    const bool can = co_await encryption->canEncryptForConversation(*own, peerUserId);
    co_return can;
}

QCoro::Task<bool> MessageService::sendMessage(QString content, QString conversationId) {
    return sendMessage(std::move(content), std::move(conversationId), SendOptions());
}

// Wraps sendSteps, which settles the outcomes it knows by returning; only an exception leads on to
// safetyNet. True means that the message is on the server, so a text that was merely kept for
// later still answers false.
QCoro::Task<bool> MessageService::sendMessage(QString content, QString conversationId, SendOptions options) {
    auto alive = alive_;
    // The id names both the local row and the server row. A resend passes the old one, so it finds
    // its local row again, and an insert that had already arrived shows up as a duplicate instead
    // of a second message.
    const QString messageId = options.providedMessageId.value_or(QUuid::createUuid().toString(QUuid::WithoutBraces));
    // Held from before the row is written until the send answers: the stuck sweep leaves it.
    const InFlightSends::Mark mark(textSendsInFlight_, alive, messageId);
    // Only plain text is cropped; other types pass at full length. It happens before the first
    // step so that the stored row, the ciphertext and the safety net all hold the same text.
    if (options.messageType == u"text" && content.size() > kMaxTextUnits) {
        const QString cut = cutOversizeText(content);
        Logger::warning(QStringLiteral("📏 sendMessage: cropping oversize text from ") + QString::number(content.size()) +
                        QStringLiteral(" to ") + QString::number(cut.size()) + QStringLiteral(" chars — id=") + messageId);
        content = cut;
    }
    QString escaped;
    try {
        const bool sent = co_await sendSteps(content, conversationId, options, messageId);
        co_return sent;
    } catch (...) {
        // Only the text of the error is kept, because C++ does not allow co_await inside a catch
        // block; the safety net has to run after it.
        escaped = core::currentExceptionText();
    }
    if (!*alive) co_return false;
    const bool saved = co_await safetyNet(content, conversationId, options, messageId, escaped);
    co_return saved;
}

// Runs in a fixed order: settle whose send it is, have a local row with status "sending", encrypt,
// insert, then read the outcome. The local row comes before any encryption or network step, so a
// failure there has a row to mark. After each wait the alive flag is tested before members are
// used again.
QCoro::Task<bool> MessageService::sendSteps(QString content, QString conversationId, SendOptions options,
                                            QString messageId) {
    auto alive = alive_;
    // The send's status changes belong to the account and session it started under.
    AccountSessionTag owner = statusManager_->ownerNow();
    std::optional<QString> signedIn = currentUserId();
    if (!signedIn) {
        const std::shared_ptr<ChatSession> session = ChatSession::current();
        // Begun with no session, the send is the account's whose sign-in is being restored.
        std::optional<QString> restoring;
        // Must be asked before the wait for sign-in: afterwards it could no longer be told whether
        // the user who appears is the one being restored.
        if (!session) restoring = co_await deps_.storedUserId();
        if (!*alive) co_return false;
        Logger::warning(QStringLiteral("sendMessage: Auth transiently null — waiting for restore..."));
        signedIn = co_await waitForAuth();
        if (!*alive) co_return false;
        if (!signedIn) throw std::runtime_error("No authenticated user available");
        // signedIn holds a value by now, so an empty restoring cannot match it and falls through
        // to the refusal below.
        if (!session && restoring == signedIn) {
            // That account is back: its own start-up recovery takes the text from the queue.
            Logger::warning(QStringLiteral("sendMessage: begun before the account's session — kept for its recovery: ") +
                            messageId);
            // Only the queue is written, not the database. recoverPendingMessages later turns the
            // entry into a failed row that the user can resend.
            co_await saveToPendingQueue(content, conversationId, messageId, options.messageType);
            co_return false;
        }
        // A send begun with no one signed in never takes the next account as its owner.
        if (!session || !ChatSession::stillCurrent(session) || session->account().owner() != *signedIn) {
            Logger::warning(QStringLiteral("sendMessage: no session of the account signed in meanwhile — nothing "
                                           "stored or sent: ") + messageId);
            co_return false;
        }
        // The first tag was taken while nobody was signed in, so it is replaced now that the user
        // is known and matches the session.
        owner = statusManager_->ownerNow();
        Logger::info(QStringLiteral("sendMessage: Auth restored after waiting"));
    }
    const QString userId = *signedIn;
    Logger::info(QStringLiteral("📤 Sending message to conversation ") + conversationId + QStringLiteral(" with ID: ") +
                 messageId);

    // Whether a row with this id exists decides between a first send, which writes it, and a
    // resend, which resets it.
    const auto existing = databaseService_.getMessageById(messageId);
    if (!existing) {
        const Chat chat = co_await databaseService_.getOrCreateChatForConversation(conversationId, userId);
        if (!*alive) co_return false;
        TextSend send;
        send.senderId = userId;
        send.messageType = options.messageType;
        send.providedMessageId = messageId;
        send.replyToMessageId = options.replyToMessageId;
        // The preview is stored only together with the id of the quoted message, and in its
        // shortened form.
        if (options.replyToMessageId && options.replyPreviewContent)
            send.replyPreviewContent = cutReplyPreview(*options.replyPreviewContent);
        send.replyMediaPath = options.replyMediaPath;
        send.replyMessageType = options.replyMessageType;
        send.isForwarded = options.isForwarded;
        send.forwardedFrom = options.forwardedFrom;
        send.forwardCount = options.forwardCount;
        send.isAnnouncement = options.isAnnouncement;
        DatabaseService* data = &databaseService_;
        const QString chatId = chat.id;
        // Owns copies of the text and the details, because retryOnDbLock may call it again after a
        // pause.
        std::function<Message()> write = [data, chatId, content, send] {
            return data->sendTextMessage(chatId, content, send);
        };
        // Only lock errors are repeated. Any other error, or a lock that outlasts the attempts,
        // leaves sendSteps and brings in the safety net, which tries to store the text as a failed
        // row.
        co_await retryOnDbLock<Message>(std::move(write));
        if (!*alive) co_return false;
        // Comes after the write because it is an update by id and would match nothing before the
        // row exists.
        co_await stampOriginDeviceId(messageId, userId);
        if (!*alive) co_return false;
        initializeMessageStatus(messageId);
        Logger::info(QStringLiteral("💾 Stored ") + options.messageType + QStringLiteral(" message locally with status ") +
                     QStringLiteral("sending") + QStringLiteral(": ") + messageId);
    } else {
        Logger::info(QStringLiteral("🔄 RETRY: Message already exists, cleaning up encryption data first"));
        // The row is what the message was: its quote, forward and announcement go again as
        // stored, whatever the caller knew of them.
        const SendOptions stored = MessageRetryService::resendOptionsOf(*existing);
        options.replyToMessageId = stored.replyToMessageId;
        options.replyPreviewContent = stored.replyPreviewContent;
        options.replyMediaPath = stored.replyMediaPath;
        options.replyMessageType = stored.replyMessageType;
        options.isForwarded = stored.isForwarded;
        options.forwardedFrom = stored.forwardedFrom;
        options.forwardCount = stored.forwardCount;
        options.isAnnouncement = stored.isAnnouncement;
        // What an earlier attempt left behind is removed before the status returns to "sending",
        // because the content is encrypted anew below and must not be mixed with older key data.
        cleanupEncryptionData(messageId);
        // Forgets the refusal noted for the previous attempt, so what is recorded afterwards
        // describes this one.
        send_failure_reason::clearRefusal(messageId);
        Logger::info(QStringLiteral("🔄 RETRY: Resetting message status to sending for: ") + messageId);
        co_await updateMessageStatus(owner, messageId, QStringLiteral("sending"));
        if (!*alive) co_return false;
        initializeMessageStatus(messageId);
        Logger::info(QStringLiteral("🔄 RETRY: Message ready for re-send: ") + messageId);
    }

    // The next answer selects group or pairwise encryption. Dropping the cached one first keeps an
    // outdated entry from choosing the wrong kind of key.
    invalidateGroupConversationCache(conversationId);
    const bool isGroup = co_await isGroupConversation(conversationId);
    if (!*alive) co_return false;

    // An empty preview is treated as none, so no ciphertext is made for it and both reply columns
    // are left out of the server row.
    const bool withReplyPreview = options.replyPreviewContent && !options.replyPreviewContent->isEmpty();
    const QString replyPreview = withReplyPreview ? cutReplyPreview(*options.replyPreviewContent) : QString();
    Encrypted encrypted;
    // The catch blocks below only set these flags; the status updates follow after the try,
    // because co_await is not allowed inside a handler.
    bool failed = false;
    bool deferred = false;
    QString error;
    if (isGroup) {
        if (!deps_.chatLibraryInitialized()) throw StateError(QString::fromUtf8(ChatLibraryState::kNotInitialized));
        auto encryption = deps_.encryption();
        const bool hasKeys = co_await encryption->hasUserKeys(userId);
        if (!*alive) co_return false;
        // Nothing can be encrypted for the group without the user's own keys, so the row is closed
        // as "failed" here instead of staying at "sending".
        if (!hasKeys) {
            Logger::error(QStringLiteral("❌ Group send aborted: no device keys yet for ") + userId +
                          QStringLiteral(" — marking as failed"));
            co_await updateMessageStatus(owner, messageId, QStringLiteral("failed"));
            co_return false;
        }
        try {
            // Key and epoch come from the same answer and have to stay together: the epoch is sent
            // along with the row and must name the very key the content was encrypted with.
            GroupSendKey key = co_await encryption->ensureGroupEncryptionForSend(userId, conversationId);
            encrypted.epoch = key.epoch;
            crypto::SecureBytes groupKey = key.groupKey;
            encrypted.content = co_await encryption->encryptGroupMessage(content, groupKey);
            if (withReplyPreview) {
                // The preview gets a key object of its own, taken again from the answer, and does
                // not reuse the one already passed to the content's encryption.
                crypto::SecureBytes previewKey = key.groupKey;
                encrypted.replyPreview = co_await encryption->encryptGroupMessage(replyPreview, previewKey);
                Logger::info(QStringLiteral("🔐 Group reply preview encrypted (epoch ") + QString::number(key.epoch) +
                             QStringLiteral(")"));
            }
            Logger::info(QStringLiteral("🔐 Group message encrypted (epoch ") + QString::number(key.epoch) +
                         QStringLiteral(") conversation: ") + conversationId);
        } catch (const TransientNetworkException& e) {
            // This handler has to precede the general one, which would otherwise treat a passing
            // network fault as a final failure.
            deferred = true;
            error = QString::fromUtf8(e.what());
        } catch (...) {
            failed = true;
            error = core::currentExceptionText();
        }
        if (!*alive) co_return false;
        if (deferred) {
            Logger::warning(QStringLiteral("🌐 Group text send deferred (offline): ") + error + QStringLiteral(" — keeping message ") +
                            messageId + QStringLiteral(" as `sending` for auto-retry on reconnect"));
            // The status is deliberately left untouched here: the row stays at "sending", and the
            // callback is how the rest of the program learns that a send is waiting.
            if (onSendDeferred_) onSendDeferred_();
            co_return false;
        }
        if (failed) {
            Logger::error(QStringLiteral("❌ Group E2EE failed for ") + conversationId +
                          QStringLiteral(" — marking message as failed (user can retry): ") + error);
            co_await updateMessageStatus(owner, messageId, QStringLiteral("failed"));
            co_return false;
        }
    } else {
        bool noPeer = false;
        try {
            std::optional<QString> peer = options.recipientId;
            // Looked up only when the caller named no recipient. An empty answer is kept apart
            // from an error, so the log can say that no peer was found.
            if (!peer) peer = co_await getRecipientFromConversation(conversationId, userId);
            if (!peer) {
                noPeer = true;
            } else {
                // The peer lookup waited: only the sending account's row is repaired.
                const auto chat = statusManager_->stillOwns(owner) ? databaseService_.getChatById(conversationId)
                                                                   : std::nullopt;
                // A chat may have been stored before its peer was known. Now that the peer is at
                // hand, the placeholder in the local chat row is replaced; any other participant
                // is left alone.
                if (chat && chat->participantId == QStringLiteral("unknown")) {
                    Logger::info(QStringLiteral("🔧 Repairing placeholder peer of ") + conversationId + QStringLiteral(" -> ") +
                                 *peer);
                    databaseService_.updateChatParticipant(conversationId, *peer);
                }
                auto encryption = deps_.encryption();
                // Content and preview are encrypted by separate calls for the same peer and
                // conversation, so each has its own ciphertext and metadata in the server row.
                encrypted.content = co_await encryption->encryptMessage(content, userId, *peer, conversationId);
                if (withReplyPreview) {
                    encrypted.replyPreview = co_await encryption->encryptMessage(replyPreview, userId, *peer, conversationId);
                    Logger::info(QStringLiteral("🔐 Reply preview encrypted for conversation: ") + conversationId);
                }
                Logger::info(QStringLiteral("🔐 Message encrypted for conversation: ") + conversationId);
            }
        } catch (...) {
            failed = true;
            error = core::currentExceptionText();
        }
        if (!*alive) co_return false;
        if (noPeer) {
            Logger::warning(QStringLiteral("⚠️ No recipient key found - marking as failed (user can retry manually)"));
            co_await updateMessageStatus(owner, messageId, QStringLiteral("failed"));
            co_return false;
        }
        if (failed) {
            Logger::warning(QStringLiteral("⚠️ Encryption failed - marking as failed (user can retry manually): ") + error);
            // Noted before the status changes, so whoever reacts to "failed" can already find the
            // reason.
            send_failure_reason::record(messageId, error);
            co_await updateMessageStatus(owner, messageId, QStringLiteral("failed"));
            co_return false;
        }
    }

    // The readable text does not go into this row: the content column is empty and the message
    // travels in the encrypted column with its metadata. The status is "sent" from the start,
    // because the existence of the row on the server is what that status says.
    QJsonObject row{{QStringLiteral("id"), messageId},
                    {QStringLiteral("conversation_id"), conversationId},
                    {QStringLiteral("sender_id"), userId},
                    {QStringLiteral("content"), QString()},
                    {QStringLiteral("encrypted_content"), encrypted.content.encryptedContent},
                    {QStringLiteral("encryption_metadata"), toQJson(encrypted.content.toJson())},
                    {QStringLiteral("is_encrypted"), true},
                    {QStringLiteral("message_type"), options.messageType},
                    {QStringLiteral("status"), QStringLiteral("sent")},
                    {QStringLiteral("status_order"), 1},
                    {QStringLiteral("is_forwarded"), options.isForwarded},
                    {QStringLiteral("forward_count"), options.forwardCount},
                    {QStringLiteral("is_announcement"), options.isAnnouncement}};
    // The column is left out for pairwise messages, which have no epoch.
    if (encrypted.epoch) row.insert(QStringLiteral("encryption_epoch"), *encrypted.epoch);
    if (options.replyToMessageId) row.insert(QStringLiteral("reply_to_message_id"), *options.replyToMessageId);
    if (encrypted.replyPreview) {
        row.insert(QStringLiteral("encrypted_reply_preview"), encrypted.replyPreview->encryptedContent);
        row.insert(QStringLiteral("reply_encryption_metadata"), toQJson(encrypted.replyPreview->toJson()));
    }
    if (options.forwardedFrom && !options.forwardedFrom->isEmpty())
        row.insert(QStringLiteral("forwarded_from"), *options.forwardedFrom);

    // The account changed while the text was sealed: its row waits for its owner's next sign-in.
    if (!statusManager_->stillOwns(owner)) {
        Logger::info(QStringLiteral("📤 Send stopped before its insert: the account changed: ") + messageId);
        co_return false;
    }
    // Captures the row by value and builds a new query on each call, since the attempts may run it
    // several times. The lambda is a coroutine that reads its captures after suspending, so the
    // closure must outlive the running call; it is moved into the query service for that.
    auto insert = [row]() -> QCoro::Task<QJsonValue> {
        // A named query: the GCC 12 workaround (core/async.h).
        supabase::PostgrestQuery query = supabase::SupabaseClient::instance().from(QStringLiteral("messages"));
        // Asks for the inserted row back, because its creation time is read from the answer below.
        query.insert(row).select().single();
        QJsonValue answer = co_await query.execute();
        co_return answer;
    };
    // Four outcomes leave the try block: a result that reports success or not, a duplicate,
    // another database error, or an error text alone. The branches below take them in that order,
    // and exactly one of them settles the message.
    std::optional<QueryResult<QJsonValue>> result;
    bool duplicate = false;
    bool databaseError = false;
    QString insertError;
    try {
        result = co_await SupabaseQueryService::query(QStringLiteral("insert_text_message"), std::move(insert),
                                                      kInsertAttempts, kInsertTimeout);
    } catch (const supabase::PostgrestException& e) {
        // The id is already taken on the server. As ids are unique to a message and reused on a
        // resend, this is the trace of an earlier insert that arrived.
        if (e.isUniqueViolation()) {
            duplicate = true;
        } else {
            databaseError = true;
            insertError = e.message();
        }
    } catch (...) {
        insertError = core::currentExceptionText();
    }
    if (!*alive) co_return false;

    if (result && result->success) {
        const QJsonValue createdAt = result->data->toObject().value(QStringLiteral("created_at"));
        // The server time is an addition only: if it is missing, cannot be parsed, or the account
        // has changed, the message still counts as sent.
        if (createdAt.isString() && statusManager_->stillOwns(owner)) {
            if (const auto time = core::DateTime::tryParse(createdAt.toString())) {
                databaseService_.updateMessageServerTimestamp(messageId, *time);
                Logger::info(QStringLiteral("⏰ Stored server timestamp for sync: ") + createdAt.toString() +
                             QStringLiteral(" (display time unchanged)"));
            }
        }
        co_await updateMessageStatus(owner, messageId, QStringLiteral("sent"));
        Logger::info(QStringLiteral("Message sent to Supabase successfully: ") + messageId);
        if (isGroup) {
            Logger::info(QStringLiteral("DELIVERY_AUDIT: group_send mid=") + messageId.left(8) + QStringLiteral(" conv=") +
                         conversationId + QStringLiteral(" type=") + options.messageType +
                         QStringLiteral(" encrypted=true epoch=") + QString::number(encrypted.epoch.value_or(-1)));
        }
        co_return true;
    }
    if (result) {
        const QString refusal = result->error;
        // An unsuccessful result does not prove that the row is missing, so the server is asked
        // before the message is given up.
        const bool onServer = co_await recoverAmbiguousInsert(owner, messageId, QStringLiteral("Failed to insert text message: ") +
                                                                             refusal);
        // The alive flag is tested before the status manager is used, because the call above
        // waited. The refusal is noted only if the row was not found and the error text reads as
        // one from the server.
        if (!onServer && *alive && statusManager_->stillOwns(owner) && send_failure_reason::isServerRefusal(refusal))
            send_failure_reason::recordRefusal(messageId);
        co_return onServer;
    }
    if (duplicate) {
        Logger::info(QStringLiteral("✅ Message ") + messageId + QStringLiteral(" already on server (duplicate key recovery)"));
        const bool adopted = co_await adoptDuplicateRow(owner, messageId);
        co_return adopted;
    }
    // The server itself answered with an error here, so there is no lost answer to clear up and no
    // probe is made.
    if (databaseError) {
        Logger::warning(QStringLiteral("⚠️ Database error - storing encrypted message for retry: ") + insertError);
        co_await updateMessageStatus(owner, messageId, QStringLiteral("failed"));
        co_return false;
    }
    // Reached when an exception other than a database error ended the insert, such as a lost
    // connection. The row may or may not have been stored.
    const bool onServer = co_await recoverAmbiguousInsert(owner, messageId, insertError);
    co_return onServer;
}

// Answers true on each path, since the duplicate key already shows that the row is on the server.
// The read-back only adds the server's time and status, and if it fails the message is settled as
// "sent".
QCoro::Task<bool> MessageService::adoptDuplicateRow(AccountSessionTag owner, QString messageId) {
    auto alive = alive_;
    std::optional<QJsonObject> row;
    try {
        supabase::PostgrestQuery query = supabase::SupabaseClient::instance().from(QStringLiteral("messages"));
        query.select(QStringLiteral("created_at, status")).eq(QStringLiteral("id"), messageId).single();
        query.timeout(kDirectReadTimeoutMs);
        auto reading = core::withTimeout(query.execute(), kDirectReadTimeoutMs);
        const QJsonValue answer = co_await std::move(reading);
        row = answer.toObject();
    } catch (...) {
        Logger::warning(QStringLiteral("⚠️ Duplicate-key read-back failed for ") + messageId + QStringLiteral(": ") +
                        core::currentExceptionText());
    }
    if (!*alive) co_return true;
    QString status = QStringLiteral("sent");
    if (row && statusManager_->stillOwns(owner)) {
        const QJsonValue createdAt = row->value(QStringLiteral("created_at"));
        if (createdAt.isString()) {
            if (const auto time = core::DateTime::tryParse(createdAt.toString()))
                databaseService_.updateMessageServerTimestamp(messageId, *time);
        }
        const QJsonValue serverStatus = row->value(QStringLiteral("status"));
        // The row may have moved on since the earlier insert, so its present status is adopted in
        // place of "sent".
        if (serverStatus.isString()) status = serverStatus.toString();
    }
    co_await updateMessageStatus(owner, messageId, status);
    co_return true;
}

// Separates three cases: the probe threw, the row is absent, or the row is there. The first two
// mark the message "failed" and answer false; the third takes over the status found on the server
// and answers true. A message that did arrive is thus not offered for a needless resend.
QCoro::Task<bool> MessageService::recoverAmbiguousInsert(AccountSessionTag owner, QString messageId, QString error) {
    auto alive = alive_;
    std::optional<QString> status;
    bool probeFailed = false;
    QString probeError;
    try {
        status = co_await probeMessageOnServer(messageId);
    } catch (...) {
        probeFailed = true;
        probeError = core::currentExceptionText();
    }
    if (!*alive) co_return false;
    if (probeFailed) {
        Logger::warning(QStringLiteral("⚠️ Insert failed and server probe also failed (") + probeError +
                        QStringLiteral(") — marking as failed (will self-heal via reconciliation): ") + error);
        co_await updateMessageStatus(owner, messageId, QStringLiteral("failed"));
        co_return false;
    }
    if (!status) {
        Logger::warning(QStringLiteral("⚠️ Insert failed and ") + messageId +
                        QStringLiteral(" is NOT on the server — marking as failed (user can retry manually): ") + error);
        co_await updateMessageStatus(owner, messageId, QStringLiteral("failed"));
        co_return false;
    }
    Logger::info(QStringLiteral("✅ Insert error was ambiguous — ") + messageId + QStringLiteral(" is on the server (status=") +
                 *status + QStringLiteral("); treating send as successful: ") + error);
    co_await updateMessageStatus(owner, messageId, *status);
    co_return true;
}

// An empty answer means that the server replied and has no such row. A failure to reach it leaves
// as an exception, and the caller keeps the two apart.
QCoro::Task<std::optional<QString>> MessageService::probeMessageOnServer(QString messageId) {
    supabase::PostgrestQuery query = supabase::SupabaseClient::instance().from(QStringLiteral("messages"));
    // A missing row is an expected outcome here, so maybeSingle is used, which answers with no
    // object where single would raise an error.
    query.select(QStringLiteral("id, status")).eq(QStringLiteral("id"), messageId).maybeSingle();
    query.timeout(kProbeTimeoutMs);
    // The time-out of the clock as well: a late answer never lands.
    auto reading = core::withTimeout(query.execute(), kProbeTimeoutMs);
    const QJsonValue answer = co_await std::move(reading);
    if (!answer.isObject()) co_return std::nullopt;
    const QJsonValue status = answer.toObject().value(QStringLiteral("status"));
    // A row whose status is not a string is still proof of arrival, so it counts as "sent".
    co_return status.isString() ? status.toString() : QStringLiteral("sent");
}

// The return value is about sending, so it is false even when the text was saved. A failed row in
// the database is tried first, and the queue only if that throws.
QCoro::Task<bool> MessageService::safetyNet(QString content, QString conversationId, SendOptions options,
                                            QString messageId, QString error) {
    auto alive = alive_;
    // Taken before the first wait, so the row is later written to the database the failure belongs
    // to and not to that of an account signed in since.
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    Logger::error(QStringLiteral("STORAGE ERROR: Failed to save message locally: ") + error);
    std::optional<QString> userId;
    bool saved = false;
    QString netError;
    try {
        userId = currentUserId();
        if (!userId) userId = co_await deps_.storedUserId();
        if (!*alive) co_return false;
        // Only plain text is rebuilt here. With another type or no known user the method ends at
        // this line, so the queue below is not used either.
        if (!userId || options.messageType != u"text") co_return false;
        ChatSession::requireStillCurrent(session);
        const Chat chat = co_await databaseService_.getOrCreateChatForConversation(conversationId, *userId);
        if (!*alive) co_return false;
        const qint64 sequence = databaseService_.getNextSequenceNumber();
        // Keeps the id of the original send, so a resend by the user continues the same message.
        // The status is "failed" from the beginning because no send is running any more.
        auto row = newLocalRow(messageId, chat.id, *userId, QStringLiteral("text"), QStringLiteral("failed"),
                               QStringLiteral("[]"), core::DateTime::now(), sequence);
        row.content = content;
        row.isForwarded = false;
        row.forwardCount = 0;
        const auto device = co_await thisDeviceId(*userId);
        if (!*alive) co_return false;
        if (device) row.originDeviceId = *device;
        ChatSession::dbOf(session).insert(row);
        saved = true;
    } catch (...) {
        netError = core::currentExceptionText();
    }
    if (!*alive) co_return false;
    if (saved) {
        Logger::info(QStringLiteral("SAFETY NET: Saved failed message to DB — user can retry"));
        co_return false;
    }
    Logger::error(QStringLiteral("SAFETY NET: Could not save failed message: ") + netError);
    // Reached only when the database write threw. The entry stays queued until a pass of
    // recoverPendingMessages can store it.
    co_await saveToPendingQueue(content, conversationId, messageId, options.messageType);
    co_return false;
}

// The status changes of a send pass through here with the tag taken when it began, and with a
// source that marks them as coming from the sender's side.
QCoro::Task<> MessageService::updateMessageStatus(AccountSessionTag owner, QString messageId, QString status) {
    co_await statusManager_->updateMessageStatusUnder(std::move(owner), std::move(messageId), std::move(status),
                                                      StatusUpdateSource::sending);
}

// Writes a log line and nothing else. The "sending" status itself comes from storing the row or,
// on a resend, from the status update made just before.
void MessageService::initializeMessageStatus(const QString& messageId) {
    Logger::info(QStringLiteral("🆕 ATOMIC: Initialized message ") + messageId + QStringLiteral(" with status: sending"));
}

template <typename T>
QCoro::Task<T> MessageService::retryOnDbLock(std::function<T()> write) {
    // Pauses grow with the attempt: 500 ms after the first failure, 1000 ms after the second, and
    // the third is passed on, so the pauses add up to 1.5 seconds at most. The sleep stands after
    // the handler because co_await cannot be used inside it.
    for (int attempt = 1;; ++attempt) {
        QString error;
        try {
            T value = write();
            co_return value;
        } catch (...) {
            error = core::currentExceptionText();
            // The bare throw passes on the original exception with its type, so callers can still
            // tell errors apart.
            if (!isLockLike(error) || attempt >= kDbLockAttempts) throw;
        }
        Logger::warning(QStringLiteral("DB locked on attempt ") + QString::number(attempt) + QStringLiteral("/") +
                        QString::number(kDbLockAttempts) + QStringLiteral(" — retrying in ") +
                        QString::number(attempt * 500) + QStringLiteral("ms..."));
        co_await core::sleep(attempt * 500LL);
    }
}

// The template's body is in this source file, so other source files can link only to the types
// instantiated here. A new return type needs its own line.
template QCoro::Task<Message> MessageService::retryOnDbLock<Message>(std::function<Message()>);
template QCoro::Task<bool> MessageService::retryOnDbLock<bool>(std::function<bool()>);

// Answers from memory when the cached id belongs to the same user, and reads it from the key store
// otherwise. A failed or empty read is not remembered, so the next call tries again. Callers get
// no value instead of an exception and store their row without the id.
QCoro::Task<std::optional<QString>> MessageService::thisDeviceId(QString userId) {
    if (cachedDeviceId_ && cachedDeviceIdUserId_ == userId) {
        const QString cached = *cachedDeviceId_;
        co_return cached;
    }
    auto alive = alive_;
    try {
        auto encryption = deps_.encryption();
        const auto id = co_await encryption->readDeviceKeyId(userId);
        if (!*alive) co_return std::nullopt;
        if (!id || id->isEmpty()) co_return std::nullopt;
        // Both members are set with no wait between them, so a cached id is not seen beside
        // another user's name.
        cachedDeviceIdUserId_ = userId;
        cachedDeviceId_ = *id;
        co_return id;
    } catch (...) {
        Logger::warning(QStringLiteral("ORIGIN: could not read this device id for ") + userId + QStringLiteral(": ") +
                        core::currentExceptionText());
    }
    co_return std::nullopt;
}

// An extra that must not stop a send: without a device id it does nothing, and a failing update is
// only logged. The session is taken before the wait so that the update goes to the database
// holding the row.
QCoro::Task<> MessageService::stampOriginDeviceId(QString messageId, QString userId) {
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    const auto device = co_await thisDeviceId(userId);
    if (!device) co_return;
    try {
        ChatSession::dbOf(session).execute(QStringLiteral("UPDATE messages SET origin_device_id = ? WHERE id = ?"),
                                         {*device, messageId});
    } catch (...) {
        Logger::warning(QStringLiteral("ORIGIN: could not stamp ") + messageId + QStringLiteral(": ") +
                        core::currentExceptionText());
    }
}

QCoro::Task<std::optional<QString>> MessageService::waitForAuth() {
    auto alive = alive_;
    const qint64 deadline = core::clock().monotonicMs() + kAuthWaitMs;
    // Sleeps before each look, as the caller has just found nobody signed in. With exact timing
    // the looks come at 300 ms, 600 ms and so on; the one begun at 4800 ms ends at 5100 ms,
    // slightly past the limit.
    while (core::clock().monotonicMs() < deadline) {
        co_await core::sleep(kAuthPollMs);
        // A disposed service waits for nobody: who signs in next is another stack's.
        if (!*alive || isDisposed_) co_return std::nullopt;
        const auto user = currentUserId();
        if (user) co_return user;
    }
    co_return std::nullopt;
}

// Prepares a stored row for being encrypted again. Errors are logged and not passed on, so the
// resend goes ahead even if something could not be removed.
void MessageService::cleanupEncryptionData(const QString& messageId) {
    Logger::info(QStringLiteral("🧹 CLEANUP: Starting encryption cleanup for message: ") + messageId);
    try {
        ChatDatabase& db = ChatSession::requireDb();
        const auto row = db.getMessageById(messageId);
        if (!row) {
            Logger::warning(QStringLiteral("⚠️ CLEANUP: Message not found: ") + messageId);
            return;
        }
        // A path beginning with "http" points to a remote copy, so there is no local file to
        // delete.
        if (row->encryptedMediaPath && !row->encryptedMediaPath->isEmpty() &&
            !row->encryptedMediaPath->startsWith(QStringLiteral("http"))) {
            try {
                // Only a file of the program's own folders is ever deleted, whatever the row says.
                const QString path = MediaPathResolver::resolve(*row->encryptedMediaPath);
                if (QFileInfo::exists(path) && MediaPathResolver::isOwnMediaFile(path)) {
                    // The throw leads to the handler just below, so a file that cannot be deleted
                    // is logged and the columns are still cleared.
                    if (!QFile::remove(path)) throw std::runtime_error("remove failed");
                    Logger::info(QStringLiteral("✅ CLEANUP: Deleted encrypted file: ") + path);
                }
            } catch (...) {
                Logger::warning(QStringLiteral("⚠️ CLEANUP: Could not delete encrypted file: ") + core::currentExceptionText());
            }
        }
        // Bytes already uploaded can be read only with the iv and tag they were encrypted with, so
        // the row keeps both. The local encrypted file has been dealt with above in either case.
        if (row->uploadStatus && *row->uploadStatus == u"completed") {
            Logger::info(QStringLiteral("✅ CLEANUP: uploadStatus=completed — preserving iv/authTag (bytes are in remote "
                                        "storage; wiping would orphan them)"));
            return;
        }
        // Clears only what encryption produced and sets the flags to match. The content and the
        // original media path are not named here, so the resend can start from them.
        db.execute(QStringLiteral("UPDATE messages SET iv = NULL, auth_tag = NULL, key_id = NULL, encrypted_content = NULL, "
                                  "encrypted_media_path = NULL, encryption_error = NULL, is_encrypted = 0, "
                                  "encryption_status = 'none' WHERE id = ?"),
                   {messageId});
        Logger::info(QStringLiteral("✅ CLEANUP: Encryption data cleared from database for: ") + messageId);
        Logger::info(QStringLiteral("✅ CLEANUP: Message ready for fresh retry (original data preserved)"));
    } catch (...) {
        Logger::error(QStringLiteral("❌ CLEANUP: Error during encryption cleanup for ") + messageId + QStringLiteral(": ") +
                      core::currentExceptionText());
    }
}

// The last place a message can be kept when the database does not take it. The owner is stored
// with the entry because recovery passes over entries of other accounts. If this write fails too,
// the loss is only logged.
QCoro::Task<> MessageService::saveToPendingQueue(QString content, QString conversationId, QString messageId,
                                                 QString type, std::optional<QString> mediaPath) {
    std::optional<QString> owner;
    try {
        owner = currentUserId();
    } catch (...) {
    }
    if (!owner) owner = co_await deps_.storedUserId();
    try {
        PendingQueueEntry entry;
        entry.messageId = messageId;
        entry.conversationId = conversationId;
        entry.type = type;
        entry.content = content;
        entry.mediaPath = mediaPath;
        // Recovery parses this text back and uses it as the creation time, so the message keeps
        // the time of its failed send and not that of the later recovery.
        entry.timestamp = core::DateTime::now().toIso8601String();
        entry.ownerId = owner;
        const int count = pending_message_queue::append(entry);
        Logger::info(QStringLiteral("LAST RESORT: Message ") + messageId + QStringLiteral(" saved to pending queue (") +
                     QString::number(count) + QStringLiteral(" total)"));
    } catch (...) {
        Logger::error(QStringLiteral("LAST RESORT: Failed to save to pending queue: ") + core::currentExceptionText());
    }
}

}  // namespace velm::chat
