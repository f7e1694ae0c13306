/*
 * Takes the conversations a wake-up fetched and works through them one after another: local chat,
 * participants, group keys, then the rows. processMessage decrypts one row, stores it or applies
 * its edit, and returns a JSON object whose flags steer the rest of processConversations: what is
 * downloaded, notified and acknowledged. The account may change at any await, so the session taken
 * at the start is compared again before later steps, and a mismatch throws. A row that could not
 * be saved is queued in the preferences and left unacknowledged.
 */
#include "velm_chat/services/background/background_ingest.h"
#include "core/json_number.h"

#include "core/async.h"
#include "core/date_time.h"
#include "core/named_ports.h"
#include "platform/preferences.h"
#include "supabase/auth_client.h"
#include "supabase/supabase_client.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/models/chat_message.h"
#include "velm_chat/services/background/background_acks.h"
#include "velm_chat/services/background/background_media.h"
#include "velm_chat/services/background/background_notification.h"
#include "velm_chat/services/background/placeholder_user.h"
#include "velm_chat/services/background/background_reactions.h"
#include "velm_chat/services/background/background_services.h"
#include "velm_chat/services/data/bg_write_port.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/data/preference_json.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/inbound/incoming_row.h"
#include "velm_chat/services/inbound/row_decryption.h"
#include "velm_chat/services/session/signed_in_user.h"
#include "velm_chat/services/transfer/media_auto_download_prefs.h"
#include "velm_chat/utils/logger.h"
#include "velm_chat/utils/view_once_marker.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QUrl>

