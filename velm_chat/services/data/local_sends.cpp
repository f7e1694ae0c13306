/*
 * Writes message rows made on this device to the local database and keeps the chat list's preview
 * in step with them. The insert methods take a sequence number from the surrounding
 * DatabaseService, start from the common row of newLocalRow, add their own columns and read the
 * stored row back for the caller. Text sends update row, preview and unread count in one
 * transaction, while call records leave the preview to the caller. After deletions the preview is
 * rebuilt from the newest remaining row. The last method touches no database: it queues message
 * ids in the preferences under a key for each user.
 */
#include "velm_chat/services/data/local_sends.h"

#include "core/async.h"
#include "platform/preferences.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/preference_json.h"
#include "velm_chat/services/data/preview_text.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/utils/announcement_preview.h"
#include "velm_chat/utils/logger.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <stdexcept>

namespace velm::chat {

namespace {
constexpr int kDeferredReportLimit = 500;

Filter byId(const QString& id) { return Filter::raw(QStringLiteral("id = ?"), {id}); }

// The row just written; it must exist.
Message storedRow(ChatDatabase& db, const QString& id) {
    // Read back rather than built from the companion, so the caller sees what the table holds.
    // Inside a transaction the throw also abandons the writes made before it.
    auto row = db.getMessageById(id);
    if (!row) throw std::runtime_error("the stored message " + id.toStdString() + " cannot be read back");
    return std::move(*row);
}

// The order of the cases matters: a GIF or contact card never shows its raw content. With cut set,
// text is shortened and empty text stays with cutPreview; without it, missing or empty content
// falls back to the label for the type, so a photo without a caption still gets a preview.
QString sentPreview(const QString& type, const std::optional<QString>& content, bool cut) {
    if (type == u"gif") return preview_text::mediaTypeDisplayText(type);
    if (type == u"contact")
        return QStringLiteral("👤 ") + preview_text::contactPreviewName(content.value_or(QString()));
    if (!cut && content.value_or(QString()).isEmpty()) return preview_text::mediaTypeDisplayText(type);
    // The dereference relies on the line above: with cut unset, null content counts as empty and
    // has already returned.
    return cut ? preview_text::cutPreview(content.value_or(QString())) : *content;
}

template <typename T>
Value<T> ifGiven(const std::optional<T>& value) {
    // A missing optional becomes an absent value, not the explicit null that refreshChatPreview
    // uses to clear a column.
    return Value<T>::absentIfNull(value);
}

// A reply's quoted text fits its column whatever the quoted message holds.
std::optional<QString> fittedReplyPreview(const std::optional<QString>& preview) {
    if (!preview) return std::nullopt;
    return preview_text::fitReplyPreviewColumn(*preview);
}
}  // namespace

// Both timestamps take the same instant, so a fresh row never looks updated later than it was
// created. The forwarding columns are not set here; a caller has to fill isForwarded and
// forwardCount itself.
MessagesCompanion newLocalRow(const QString& id, const QString& chatId, const QString& senderId, const QString& type,
                              const QString& status, const QString& mentions, const core::DateTime& now,
                              qint64 sequence) {
    auto row = MessagesCompanion::insert(id, chatId, senderId, type, status, QStringLiteral("{}"), mentions,
                                         QStringLiteral("[]"));
    row.isEdited = false;
    row.isDeleted = false;
    row.deletedForEveryone = false;
    row.isStarred = false;
    row.isSystemMessage = false;
    row.createdAt = now;
    row.updatedAt = now;
    row.sequenceNumber = sequence;
    return row;
}

// The downcast holds only because this class serves as a base of Databaseservice; on an object of
// another type it would be undefined behaviour. The protected destructor keeps outside code from
// deleting one through this base.
DatabaseService& LocalSends::service() { return static_cast<DatabaseService&>(*this); }

// Preview, mentions, sequence number and current user are worked out before the transaction opens,
// so it contains little beyond the writes. The caller supplies the message id, and the row starts
// as "sending" until a later step settles it.
Message LocalSends::sendTextMessage(const QString& chatId, const QString& content, const TextSend& send) {
    const core::DateTime now = core::DateTime::now();
    const QString preview = sentPreview(send.messageType, content, true);
    const QString mentions = preview_text::mentionsJsonFromContent(content);
    const qint64 sequence = service().getNextSequenceNumber();
    ChatDatabase& db = ChatSession::requireDb();
    const auto self = db.getCurrentUser();

    return db.transaction([&] {
        auto row = newLocalRow(send.providedMessageId, chatId, send.senderId, send.messageType, QStringLiteral("sending"),
                            mentions, now, sequence);
        row.content = content;
        row.replyToMessageId = ifGiven(send.replyToMessageId);
        row.replyPreview = ifGiven(fittedReplyPreview(send.replyPreviewContent));
        row.replyMediaPath = ifGiven(send.replyMediaPath);
        row.replyMessageType = ifGiven(send.replyMessageType);
        row.forwardedFrom = ifGiven(send.forwardedFrom);
        row.isForwarded = send.isForwarded;
        row.forwardCount = qint64(send.forwardCount);
        row.isAnnouncement = send.isAnnouncement;
        db.sendMessage(row);
        // The announcement prefix is applied after the text was cut, so it does not use up any of
        // the preview's length.
        db.updateChatLastMessage(chatId, send.providedMessageId,
                                 announcement_preview::applyAnnouncementPreviewPrefix(preview, send.isAnnouncement),
                                 send.senderId, now, QStringLiteral("sending"));
        // The unread count rises only when the sender is known to be somebody else. With current
        // user "a", a message from "a" leaves it alone and one from "b" raises it; with no current
        // user the sender cannot be compared, so it stays too.
        if (!self) {
            Logger::warning(QStringLiteral(
                "UNREAD: getCurrentUser() returned NULL - skipping unread increment to prevent false positive"));
        } else if (self->id == send.senderId) {
            Logger::debug(QStringLiteral("UNREAD: Skipped increment - message from current user (sender: ") +
                          send.senderId + QStringLiteral(")"));
        } else {
            db.incrementUnreadCount(chatId);
            Logger::debug(QStringLiteral("UNREAD: Incremented for message from other user (sender: ") + send.senderId +
                          QStringLiteral(", current: ") + self->id + QStringLiteral(")"));
        }
        // Still inside the transaction, so a row that cannot be read back undoes the preview and
        // the unread count as well.
        return storedRow(db, send.providedMessageId);
    });
}

// The status is "sent" from the start, because a note has no delivery to wait for and must not be
// picked up by the sweeps that look for "sending" rows.
Message LocalSends::sendNoteToSelfMessage(const QString& chatId, const NoteToSelf& note) {
    const core::DateTime now = core::DateTime::now();
    const qint64 sequence = service().getNextSequenceNumber();
    // Mentions are looked for only in real text; a caption on another type gets the empty list.
    const QString mentions = note.messageType == u"text" && note.content
                                 ? preview_text::mentionsJsonFromContent(*note.content)
                                 : QStringLiteral("[]");
    ChatDatabase& db = ChatSession::requireDb();

    auto row = newLocalRow(note.messageId, chatId, note.senderId, note.messageType, QStringLiteral("sent"), mentions, now,
                        sequence);
    row.content = ifGiven(note.content);
    row.mediaPath = ifGiven(note.mediaPath);
    row.originalFilename = ifGiven(note.originalFilename);
    row.mediaMimeType = ifGiven(note.mediaMimeType);
    row.mediaSize = ifGiven(note.mediaSize);
    row.mediaDuration = ifGiven(note.mediaDuration);
    row.replyToMessageId = ifGiven(note.replyToMessageId);
    row.replyPreview = ifGiven(fittedReplyPreview(note.replyPreview));
    row.replyMediaPath = ifGiven(note.replyMediaPath);
    row.replyMessageType = ifGiven(note.replyMessageType);
    row.forwardedFrom = ifGiven(note.forwardedFrom);
    row.videoThumbnailPath = ifGiven(note.videoThumbnailPath);
    row.videoDimensions = ifGiven(note.videoDimensions);
    // Samples are stored as a compact JSON array: 0.5 and 0.25 become "[0.5,0.25]". An empty list
    // is stored as "[]", whereas no waveform leaves the column unset.
    if (note.waveform) {
        QJsonArray samples;
        for (double v : *note.waveform) samples.append(v);
        row.waveformData = QString::fromUtf8(QJsonDocument(samples).toJson(QJsonDocument::Compact));
    }
    row.isForwarded = note.isForwarded;
    row.forwardCount = qint64(0);
    row.isAnnouncement = false;
    row.isEncrypted = false;
    row.encryptionStatus = QStringLiteral("none");
    db.sendMessage(row);

    // The text is not cut as in sendTextMessage, only fitted to what the preview column takes.
    db.updateChatLastMessage(chatId, note.messageId,
                             preview_text::fitPreviewColumn(sentPreview(note.messageType, note.content, false)),
                             note.senderId, now, QStringLiteral("sent"));
    return storedRow(db, note.messageId);
}

std::optional<Message> LocalSends::insertLocalCallSystemMessage(const QString& messageId, const QString& chatId,
                                                                const QString& content, const QString& senderId) {
    ChatDatabase& db = ChatSession::requireDb();
    // The check comes before the sequence number is taken, so reporting the same call twice
    // neither adds a row nor asks for a number.
    if (db.getMessageById(messageId)) return std::nullopt;
    const core::DateTime now = core::DateTime::now();
    const qint64 sequence = service().getNextSequenceNumber();
    return db.transaction([&] {
        auto row = newLocalRow(messageId, chatId, senderId, QStringLiteral("system"), QStringLiteral("sent"),
                            QStringLiteral("[]"), now, sequence);
        row.content = content;
        row.isSystemMessage = true;
        // clearLocalCallHistory selects rows by this exact value, so the two must change together.
        row.systemMessageType = QStringLiteral("call");
        row.isForwarded = false;
        row.forwardCount = qint64(0);
        row.isEncrypted = false;
        db.sendMessage(row);
        return storedRow(db, messageId);
    });
}

void LocalSends::updateChatLastMessage(const QString& chatId, const QString& previewText, const QString& messageId,
                                       const core::DateTime& time) {
    ChatSession::requireDb().updateChatLastMessage(chatId, messageId, previewText, std::nullopt, time,
                                                   QStringLiteral("sent"));
}

void LocalSends::refreshChatPreview(const QString& chatId) {
    ChatDatabase& db = ChatSession::requireDb();
    db.transaction([&] {
        // Rows marked deleted count: their bubble still stands in the chat.
        const auto newest = db.selectSingleOrNull<Message>(
            QStringLiteral("SELECT * FROM messages WHERE conversation_id = ? ORDER BY sequence_number DESC, "
                           "JULIANDAY(created_at) DESC, rowid DESC LIMIT 1"),
            {chatId});
        // An empty chat needs explicit nulls: columns merely left out of the update would go on
        // pointing at the deleted message.
        if (!newest) {
            ChatsCompanion empty;
            empty.lastMessageId = Value<QString>::null();
            empty.lastMessageText = QStringLiteral("No messages yet");
            empty.lastMessageSenderId = Value<QString>::null();
            empty.lastMessageAt = Value<core::DateTime>::null();
            empty.lastMessageStatus = Value<QString>::null();
            empty.updatedAt = core::DateTime::now();
            db.update(empty, byId(chatId));
            return;
        }
        // System notices have a sender id in their row, but the preview must not attribute them to
        // a person.
        const std::optional<QString> sender =
            newest->type == u"system" ? std::nullopt : std::optional<QString>(newest->senderId);
        db.updateChatLastMessage(chatId, newest->id, preview_text::storedMessagePreview(*newest), sender,
                                 newest->createdAt, newest->status);
    });
}

// The ids are taken by value because the coroutine may be suspended after the caller's strings are
// gone.
QCoro::Task<> LocalSends::enqueueDeferredDecryptReport(QString userId, QString messageId) {
    if (userId.isEmpty() || messageId.isEmpty()) co_return;
    try {
        // One locked update: the message service of the main context drains the same key.
        const QString key = QStringLiteral("velm_deferred_decrypt_reports_") + userId;
        platform::PreferencesStore::Change change = [messageId](const std::optional<QJsonValue>& stored)
            -> std::optional<QJsonValue> {
            QStringList ids = preference_json::textList(stored);
            // A repeated id returns the stored value unchanged and keeps its place in the queue,
            // so it does not become newer.
            if (ids.contains(messageId)) return stored;
            // Appending before trimming keeps the new id: with 500 stored, the list grows to 501
            // and the first, oldest entry is dropped.
            ids << messageId;
            while (ids.size() > kDeferredReportLimit) ids.removeFirst();
            return preference_json::listValue(ids);
        };
        co_await platform::AsyncPreferences::instance().update(key, change);
    } catch (...) {
        Logger::warning(QStringLiteral("enqueueDeferredDecryptReport(") + messageId + QStringLiteral("): ") +
                        core::currentExceptionText());
    }
}

}  // namespace velm::chat