namespace velm::chat::background_ingest {

namespace {

// Upper bound of the failed-insert list in the preferences; beyond it the oldest entries are
// dropped.
constexpr qsizetype kFailedInsertsKept = 200;
// Bounds the message count that is logged for a chat. It plays no part in deciding whether a row
// is new; knownMessage() does that by id.
constexpr int kKnownWindow = 100;
// Takes the place of the text in the result object of an undecryptable row. It does not reach the
// database, because such a row is not stored.
const QString kUndecryptable = QStringLiteral("🔐 Message encrypted - refresh keys needed");
const QString kReplyUnavailable = QStringLiteral("Reply preview unavailable");

QString id8(const QString& id) { return id.left(8); }
bool nonEmpty(const std::optional<QString>& text) { return text && !text->isEmpty(); }
bool nonEmptyText(const QJsonValue& value) { return value.isString() && !value.toString().isEmpty(); }
// Accepts a flag sent as true or as the number 1. Text such as "true" does not count.
bool truthy(const QJsonValue& value) { return value == QJsonValue(true) || value == QJsonValue(1); }

// Missing, null and non-text values all come back as none, while an empty string stays a present
// value. Callers that need real content therefore test with nonEmpty() as well.
std::optional<QString> textOf(const QJsonObject& row, const char* key) {
    const QJsonValue value = row.value(QLatin1String(key));
    if (!value.isString()) return std::nullopt;
    return value.toString();
}

// Throws when the account's session is not the one this batch started under: nothing of
// it may be written into the next one's database.
void requireSameSession(const std::shared_ptr<ChatSession>& session) {
    // Needed again after an await: while the coroutine was suspended the user may have signed out
    // or changed account, and DatabaseService::instance() is not tied to the session held here.
    if (!ChatSession::stillCurrent(session)) throw std::runtime_error("the chat session changed during the wake-up");
}

// Returns the row's own metadata object when it has a text iv. Otherwise, for an encrypted row
// with ciphertext, it builds one from separate columns. If no iv is found there either, the row's
// metadata is returned as it was, possibly none.
std::optional<QJsonObject> metadataOf(const QJsonObject& row, const QString& id, bool encrypted,
                                      const std::optional<QString>& ciphertext) {
    std::optional<QJsonObject> metadata = incoming_row::objectOrJsonText(row.value(QStringLiteral("encryption_metadata")));
    if ((!metadata || !metadata->value(QStringLiteral("iv")).isString()) && encrypted && nonEmpty(ciphertext)) {
        // Each value has two possible column names and the first one holding text wins, even if
        // that text is empty. The rebuilt object contains nothing but iv and, when there is one,
        // authTag, which are the key names the decryption in processMessage reads.
        const QString iv = row.value(QStringLiteral("iv")).isString() ? row.value(QStringLiteral("iv")).toString()
                                                                       : row.value(QStringLiteral("encryption_iv")).toString();
        const QString tag = row.value(QStringLiteral("auth_tag")).isString()
                                ? row.value(QStringLiteral("auth_tag")).toString()
                                : row.value(QStringLiteral("authTag")).toString();
        if (!iv.isEmpty()) {
            QJsonObject recovered{{QStringLiteral("iv"), iv}};
            if (!tag.isEmpty()) recovered.insert(QStringLiteral("authTag"), tag);
            Logger::info(QStringLiteral("SYNC: Recovered encryption metadata from iv/auth_tag for ") + id);
            return recovered;
        }
    }
    return metadata;
}

// The key names are parameters because one metadata object can hold two parts: iv/authTag for the
// message and captionIv/captionAuthTag for the caption. A missing tag becomes none, a missing iv
// an empty string.
EncryptedData encryptedPart(const QString& ciphertext, const QJsonObject& metadata, const QString& ivKey,
                            const QString& tagKey) {
    const QJsonValue tag = metadata.value(tagKey);
    return EncryptedData{ciphertext, metadata.value(ivKey).toString(),
                         tag.isString() ? std::optional<QString>(tag.toString()) : std::nullopt};
}

// One part (reply preview, caption) with one try; none when it does not open.
QCoro::Task<std::optional<QString>> decryptPart(std::shared_ptr<RowDecryption> decryption, EncryptedData data,
                                                QString userId, std::optional<QString> peer, QString conversationId,
                                                std::optional<qint64> epoch, QString failureLog) {
    // Failures stop here and turn into none, so processMessage can start a part early and await it
    // much later without an exception from the decryption. The arguments are taken by value
    // because the coroutine outlives the expression that started it.
    try {
        auto decrypting = decryption->decryptOnce(std::move(data), userId, peer, conversationId, epoch);
        QString plain = co_await std::move(decrypting);
        co_return plain;
    } catch (...) {
        Logger::info(failureLog + core::currentExceptionText());
    }
    co_return std::nullopt;
}

// Remembers a row that could not be stored, so that it can be fetched again later. A failure to
// write the preference is logged and not passed on, as the caller still has a result to return.
void queueFailedInsert(const QString& userId, const QString& conversationId, const QString& id) {
    try {
        const QString entry = conversationId + QLatin1Char('|') + id;
        qsizetype size = 0;
        // Reading, changing and writing back happen inside one update call. An entry already
        // listed keeps its place and is not added twice. With 200 entries, a new one makes 201 and
        // mid(1) drops the oldest.
        platform::Preferences::instance().update(bgFailedInsertsKey(userId), [&](const std::optional<QJsonValue>& value) {
            QStringList entries = preference_json::textList(value);
            if (!entries.contains(entry)) entries << entry;
            if (entries.size() > kFailedInsertsKept) entries = entries.mid(entries.size() - kFailedInsertsKept);
            size = entries.size();
            return std::optional<QJsonValue>(preference_json::listValue(entries));
        });
        Logger::warning(QStringLiteral("BG_SAVE_FAILED: queued ") + id + QStringLiteral(" for foreground re-fetch (list size=") +
                        QString::number(size) + QStringLiteral(")"));
    } catch (...) {
        Logger::warning(QStringLiteral("BG_SAVE_FAILED: could not persist failed-insert entry for ") + id +
                        QStringLiteral(": ") + core::currentExceptionText());
    }
}

// Tells the listener on the named port that a row was inserted, with the local chat's id as
// convId. Without a registered port there is nobody to tell. A failed send is just logged, since
// the row is already in the database.
void signalMainContext(const QString& conversationId, const QString& id) {
    try {
        const std::optional<core::SendPort> port = core::port_names::lookupPortByName(BgWritePort::kPortName);
        if (!port) return;
        port->send(QJsonObject{{QStringLiteral("event"), QStringLiteral("inserted")},
                               {QStringLiteral("convId"), conversationId},
                               {QStringLiteral("msgId"), id}});
        Logger::info(QStringLiteral("BG_WRITE_PORT: signaled main isolate for ") + id8(id) + QStringLiteral("... (conv=") +
                     conversationId + QStringLiteral(")"));
    } catch (...) {
        Logger::warning(QStringLiteral("BG_WRITE_PORT: send failed (non-fatal): ") + core::currentExceptionText());
    }
}

bool isDownloadType(const QString& type) {
    return type == u"image" || type == u"voice" || type == u"audio" || type == u"document" || type == u"video" ||
           type == u"sticker";
}

// A media location a sender may hand us: the backend's own storage only.
std::optional<QString> acceptedLocation(const std::optional<QString>& location, const QString& id) {
    if (!location || location->isEmpty()) return std::nullopt;
    // If the client cannot supply its URL, this stays an empty QUrl and the location is checked
    // against that. A refusal returns none, which processMessage stores as no media location.
    QUrl backend;
    try {
        backend = supabase::SupabaseClient::instance().url();
    } catch (...) {
    }
    if (incoming_row::isBackendStorageUrl(*location, backend)) return location;
    Logger::warning(QStringLiteral("BACKGROUND: refused media location of ") + id8(id) +
                    QStringLiteral("… — not the backend's storage"));
    return std::nullopt;
}

}  // namespace

QString bgFailedInsertsKey(const QString& userId) { return QStringLiteral("bg_failed_inserts_") + userId; }

// Works in two passes: first the participants the server listed, then the senders of rows that
// were not among them. The user's own id is skipped in both. Returns the number of profiles
// written and the number of placeholders.
std::pair<int, int> saveParticipants(const QJsonArray& participants, const QList<QJsonObject>& rows,
                                     const QString& userId) {
    DatabaseService& data = DatabaseService::instance();
    QSet<QString> listed;
    int members = 0;
    for (const QJsonValue& value : participants) {
        const QJsonObject participant = value.toObject();
        const QString id = participant.value(QStringLiteral("id")).toString();
        const QString username = participant.value(QStringLiteral("username")).toString();
        if (id.isEmpty()) continue;
        // Recorded before the username is looked at, so the second pass treats this person as
        // listed even when the lines below write no profile. A blank display name falls back to
        // the username.
        listed.insert(id);
        if (username.isEmpty() || id == userId) continue;
        const QString displayName = participant.value(QStringLiteral("display_name")).toString().trimmed();
        data.upsertUser(displayName.isEmpty() ? username : displayName, id, true, username);
        ++members;
    }
    int placeholders = 0;
    QSet<QString> senders;
    for (const QJsonObject& row : rows) {
        const QString sender = row.value(QStringLiteral("sender_id")).toString();
        // The senders set limits the lookup and the placeholder to one per person: five rows from
        // one unlisted sender lead to a single getUserById call.
        if (sender.isEmpty() || sender == userId || listed.contains(sender) || senders.contains(sender)) continue;
        senders.insert(sender);
        // A stored row already names the person: a placeholder would overwrite it.
        if (data.getUserById(sender)) continue;
        const QString shown = placeholder_user::displayName(sender);
        try {
            data.upsertUser(shown, sender, true, placeholder_user::username(sender));
        } catch (...) {
            // User names are unique: a sender whose id begins as another's takes its whole id,
            // rather than ending the conversation's ingest.
            data.upsertUser(shown, sender, true, placeholder_user::distinctUsername(sender));
        }
        ++placeholders;
    }
    return {members, placeholders};
}

// An encrypted name has the form ciphertext:iv:tag. A name that does not fit this form, or does
// not decrypt, is returned unchanged, so the caller has a name to show in each case.
QCoro::Task<QString> decryptFilename(QString conversationId, QString userId, QString name, QString senderId,
                                     std::shared_ptr<RowDecryption> decryption) {
    // Two cheap tests keep ordinary names away from the decryption. "a:b.txt" is too short;
    // "Meeting 10:30 notes.pdf" has 23 characters and passes the length test, but splits into two
    // parts and is returned as it is.
    if (!name.contains(QLatin1Char(':')) || name.size() <= 20) co_return name;
    const QStringList parts = name.split(QLatin1Char(':'));
    if (parts.size() < 3) co_return name;
    try {
        auto decrypting = decryption->decryptOnce(EncryptedData{parts[0], parts[1], parts[2]}, userId, senderId,
                                                  conversationId, std::nullopt);
        QString plain = co_await std::move(decrypting);
        Logger::info(QStringLiteral("SECURITY: Filename decrypted successfully"));
        co_return plain;
    } catch (...) {
        Logger::info(QStringLiteral("SECURITY: Could not decrypt filename, using as-is: ") + core::currentExceptionText());
    }
    co_return name;
}

// Decrypts one row and then stores it, applies it as an edit, or hands it to the reaction code.
// Only the reaction path can return none. A row without a text id or sender_id, or with an
// unreadable created_at, throws, and so does a session change before the write; a failed save is
// reported by bg_save_failed instead. conversationId selects keys, chatId is where the row is
// stored, and the two may differ.
QCoro::Task<std::optional<QJsonObject>> processMessage(QString conversationId, QString chatId, QString userId,
                                                       std::shared_ptr<RowDecryption> decryption, bool isEditUpdate,
                                                       bool isNew, QJsonObject row) {
    DatabaseService& data = DatabaseService::instance();
    // Taken before the first await, so the check ahead of the database writes compares against the
    // session this row began under.
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    const QJsonValue idValue = row.value(QStringLiteral("id"));
    const QJsonValue senderValue = row.value(QStringLiteral("sender_id"));
    if (!idValue.isString() || !senderValue.isString()) throw std::runtime_error("a row without a text id or sender_id");
    const QString id = idValue.toString();
    const QString sender = senderValue.toString();
    QString type = row.value(QStringLiteral("message_type")).toString();
    if (type.isEmpty()) type = QStringLiteral("text");
    QString content = row.value(QStringLiteral("content")).toString();
    const bool encrypted = row.value(QStringLiteral("is_encrypted")) == QJsonValue(true);
    const std::optional<QString> ciphertext = textOf(row, "encrypted_content");
    std::optional<QJsonObject> metadata = metadataOf(row, id, encrypted, ciphertext);
    const QJsonValue epochValue = row.value(QStringLiteral("encryption_epoch"));
    const std::optional<qint64> epoch = core::jsonInteger(epochValue);
    // An epoch means a group key, which is found by conversation and epoch, so no peer is named.
    // Without an epoch the key belongs to the pair and the sender is the peer.
    const std::optional<QString> peer = epoch ? std::nullopt : std::optional<QString>(sender);
    Logger::info(QStringLiteral("ENCRYPTION DEBUG for message ") + id + QStringLiteral(":"));
    Logger::info(QStringLiteral("   - isEncrypted: ") + (encrypted ? QStringLiteral("true") : QStringLiteral("false")));
    Logger::info(QStringLiteral("   - encryptedContent: ") + (ciphertext ? QStringLiteral("Present") : QStringLiteral("NULL")));

    // The reply preview and the caption, started now and awaited below.
    std::optional<QCoro::Task<std::optional<QString>>> replyDecrypting;
    const std::optional<QString> encryptedReply = textOf(row, "encrypted_reply_preview");
    const std::optional<QJsonObject> replyMetadata =
        incoming_row::objectOrJsonText(row.value(QStringLiteral("reply_encryption_metadata")));
    if (nonEmpty(encryptedReply) && replyMetadata) {
        replyDecrypting.emplace(decryptPart(decryption, encryptedPart(*encryptedReply, *replyMetadata, QStringLiteral("iv"),
                                                                      QStringLiteral("authTag")),
                                            userId, peer, conversationId, epoch,
                                            epoch ? QStringLiteral("SYNC: Failed to decrypt group reply preview: ")
                                                  : QStringLiteral("SYNC: Failed to decrypt reply preview: ")));
    }
    std::optional<QCoro::Task<std::optional<QString>>> captionDecrypting;
    // The caption needs both its ciphertext and its iv, whereas the tag may be missing. Captions
    // of the user's own rows are not opened.
    if (sender != userId && metadata && nonEmptyText(metadata->value(QStringLiteral("captionEncrypted"))) &&
        nonEmptyText(metadata->value(QStringLiteral("captionIv")))) {
        captionDecrypting.emplace(decryptPart(
            decryption,
            encryptedPart(metadata->value(QStringLiteral("captionEncrypted")).toString(), *metadata,
                          QStringLiteral("captionIv"), QStringLiteral("captionAuthTag")),
            userId, peer, conversationId, epoch,
            epoch ? QStringLiteral("SYNC: Failed to decrypt caption (group): ") : QStringLiteral("SYNC: Failed to decrypt caption: ")));
    }

    if (type == u"reaction") {
        background_reactions::ReactionRow reaction{row,       id,        conversationId, chatId,   userId, sender,
                                                   content, encrypted, ciphertext,     metadata, epoch};
        auto applying = background_reactions::processReaction(std::move(reaction), decryption.get());
        std::optional<QJsonObject> result = co_await std::move(applying);
        // The reply and caption texts are not used for a reaction. They are awaited all the same,
        // so no decryption of this row is still running when the method returns.
        if (replyDecrypting) co_await std::move(*replyDecrypting);
        if (captionDecrypting) co_await std::move(*captionDecrypting);
        co_return result;
    }

    bool undecryptable = false;
    // Decryption is tried when the flag, the ciphertext and the metadata are all present. In other
    // cases the content field is kept as the server sent it and the row is not counted as
    // undecryptable.
    if (encrypted && nonEmpty(ciphertext) && metadata) {
        auto decrypting = decryption->decryptWithRetries(
            encryptedPart(*ciphertext, *metadata, QStringLiteral("iv"), QStringLiteral("authTag")), userId, peer,
            conversationId, epoch, id, RowDecryption::backgroundMessageLogs());
        const std::optional<QString> plain = co_await std::move(decrypting);
        if (plain) content = *plain;
        else undecryptable = true;
    }

    // A download needs a new row, so an edit of a stored message does not fetch its media again.
    // It also needs metadata, which is handed on in the result together with the location.
    const bool backgroundDownload =
        isDownloadType(type) && nonEmptyText(row.value(QStringLiteral("media_url"))) && encrypted && metadata && isNew;
    if (backgroundDownload) Logger::info(QStringLiteral("BACKGROUND: ") + type + QStringLiteral(" message using background download"));
    const QJsonValue sizeValue = row.value(QStringLiteral("media_size"));
    const std::optional<qint64> size = core::jsonInteger(sizeValue);
    // The preferences may postpone other people's media by type and size. Such a row is stored as
    // pending and left out of the download list; the user's own media is not postponed.
    const bool deferred = backgroundDownload && sender != userId &&
                          MediaAutoDownloadPrefs::shouldDeferIncomingAutoMediaDownloadForType(type, size);
    const bool downloadNow = backgroundDownload && !deferred;

    const QString createdText = row.value(QStringLiteral("created_at")).toString();
    const std::optional<core::DateTime> created = core::DateTime::tryParse(createdText);
    // Checked before anything is written, as both the stored row and the insert call below need a
    // real time.
    if (!created) throw std::runtime_error(("unparsable created_at: " + createdText).toStdString());
    std::optional<QString> fileName = textOf(row, "original_filename");
    if (encrypted && fileName) {
        auto naming = decryptFilename(conversationId, userId, *fileName, sender, decryption);
        fileName = co_await std::move(naming);
    }
    std::optional<QString> replyPreview;
    if (replyDecrypting) {
        const std::optional<QString> quote = co_await std::move(*replyDecrypting);
        // Three outcomes: no encrypted quote leaves the preview unset, an opened quote becomes the
        // preview, and one that failed to open shows the fixed text, so the message still appears
        // as a reply.
        replyPreview = quote.value_or(kReplyUnavailable);
        if (quote) Logger::info(epoch ? QStringLiteral("SYNC: Group reply preview decrypted")
                                      : QStringLiteral("SYNC: Reply preview decrypted successfully"));
    }
    if (captionDecrypting) {
        const std::optional<QString> caption = co_await std::move(*captionDecrypting);
        if (caption && !caption->isEmpty()) {
            // The caption replaces the decrypted content, which may end in the view-once marker
            // U+E000. Replacing it alone would lose the marker, so it is put back onto the
            // caption. This is why the content has to be decrypted before this step.
            content = content.endsWith(QChar(0xE000)) ? view_once_marker::addVelmViewOnceToContent(*caption) : *caption;
        }
    }
    std::optional<QString> systemKind;
    // A system message carries its kind as the text field "k" of a JSON object in the content, so
    // {"k":"x"} gives x. Content of another shape leaves the kind unset.
    if (type == u"system") {
        const auto notice = incoming_row::objectOrJsonText(QJsonValue(content));
        if (notice && notice->value(QStringLiteral("k")).isString()) systemKind = notice->value(QStringLiteral("k")).toString();
    }
    const ChatMessage::EditMetadata edit = ChatMessage::editMetadataFromServerMap(row);
    const bool announcement = row.value(QStringLiteral("is_announcement")) == QJsonValue(true);
    const QJsonValue mediaUrl = row.value(QStringLiteral("media_url"));

    // Returns before any local write, so the row stays unknown here and a later fetch treats it as
    // new. The decryption_failed flag keeps it from being notified, but it still goes to
    // sendBatchAcknowledgments, which reports or defers it.
    if (undecryptable) {
        Logger::info(QStringLiteral("BACKGROUND: Skipping local save for decryption-failed message: ") + id8(id) +
                     QStringLiteral("..."));
        co_return QJsonObject{{QStringLiteral("id"), id},
                              {QStringLiteral("type"), type},
                              {QStringLiteral("content"), kUndecryptable},
                              {QStringLiteral("sender_id"), sender},
                              {QStringLiteral("created_at"), createdText},
                              {QStringLiteral("decryption_failed"), true}};
    }
    // The decryptions above may have suspended for a long time. From here on rows are written, so
    // the account has to be the same as at the start.
    requireSameSession(session);

    if (isEditUpdate) {
        try {
            // An edit without usable ciphertext replaces just the text and edit fields. Otherwise
            // the new ciphertext, iv and tag are stored together with the new plaintext, so that
            // the encrypted and readable forms in the row keep matching.
            if (!encrypted || !nonEmpty(ciphertext) || !metadata) {
                data.updateMessageAfterPlaintextEditFromServer(id, content, edit.isEdited, edit.editedAt);
            } else {
                const QJsonValue tag = metadata->value(QStringLiteral("authTag"));
                data.patchTextMessageCryptoAfterServerRewrap(
                    id, *ciphertext, metadata->value(QStringLiteral("iv")).toString(),
                    tag.isString() ? std::optional<QString>(tag.toString()) : std::nullopt, content, replyPreview,
                    std::nullopt, RewrapEdit{edit.isEdited, edit.editedAt});
            }
            Logger::info(QStringLiteral("BACKGROUND: Applied in-place edit for ") + id8(id) + QStringLiteral("…"));
        } catch (...) {
            Logger::warning(QStringLiteral("BACKGROUND: Failed to apply edit patch: ") + core::currentExceptionText());
        }
        // Returned even if the patch failed and was logged. The message was stored earlier, so
        // skip_delivery_ack keeps it out of the delivery batch, and needs_download is false
        // because an edit brings no media to fetch.
        co_return QJsonObject{{QStringLiteral("id"), id},
                              {QStringLiteral("type"), type},
                              {QStringLiteral("message_type"), type},
                              {QStringLiteral("content"), content},
                              {QStringLiteral("sender_id"), sender},
                              {QStringLiteral("created_at"), createdText},
                              {QStringLiteral("is_edited"), true},
                              {QStringLiteral("is_announcement"), announcement},
                              {QStringLiteral("original_filename"), fileName ? QJsonValue(*fileName) : QJsonValue()},
                              {QStringLiteral("needs_download"), false},
                              {QStringLiteral("media_url"), mediaUrl},
                              {QStringLiteral("encryption_metadata"), metadata ? QJsonValue(*metadata) : QJsonValue()},
                              {QStringLiteral("skip_delivery_ack"), true}};
    }

    const std::optional<QString> location = acceptedLocation(textOf(row, "media_url"), id);
    ChatMessage message;
    message.id = id;
    // The local chat, not the server's conversation: for a second conversation of the same pair
    // this is the first one's chat, and the message would not show there under conversationId.
    message.conversationId = chatId;
    message.senderId = sender;
    message.content = content;
    message.messageType = incoming_row::storedType(type);
    message.createdAt = created->toLocal();
    message.updatedAt = message.createdAt;
    message.mediaUrl = location;
    message.mediaDuration = incoming_row::integer(row, QStringLiteral("media_duration"));
    message.mediaSize = size;
    message.waveformData = textOf(row, "waveform_data");
    message.originalFilename = fileName;
    message.thumbnailPath = acceptedLocation(textOf(row, "thumbnail_path"), id);
    message.replyToMessageId = textOf(row, "reply_to_message_id");
    message.replyPreview = replyPreview;
    message.isEdited = edit.isEdited;
    message.editedAt = edit.editedAt;
    message.isAnnouncement = announcement;
    // Each reaction is its reactor's own row, applied on its own: a new message's claimed
    // map is not taken.
    message.reactions = QStringLiteral("{}");
    message.isEncrypted = encrypted;
    message.encryptedContent = ciphertext;
    message.encryptionMetadata = metadata;
    message.systemMessageType = systemKind;
    // A refused location cancels the download here, so the row is not left in the downloading
    // state with nothing to fetch. The same value goes out as needs_download, which keeps the
    // stored status and the download list in step.
    const bool downloading = downloadNow && location;
    if (downloading) {
        message.downloadStatus = DownloadStatus::downloading;
        message.downloadProgress = 0.0;
        message.downloadStartedAt = core::DateTime::now();
    } else if (deferred) {
        message.downloadStatus = DownloadStatus::pending;
    }
    // A failed insert does not end the batch. The flag is written into the result, where
    // processConversations uses it to leave the row out of downloads, notifications and
    // acknowledgements.
    bool saveFailed = false;
    try {
        auto inserting = data.insertMessageIfNotExists(std::move(message), *created);
        co_await std::move(inserting);
        Logger::info(QStringLiteral("BACKGROUND: Saved message: ") + id8(id) + QStringLiteral("... - Type: ") + type);
    } catch (...) {
        saveFailed = true;
        Logger::error(QStringLiteral("BG_SAVE_FAILED: Failed to save message ") + id8(id) + QStringLiteral("... (conv=") +
                      chatId + QStringLiteral(", type=") + type + QStringLiteral("): ") + core::currentExceptionText());
    }
    // The signal follows a completed insert, so a listener that reads the database on receiving it
    // can find the row. After a failure the row is queued for another fetch instead.
    if (saveFailed) queueFailedInsert(userId, chatId, id);
    else signalMainContext(chatId, id);
    co_return QJsonObject{{QStringLiteral("id"), id},
                          {QStringLiteral("type"), type},
                          {QStringLiteral("content"), content},
                          {QStringLiteral("sender_id"), sender},
                          {QStringLiteral("created_at"), createdText},
                          {QStringLiteral("is_edited"), edit.isEdited},
                          {QStringLiteral("is_announcement"), announcement},
                          {QStringLiteral("original_filename"), fileName ? QJsonValue(*fileName) : QJsonValue()},
                          {QStringLiteral("needs_download"), downloading},
                          {QStringLiteral("media_url"), location ? QJsonValue(*location) : QJsonValue()},
                          {QStringLiteral("media_size"), size ? QJsonValue(double(*size)) : QJsonValue()},
                          {QStringLiteral("encryption_epoch"), epoch ? QJsonValue(double(*epoch)) : QJsonValue()},
                          {QStringLiteral("encryption_metadata"), metadata ? QJsonValue(*metadata) : QJsonValue()},
                          {QStringLiteral("bg_save_failed"), saveFailed}};
}

// Handles the conversations strictly in sequence and each one's rows in the order received. Within
// a conversation the downloads start first, then come the notifications and the acknowledgements,
// and finally the downloads are awaited. Exceptions from the checks, the chat lookup or
// processMessage are not caught here, so they end the whole call and the remaining conversations
// are not handled.
QCoro::Task<> processConversations(QList<QJsonObject> conversations, Wake wake,
                                   std::shared_ptr<const BackgroundServices> services) {
    const std::optional<QString> me = threadClientUserId();
    if (!me) throw std::runtime_error("No authenticated user found");
    const QString userId = *me;
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    // The signed-in user and the open chat session come from different places. If they disagree,
    // one user's messages would be written into another's database, so nothing is begun.
    if (!session || session->account().owner() != userId) {
        throw std::runtime_error("the chat session is not the signed-in user's");
    }
    DatabaseService& data = DatabaseService::instance();
    for (const QJsonObject& conversation : conversations) {
        const QString conversationId = conversation.value(QStringLiteral("id")).toString();
        QList<QJsonObject> rows;
        for (const QJsonValue& value : conversation.value(QStringLiteral("messages")).toArray()) rows << value.toObject();
        const QString name = conversation.value(QStringLiteral("name")).toString();
        Logger::info(QStringLiteral("Processing conversation: ") + (name.isEmpty() ? wake.senderLabel : name) +
                     QStringLiteral(" (") + conversationId + QStringLiteral(") with ") + QString::number(rows.size()) +
                     QStringLiteral(" messages"));

        // The first sender other than the user serves as the other person when a chat has to be
        // found or created. It stays none when the batch holds no rows but the user's own.
        std::optional<QString> firstSender;
        for (const QJsonObject& row : rows) {
            const QString sender = row.value(QStringLiteral("sender_id")).toString();
            if (!sender.isEmpty() && sender != userId) {
                firstSender = sender;
                break;
            }
        }
        // A second direct conversation of a pair resolves to the pair's chat: its rows are
        // stored and shown there, while keys and the server keep the conversation's own id.
        auto resolving = data.getOrCreateChatForConversation(conversationId, userId, firstSender);
        const Chat chat = co_await std::move(resolving);
        requireSameSession(session);
        const QString chatId = chat.id;
        Logger::info(QStringLiteral("Local chat created/verified for conversation: ") + conversationId);
        if (chatId != conversationId) Logger::info(QStringLiteral("Its messages join the pair's chat ") + chatId);

        const auto [members, placeholders] =
            saveParticipants(conversation.value(QStringLiteral("participants")).toArray(), rows, userId);
        Logger::info(QStringLiteral("Participant profiles saved for ") + QString::number(members) + QStringLiteral(" users (") +
                     QString::number(placeholders) + QStringLiteral(" fallbacks)"));

        // What the chat holds already, as far back as its newest hundred.
        const size_t stored = data.getMessagesForChat(chatId, kKnownWindow).size();
        Logger::info(QStringLiteral("Found ") + QString::number(stored) + QStringLiteral(" existing messages in local database"));
        // Counted for the log alone. Deleted messages are recognised one by one in the loop below.
        const qsizetype tombstones = session->db().tombstonedMessageIdsForChat(conversationId).size();
        if (tombstones > 0) {
            Logger::info(QStringLiteral("Found ") + QString::number(tombstones) +
                         QStringLiteral(" delete-tombstones for this chat"));
        }

        // RowDecryption keeps a reference: the service lives as long as this conversation's batch.
        const std::shared_ptr<EncryptionService> keys = services->encryption();
        const auto decryption = std::make_shared<RowDecryption>(*keys);
        // A set, so each group key is requested once: rows with epochs 3, 3 and 4 lead to two
        // fetches. Loading them ahead means that the first row of an epoch does not have to wait
        // for its key.
        QSet<qint64> epochs;
        for (const QJsonObject& row : rows) {
            const QJsonValue epoch = row.value(QStringLiteral("encryption_epoch"));
            if (const auto n = core::jsonInteger(epoch)) epochs.insert(*n);
        }
        if (!epochs.isEmpty()) {
            Logger::info(QStringLiteral("KEY_PRE_WARM: Fetching ") + QString::number(epochs.size()) +
                         QStringLiteral(" group key(s) before message loop"));
        }
        for (const qint64 epoch : epochs) {
            QString failure;
            try {
                auto loading = keys->loadOrFetchGroupSymmetricKey(conversationId, userId, epoch);
                co_await std::move(loading);
                Logger::info(QStringLiteral("KEY_PRE_WARM: epoch=") + QString::number(epoch) + QStringLiteral(" ready"));
            } catch (...) {
                // A key that cannot be loaded yet does not stop the batch. The rows of that epoch
                // still go through decryptWithRetries, and they become undecryptable only if that
                // fails as well.
                failure = core::currentExceptionText();
            }
            if (!failure.isEmpty()) {
                Logger::warning(QStringLiteral("KEY_PRE_WARM: epoch=") + QString::number(epoch) +
                                QStringLiteral(" not yet available: ") + failure);
            }
        }

        QSet<QString> seen;
        QList<QJsonObject> fresh;
        QList<QJsonObject> downloads;
        for (const QJsonObject& row : rows) {
            const QString id = row.value(QStringLiteral("id")).toString();
            // Has to come before the database check: an undecryptable row is not stored, so its
            // second copy would look new again and be reported twice.
            if (seen.contains(id)) {
                Logger::info(QStringLiteral("BACKGROUND: Skipping duplicate message in same sync: ") + id8(id) + QStringLiteral("..."));
                continue;
            }
            seen.insert(id);
            // The user's own rows go no further: they are neither stored nor acknowledged here.
            if (row.value(QStringLiteral("sender_id")).toString() == userId) {
                Logger::info(QStringLiteral("Skipping notification for own message: ") + id8(id) + QStringLiteral("..."));
                continue;
            }
            // Looks the id up directly, with three outcomes that matter here: tombstoned rows are
            // dropped so that a deleted message does not come back, unknown rows are new, and the
            // others are stored and can at most bring an edit.
            const ReceivedInsertion::KnownMessage known = data.knownMessage(id);
            if (known == ReceivedInsertion::KnownMessage::tombstoned) {
                Logger::info(QStringLiteral("🪦 DELETE-TOMBSTONE BG: Skipping deleted-for-me ") + id8(id) + QStringLiteral("..."));
                continue;
            }
            // New only when not stored at all, however far back the stored copy lies.
            const bool isNew = known == ReceivedInsertion::KnownMessage::unknown;
            bool isEditUpdate = false;
            if (!isNew) {
                const bool serverEdited = truthy(row.value(QStringLiteral("is_edited")));
                const std::optional<core::DateTime> serverEditedAt = ChatMessage::editMetadataFromServerMap(row).editedAt;
                const std::optional<Message> stored = data.getMessageById(id);
                if (serverEdited && stored) {
                    // An edit counts if the wake-up is about edits, if the stored copy is not
                    // marked edited, or if the server's edit time is later. A stored edit of 10:00
                    // is replaced by one of 10:05; with equal times the row is skipped unless
                    // editedRead is set.
                    isEditUpdate = wake.editedRead || !stored->isEdited ||
                                   (serverEditedAt && (!stored->editedAt || stored->editedAt->isBefore(*serverEditedAt)));
                }
            }
            // A stored row that brings no edit leaves nothing to do.
            if (!isNew && !isEditUpdate) continue;
            auto processing = processMessage(conversationId, chatId, userId, decryption, isEditUpdate, isNew, row);
            const std::optional<QJsonObject> result = co_await std::move(processing);
            requireSameSession(session);
            if (!result) continue;
            // Acknowledging this row would tell the server it was delivered although it is not
            // stored here. It therefore gets no notification and no download either, and remains
            // in the queue written by processMessage.
            if (result->value(QStringLiteral("bg_save_failed")).toBool()) {
                Logger::warning(QStringLiteral("BG_SAVE_FAILED: skipping ack + newMessages add for ") + id8(id) +
                                QStringLiteral("… — foreground will retry on resume"));
                continue;
            }
            fresh << *result;
            if (result->value(QStringLiteral("needs_download")).toBool()) downloads << *result;
        }

        // Held outside the if so that the task can be awaited at the end of the conversation.
        // QCoro tasks start running when created, so the downloads proceed while notifications and
        // acknowledgements are handled, and slow media does not delay those.
        std::optional<QCoro::Task<>> downloading;
        if (!downloads.isEmpty()) {
            Logger::info(QStringLiteral("BACKGROUND: starting ") + QString::number(downloads.size()) +
                         QStringLiteral(" media downloads (max ") + QString::number(background_media::kMaxInFlight) +
                         QStringLiteral(" in flight)"));
            downloading.emplace(background_media::runBoundedDownloads(downloads, services->downloadMedia));
        }
        Logger::info(QStringLiteral("Creating notifications for ") + QString::number(fresh.size()) +
                     QStringLiteral(" new text messages"));
        // Read once per conversation, so all its notifications are decided on the same state. The
        // callback is optional; without it the state is none.
        const std::optional<QString> lifecycle = services->lifecycleState ? services->lifecycleState() : std::nullopt;
        QList<QJsonObject> acks;
        for (const QJsonObject& entry : fresh) {
            const QString id = entry.value(QStringLiteral("id")).toString();
            if (entry.value(QStringLiteral("decryption_failed")).toBool()) {
                Logger::info(QStringLiteral("NOTIFICATION: Skipping — message ") + id8(id) +
                             QStringLiteral("… not saved (decrypt failed)"));
            } else {
                const QString label = background_notification::senderLabelFor(
                    entry.value(QStringLiteral("sender_id")).toString(), wake.senderId, wake.senderLabel);
                auto notifying = background_notification::createNotificationForMessage(chatId, entry, label,
                                                                                      userId, lifecycle);
                co_await std::move(notifying);
            }
            // A new message, an undecryptable one and an edit show the difference: the first and
            // the third reach the notification code, the first and the second are acknowledged.
            if (!entry.value(QStringLiteral("skip_delivery_ack")).toBool()) acks << entry;
        }
        if (!acks.isEmpty()) {
            // The notifications were awaited in between, and the acknowledgement writes statuses
            // into this session's database as well as posting to the server, so the session is
            // checked once more.
            requireSameSession(session);
            auto acknowledging = background_acks::sendBatchAcknowledgments(session, userId, acks);
            co_await std::move(acknowledging);
        }
        // Waiting here keeps the call from finishing while files are still being fetched. It also
        // means that the next conversation begins after this one's downloads are done.
        if (downloading) {
            co_await std::move(*downloading);
            Logger::info(QStringLiteral("BACKGROUND: all ") + QString::number(downloads.size()) +
                         QStringLiteral(" media downloads complete"));
        }
    }
}

}  // namespace velm::chat::background_ingest
