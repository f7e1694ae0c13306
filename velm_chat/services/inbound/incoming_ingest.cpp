/*
 * Turns one messages row from the server into a stored local message and then does what its
 * arrival calls for. A row passes a chain of checks (sender, duplicates, membership period,
 * cleared chat), is decrypted, built into a message and written through the batcher; only then
 * come notification, acknowledgements, read mark and media download. Reactions leave the chain
 * early for their own ingest. Every wait can outlast the account's session, so the session is
 * captured at the start and compared again before the chat is resolved, before the store and
 * before the announcement. An id stays in the processing set until its row is stored, skipped or
 * failed.
 */
#include "velm_chat/services/inbound/incoming_ingest.h"
#include "core/json_number.h"

#include "velm_chat/services/session/account_session_tag.h"

#include "core/async.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/models/chat_message.h"
#include "velm_chat/models/encrypted_data.h"
#include "velm_chat/services/data/active_chat_manager.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/status/delivery_acknowledgment_service.h"
#include "velm_chat/services/inbound/inbound_backend.h"
#include "velm_chat/services/inbound/inbound_services.h"
#include "velm_chat/services/inbound/incoming_row.h"
#include "velm_chat/services/inbound/ingest_helpers.h"
#include "velm_chat/services/chats/clear_chat_tombstone.h"
#include "velm_chat/services/inbound/notification_texts.h"
#include "velm_chat/services/inbound/reaction_ingest.h"
#include "velm_chat/services/inbound/received_write_batcher.h"
#include "velm_chat/services/inbound/row_decryption.h"
#include "velm_chat/services/inbound/server_time.h"
#include "velm_chat/services/status/message_status_manager.h"
#include "velm_chat/utils/logger.h"
#include "velm_chat/utils/mention_parser.h"
#include "velm_chat/utils/view_once_marker.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringBuilder>

#include <stdexcept>

namespace velm::chat {

using incoming_row::Key;

namespace {

// Becomes the content of a stored message whose body could not be decrypted. The ciphertext and
// its metadata are stored beside it, so the sealed form is not lost.
const QString kUndecryptable = QStringLiteral("🔐 Message encrypted - refresh keys needed");

// The backend keeps a note's bars as JSON: an array from a sender, its text in older rows.
// Stored as the array's text either way; anything else costs only the bars.
std::optional<QString> waveformText(const QJsonValue& value) {
    // A text passes through unchanged, and an array such as [3, 7, 5] becomes "[3,7,5]". A missing
    // value, a number or an object gives none.
    if (value.isString()) return value.toString();
    if (value.isArray()) return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    return std::nullopt;
}
// Stands in for a quote whose decryption was tried and failed. A reply with neither an epoch nor a
// peer gets no preview at all.
const QString kReplyUnavailable = QStringLiteral("Reply preview unavailable");

bool nonEmpty(const std::optional<QString>& text) { return text && !text->isEmpty(); }

bool nonEmptyText(const QJsonValue& v) { return v.isString() && !v.toString().isEmpty(); }

// One frame for a step nobody awaits; its failure text is built only when it fails.
QCoro::Task<> logFailure(QCoro::Task<bool> task, QString failure, QString id, QString label) {
    // The parameters are taken by value because the caller returns while the task is still
    // running, so they have to live in this frame. The inner try covers building and writing the
    // log line itself: with nobody awaiting, an exception from there would have no receiver. The
    // task's bool answer is ignored.
    try {
        co_await std::move(task);
    } catch (...) {
        try {
            Logger::error(failure % id % QStringLiteral(": ") % core::currentExceptionText());
        } catch (...) {
            core::reportEscape(label, core::currentExceptionText());
        }
    }
}

// Starts the step without waiting for it; a failure is logged as "<failure><id>: <error>".
void startLogged(QCoro::Task<bool> task, QString failure, QString id, QString label) {
    // Dropping the task leaves it running: it ends by itself and lets nothing escape.
    logFailure(std::move(task), std::move(failure), std::move(id), std::move(label));
}

// {"encryptedContent", "iv", "authTag"} of an encrypted part; the iv must be a text.
EncryptedData encryptedPart(const QString& ciphertext, const QJsonObject& metadata, const QString& ivKey,
                            const QString& tagKey) {
    // A missing iv throws, since nothing can be decrypted without it, whereas a missing tag is
    // handed on as none and left to the decryption to judge.
    const QJsonValue iv = metadata.value(ivKey);
    if (!iv.isString()) throw std::runtime_error(("\"" + ivKey + "\" is not a text").toStdString());
    const QJsonValue tag = metadata.value(tagKey);
    return EncryptedData{ciphertext, iv.toString(), tag.isString() ? std::optional<QString>(tag.toString()) : std::nullopt};
}

// Reads the notice's kind from its "k" entry: {"k":"group_member_left","by":"u1"} gives
// "group_member_left". Content that yields no object, or one whose "k" is not a text, gives none,
// and the message is then stored as a system message without a kind.
std::optional<QString> systemNoticeKind(const QString& content) {
    const auto notice = incoming_row::objectOrJsonText(QJsonValue(content));
    if (!notice) return std::nullopt;
    const QJsonValue kind = notice->value(QStringLiteral("k"));
    if (!kind.isString()) return std::nullopt;
    return kind.toString();
}

// A start that gave no task: the download manager has already written why (a refused
// URL, a refused enqueue); its reason stands, ours only fills a row it left unmarked.
void recordNoDownloadTask(DatabaseService& data, const QString& id, const QString& text) {
    // The existing reason is kept only when the row is marked failed and has a non-empty error. A
    // failed row with an empty error still receives the given text.
    const std::optional<Message> row = data.getMessageById(id);
    if (row && row->downloadStatus == QLatin1String("failed") && !row->downloadError.value_or(QString()).isEmpty()) return;
    data.updateMessageDownloadStatus(id, DownloadStatus::failed, DownloadStatusUpdate{{}, {}, text});
}

// The announcement flag of a row counts only from an admin of the group. A group this
// device learnt of through the row itself lists no admins yet, and a list may predate the
// sender's promotion: a sender the stored list leaves out is looked up on the server,
// whose list is then kept.
QCoro::Task<bool> sentByGroupAdmin(InboundBackend& backend, QString conversationId, QString senderId,
                                   std::shared_ptr<ChatSession> session) {
    // A chat that is not known here or is not a group answers false without asking the server, so
    // an announcement flag has no effect in a direct chat.
    const std::optional<Chat> chat = ChatSession::requireDb().getChatById(conversationId);
    if (!chat || chat->type != u"group") co_return false;
    // The stored list is the text of a JSON array. Text that does not parse gives an empty array,
    // so it leads to the server lookup rather than to an error.
    if (QJsonDocument::fromJson(chat->adminIds.toUtf8()).array().contains(QJsonValue(senderId))) co_return true;
    QStringList admins;
    try {
        auto asking = backend.fetchActiveAdminIds(conversationId);
        admins = co_await std::move(asking);
    } catch (...) {
        Logger::warning(QStringLiteral("📣 ANNOUNCEMENT: the admins of ") + conversationId +
                        QStringLiteral(" could not be read: ") + core::currentExceptionText());
        // Without an answer the sender counts as no admin. The message is then kept as a plain
        // one, which costs less than losing it or trusting the flag.
        co_return false;
    }
    // The account may have changed while the server was asked. The list must not be written then,
    // and the ingest finds the same change at its next ownership check.
    if (!ChatSession::stillCurrent(session)) co_return false;
    ChatSession::dbOf(session).updateGroupAdminIds(conversationId, admins);
    co_return admins.contains(senderId);
}

// Runs detached from the ingest that starts it, so it owns its copy of the conversation id and
// ends every failure in a warning.
QCoro::Task<> syncGroupMembers(DatabaseService& data, QString conversationId) {
    try {
        auto syncing = data.syncGroupParticipantIdsFromSupabase(conversationId);
        co_await std::move(syncing);
    } catch (...) {
        Logger::warning(QStringLiteral("group_member_joined: syncGroupParticipantIds failed: ") +
                        core::currentExceptionText());
    }
}

}  // namespace

// The switch has no default, so a compiler can point out an enumerator added later. The failed
// case leaves the switch to reach the final return, which also answers for a value outside the
// enumeration.
QString toString(IncomingResult result) {
    switch (result) {
    case IncomingResult::ingested:
        return QStringLiteral("_IncomingResult.ingested");
    case IncomingResult::skipped:
        return QStringLiteral("_IncomingResult.skipped");
    case IncomingResult::failed:
        break;
    }
    return QStringLiteral("_IncomingResult.failed");
}

IncomingIngest::IncomingIngest(InboundServices& services, IngestHelpers& helpers, ReactionIngest& reactions,
                               ReceivedWriteBatcher& writer, RowDecryption& decryption)
    : services_(services), helpers_(helpers), reactions_(reactions), writer_(writer), decryption_(decryption) {}

// Wraps one ingest with the duplicate guard and the failure policy. A catch-up sync gets the
// original exception, so that it can tell the row was not taken in; a realtime delivery gets
// "failed" as its result. Apart from the log lines, that is the whole effect of fromSync.
QCoro::Task<IncomingResult> IncomingIngest::handleIncomingMessage(QJsonObject row, bool fromSync,
                                                                  bool skipFailedReactionIngestQueue) {
    // Held until this ingest ends: its owner is not freed under it.
    const std::shared_ptr<const void> hold = ownerHold_ ? ownerHold_() : nullptr;
    Logger::info(QStringLiteral("========================================"));
    Logger::info(QStringLiteral("🌊 ") % (fromSync ? QStringLiteral("SYNC") : QStringLiteral("REAL-TIME")) %
                 QStringLiteral(" HANDLER: Message received"));
    Logger::info(QStringLiteral("========================================"));
    if (!fromSync) {
        const QString state = services_.hooks.lifecycleState ? services_.hooks.lifecycleState() : QStringLiteral("resumed");
        Logger::info(QStringLiteral("🖥️ DESKTOP: Always processing messages in foreground (state: ") + state +
                     QStringLiteral(")"));
    }
    const QJsonValue idValue = row.value(QStringLiteral("id"));
    // Thrown before the id enters the processing set, so there is nothing to release. This
    // exception leaves the method for realtime rows too.
    if (!idValue.isString()) throw std::runtime_error("a messages row whose \"id\" is not a text");
    const QString id = idValue.toString();
    // The same row can arrive by realtime and by sync at once. The later arrival answers "skipped"
    // while the first is still at work, so "skipped" does not prove that the message is stored.
    if (!processing_.tryAdd(id)) {
        Logger::info(QStringLiteral("🔄 DEDUP: Message ") + id + QStringLiteral(" currently being processed, skipping"));
        co_return IncomingResult::skipped;
    }
    std::exception_ptr failure;
    QString error;
    try {
        auto ingesting = ingest(row, id, fromSync, skipFailedReactionIngestQueue);
        const IncomingResult result = co_await std::move(ingesting);
        // A normal result leaves the processing set alone here. The ingest settles the id on its
        // own exits: each return before the store calls skip(x) first, and a new early return
        // there needs the same call.
        co_return result;
    } catch (...) {
        // The exception is kept beyond the handler so that the id is released and the error logged
        // before a sync caller receives it.
        failure = std::current_exception();
        error = core::currentExceptionText();
    }
    // Without this removal a failed row could not be tried again, because its next delivery would
    // be taken for one still in progress.
    processing_.remove(id);
    Logger::error(QStringLiteral("❌ Error processing incoming message: ") + error);
    if (fromSync) std::rethrow_exception(failure);
    co_return IncomingResult::failed;
}

// Takes the row from the first check to the announcement. In this method x is the message id, s
// the sender, u the signed-in user and c the conversation named by the row. The cheap local checks
// come first, the ones that may ask the backend later, and nothing is written to the messages
// table before the batch store near the end.
QCoro::Task<IncomingResult> IncomingIngest::ingest(QJsonObject row, QString x, bool fromSync,
                                                   bool skipFailedReactionIngestQueue) {
    // Both sources follow the same path here; the flag matters only to the caller.
    Q_UNUSED(fromSync);
    const incoming_row::Fields f(row);
    // Who sent it.
    const QJsonValue& senderValue = f.value(Key::senderId);
    if (senderValue.isNull() || senderValue.isUndefined()) {
        Logger::info(QStringLiteral("⏭️ ORPHAN: ") + x + QStringLiteral(" has null sender_id (sender account deleted) — skipping"));
        skip(x);
        co_return IncomingResult::skipped;
    }
    const QString s = f.text(Key::senderId).value_or(QString());
    // Captured before the first wait, so the later checks compare against the account the row
    // arrived for and not against whichever is signed in by then.
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    const std::optional<QString> user = services_.signedInUser();
    if (!user) {
        skip(x);
        co_return IncomingResult::skipped;
    }
    const QString u = *user;
    const std::optional<QString> createdAtText = f.text(Key::createdAt);
    // A row from the user himself is taken in only when it was sent from another device. One
    // already stored is dropped before the helper is asked, which spares that wait for messages
    // sent from here.
    if (s == u) {
        if (services_.data.isMessageStored(x)) {
            skip(x);
            co_return IncomingResult::skipped;
        }
        auto asking = helpers_.shouldReflectOwnMessage(createdAtText, u);
        const bool reflect = co_await std::move(asking);
        if (!reflect) {
            skip(x);
            co_return IncomingResult::skipped;
        }
        // Retention on the server may already have emptied an own row. One that passes here still
        // meets the stricter blanked-row check below, which trims the content and wants non-empty
        // media fields.
        const bool hasBody = !f.value(Key::content).toString().isEmpty() ||
                             nonEmptyText(f.value(Key::encryptedContent)) || f.value(Key::mediaUrl).isString() ||
                             f.value(Key::mediaPath).isString();
        if (!hasBody) {
            Logger::info(QStringLiteral("🧹 REFLECT: own row ") + x +
                         QStringLiteral(" was already emptied by retention — not ingesting an empty bubble"));
            skip(x);
            co_return IncomingResult::skipped;
        }
        Logger::info(QStringLiteral("🪞 REFLECT: ingesting own row ") + x +
                     QStringLiteral(" sent from another device of this account"));
    }

    // Already known.
    const auto known = services_.data.knownMessage(x);
    if (known == ReceivedInsertion::KnownMessage::stored) {
        Logger::info(QStringLiteral("💾 Message already in local DB, skipping: ") + x);
        skip(x);
        co_return IncomingResult::skipped;
    }
    if (known == ReceivedInsertion::KnownMessage::tombstoned) {
        Logger::info(QStringLiteral("🪦 DELETE-TOMBSTONE: ") + x + QStringLiteral(" was deleted-for-me — not re-ingesting"));
        skip(x);
        co_return IncomingResult::skipped;
    }

    // Reading the row.
    QString content = f.text(Key::content).value_or(QString());
    // Only a JSON true counts. The text "true", a number or a missing value leaves the row
    // unencrypted, and its body is not decrypted.
    const bool encrypted = f.value(Key::isEncrypted) == QJsonValue(true);
    const std::optional<QString> ciphertext = f.text(Key::encryptedContent);
    std::optional<QJsonObject> metadata = incoming_row::objectOrJsonText(f.value(Key::encryptionMetadata));
    // Some encrypted rows carry the iv and tag in columns of their own instead of in the metadata
    // object. An iv "abc" and a tag "def" are rebuilt as {"iv":"abc","authTag":"def"}, the shape
    // the decryption below expects. Without a tag that entry is left out; without an iv the
    // metadata stays none and the body is not decrypted.
    if (!metadata && nonEmpty(ciphertext) && encrypted) {
        const QString iv = f.value(Key::iv).isString() ? f.value(Key::iv).toString() : f.value(Key::encryptionIv).toString();
        const QString tag =
            f.value(Key::authTag).isString() ? f.value(Key::authTag).toString() : f.value(Key::authTagCamel).toString();
        if (!iv.isEmpty()) {
            QJsonObject recovered{{QStringLiteral("iv"), iv}};
            if (!tag.isEmpty()) recovered.insert(QStringLiteral("authTag"), tag);
            metadata = recovered;
            Logger::info(QStringLiteral("🔐 METADATA: Recovered encryption metadata from iv/auth_tag for ") + x);
        }
    }
    const QJsonValue& conversationValue = f.value(Key::conversationId);
    if (conversationValue.isNull() || conversationValue.isUndefined()) {
        Logger::warning(QStringLiteral("⏭️ MALFORMED: ") + x + QStringLiteral(" has null conversation_id — skipping"));
        skip(x);
        co_return IncomingResult::skipped;
    }
    const QString c = f.text(Key::conversationId).value_or(QString());
    // The epoch tells group encryption from pairwise encryption in everything that follows. With
    // one, decryption can go ahead without a peer; without one, a peer is required.
    const std::optional<qint64> epoch = f.integer(Key::encryptionEpoch);
    const QString type = f.wireType();
    const std::optional<QString> rawLocation = f.mediaLocation();
    // A text row with content "  ", no ciphertext and no media fields is dropped here, since it
    // would show as an empty bubble. Reactions and system notices are exempt because they do not
    // depend on a visible body.
    if (type != u"reaction" && type != u"system" && content.trimmed().isEmpty() && !nonEmpty(ciphertext) &&
        !nonEmptyText(f.value(Key::mediaUrl)) && !nonEmptyText(f.value(Key::mediaPath))) {
        Logger::info(QStringLiteral("⏭️ BLANKED-ROW: dropping ") + x + QStringLiteral(" (wire type=") + type +
                     QStringLiteral(") — the server had already destroyed its content before this device saw it"));
        skip(x);
        co_return IncomingResult::skipped;
    }

    // Group membership period.
    if (epoch && type != u"system" && createdAtText) {
        // Messages of a group from before the user joined are not his. With a join time of
        // 10:00:00 a message created at 09:59:59 is dropped and one created at exactly 10:00:00 is
        // kept. When the join time is unknown the message passes. Notices are let through at this
        // point and checked again only if they cannot be decrypted.
        if (const auto created = server_time::parseTimestamptzForStorage(*createdAtText)) {
            std::optional<core::DateTime> joinedAt;
            // A cached answer spares the wait that getOwnJoinedAt may need; with a busy group this
            // check runs for every message.
            if (auto cached = helpers_.cachedOwnJoinedAt(c)) {
                joinedAt = *cached;
            } else {
                auto asking = helpers_.getOwnJoinedAt(c, u);
                joinedAt = co_await std::move(asking);
            }
            if (joinedAt && created->isBefore(*joinedAt)) {
                Logger::info(QStringLiteral("⏭️ OUT_PERIOD: Dropping group message ") + x + QStringLiteral(" — created_at=") +
                             created->toIso8601String() + QStringLiteral(" is before own joined_at=") +
                             joinedAt->toIso8601String() + QStringLiteral(" in ") + c +
                             QStringLiteral(" (epoch %1)").arg(*epoch));
                skip(x);
                co_return IncomingResult::skipped;
            }
        }
    }

    // Keys.
    std::optional<QString> peer = IngestHelpers::peerWithoutLookup(u, s);
    // Pairwise decryption needs the other party of the conversation. When the two ids alone do not
    // settle it, the lookup through the conversation follows.
    if (!peer) {
        auto resolving = helpers_.peerForDecrypt(c, u, s);
        peer = co_await std::move(resolving);
    }

    // A reaction leaves here and never becomes a message of its own. It is handed over still
    // sealed, together with the recovered metadata and the peer, so the reaction ingest does its
    // own decryption. The membership check above has already been applied to it.
    if (type == u"reaction") {
        IncomingReaction reaction{row, x, s, u, c, content, encrypted, ciphertext, metadata, epoch, peer};
        auto applying = reactions_.ingest(std::move(reaction), skipFailedReactionIngestQueue);
        const IncomingResult result = co_await std::move(applying);
        skip(x);
        co_return result;
    }

    // Decrypting the body.
    if (encrypted && nonEmpty(ciphertext) && metadata && (epoch || peer)) {
        // Reached only with a ciphertext, metadata and either an epoch or a peer. A row that lacks
        // one of these keeps whatever its content column holds.
        const EncryptedData data =
            encryptedPart(*ciphertext, *metadata, QStringLiteral("iv"), QStringLiteral("authTag"));
        auto decrypting = decryption_.decryptWithRetries(data, u, peer, c, epoch, x, RowDecryption::messageLogs());
        const std::optional<QString> plain = co_await std::move(decrypting);
        if (plain) {
            content = *plain;
        } else {
            // A notice sealed before the user joined (the membership gate lets notices through)
            // was never wrapped for him: nothing of it is his to show, to be told of or to
            // report, as with any message of the group before he joined.
            std::optional<core::DateTime> joinedAt;
            // Only notices need this second look, since the other types with an epoch already
            // passed the membership check above. For them created stays none and the failure is
            // reported below.
            const std::optional<core::DateTime> created =
                (type == u"system" && epoch && createdAtText) ? server_time::parseTimestamptzForStorage(*createdAtText)
                                                              : std::nullopt;
            if (created) {
                if (auto cached = helpers_.cachedOwnJoinedAt(c)) {
                    joinedAt = *cached;
                } else {
                    auto asking = helpers_.getOwnJoinedAt(c, u);
                    joinedAt = co_await std::move(asking);
                }
            }
            // An unknown join time does not drop the notice. It is stored with the placeholder
            // instead, like any other undecryptable message.
            if (created && joinedAt && created->isBefore(*joinedAt)) {
                Logger::info(QStringLiteral("⏭️ OUT_PERIOD: Dropping undecryptable group notice ") + x +
                             QStringLiteral(" — created_at=") + created->toIso8601String() +
                             QStringLiteral(" is before own joined_at=") + joinedAt->toIso8601String() +
                             QStringLiteral(" in ") + c + QStringLiteral(" (epoch %1)").arg(*epoch));
                skip(x);
                co_return IncomingResult::skipped;
            }
            // The report goes to the sender, so it is left out for an own row from another device,
            // where the sender is this same account.
            if (s != u && services_.hooks.reportDecryptionFailure) services_.hooks.reportDecryptionFailure(x);
            if (epoch && services_.hooks.logGroupMembershipSnapshot) {
                services_.hooks.logGroupMembershipSnapshot(c, u, *epoch, x);
            }
            // The message is stored all the same. The user sees that something arrived, and the
            // row is then known locally, so a later delivery of it is skipped as already stored.
            content = kUndecryptable;
        }
    }
    // From here on a creation time is required, first by the cleared-chat check and then by the
    // message itself. Reactions have branched off before this point, so a reaction row without one
    // is left to the reaction ingest.
    if (!createdAtText) {
        Logger::warning(QStringLiteral("⏭️ MALFORMED: ") + x + QStringLiteral(" has null created_at — skipping"));
        skip(x);
        co_return IncomingResult::skipped;
    }

    // Storing the message.
    if (ClearChatTombstone::shouldSkip(u, c, *createdAtText)) {
        Logger::info(QStringLiteral("🪦 TOMBSTONE: Skipping ") + x + QStringLiteral(" — conv ") + c +
                     QStringLiteral(" was cleared after this message (created_at=") + *createdAtText + QStringLiteral(")"));
        skip(x);
        co_return IncomingResult::skipped;
    }
    const QJsonValue& sizeValue = f.value(Key::mediaSize);
    Logger::info(QStringLiteral("📥 Processing new message: ") % x % QStringLiteral(" (type: ") % type %
                 QStringLiteral(", mediaUrl: ") % (rawLocation ? QStringLiteral("present") : QStringLiteral("null")) %
                 QStringLiteral(", media_size: ") %
                 (core::jsonInteger(sizeValue) ? QString::number(*core::jsonInteger(sizeValue)) : QStringLiteral("null")) %
                 QStringLiteral(")"));
    // A location outside the backend's storage is turned into none, not into a failure. The
    // message is still stored, and for a media type the missing URL makes announce fetch the row
    // again.
    const std::optional<QString> location = acceptedLocation(rawLocation, x, "media location");

    std::optional<QString> fileName = f.text(Key::originalFilename);
    // In pairwise messages the filename may be sealed as "ciphertext:iv:tag". The colon and the
    // length are only a first filter: "report.pdf" is left alone, while "Notes 10:30 to 11:45
    // final.pdf" has three parts and is tried. If that decryption throws, fileName has not been
    // assigned and the original name stays.
    if (encrypted && peer && !epoch && fileName && fileName->contains(u':') && fileName->size() > 20) {
        const QStringList parts = fileName->split(u':');
        if (parts.size() >= 3) {
            try {
                auto decrypting = decryption_.decryptOnce(EncryptedData{parts[0], parts[1], parts[2]}, u, peer, c, std::nullopt);
                fileName = co_await std::move(decrypting);
                Logger::info(QStringLiteral("🔐 Filename decrypted successfully"));
            } catch (...) {
                Logger::info(QStringLiteral("⚠️ Could not decrypt filename, using as-is: ") + core::currentExceptionText());
            }
        }
    }
    std::optional<QString> replyPreview;
    const std::optional<QString> encryptedReply = f.text(Key::encryptedReplyPreview);
    const std::optional<QJsonObject> replyMetadata =
        incoming_row::objectOrJsonText(f.value(Key::replyEncryptionMetadata));
    // The ciphertext and its metadata come in separate columns. They are joined into one object
    // because decryptPart reads both from the same place.
    if (encryptedReply && replyMetadata) {
        QJsonObject part = *replyMetadata;
        part.insert(QStringLiteral("ciphertext"), *encryptedReply);
        auto decrypting = decryptPart(part, u, peer, c, epoch,
                                      epoch ? QStringLiteral("❌ REPLY DECRYPTION (group): Failed: ")
                                            : QStringLiteral("❌ REPLY DECRYPTION: Failed: "));
        const std::optional<QString> quote = co_await std::move(decrypting);
        // decryptPart answers none both for a failed decryption and for a missing key route. This
        // test tells them apart, so the placeholder appears only where decryption was possible in
        // principle.
        if (epoch || peer) replyPreview = quote.value_or(kReplyUnavailable);
    }
    // The caption of a media message is sealed on its own inside the metadata. Once decrypted it
    // replaces the content, which is why this has to come after the body was decrypted.
    if (metadata && nonEmptyText(metadata->value(QStringLiteral("captionEncrypted"))) &&
        nonEmptyText(metadata->value(QStringLiteral("captionIv")))) {
        // An absent captionAuthTag does no harm here: encryptedPart passes on a tag only when it
        // is a text.
        const QJsonObject part{{QStringLiteral("ciphertext"), metadata->value(QStringLiteral("captionEncrypted"))},
                               {QStringLiteral("iv"), metadata->value(QStringLiteral("captionIv"))},
                               {QStringLiteral("authTag"), metadata->value(QStringLiteral("captionAuthTag"))}};
        auto decrypting = decryptPart(part, u, peer, c, epoch,
                                      epoch ? QStringLiteral("❌ CAPTION DECRYPTION (group): Failed: ")
                                            : QStringLiteral("❌ CAPTION DECRYPTION: Failed: "));
        const std::optional<QString> caption = co_await std::move(decrypting);
        if (caption && !caption->isEmpty()) {
            // A trailing U+E000 in the content marks the message as view-once. Overwriting the
            // content with the caption would lose that mark, so the old content is examined first
            // and the caption then goes through the marker helper.
            content = content.endsWith(QChar(0xE000)) ? view_once_marker::addVelmViewOnceToContent(*caption) : *caption;
        }
    }

    const bool media = incoming_row::isMediaWireType(type);
    const std::optional<qint64> size = f.integer(Key::mediaSize);
    // Decides between three outcomes for media. Encrypted media with an accepted location either
    // starts downloading at once or, when the hook says to wait, is stored as pending. Media that
    // is unencrypted, or has no location or metadata, does neither. Without a deferral hook
    // nothing is deferred; without a download hook nothing starts.
    const bool eligible = media && location && encrypted && metadata;
    const bool deferred = eligible && services_.hooks.shouldDeferAutoDownload &&
                          services_.hooks.shouldDeferAutoDownload(type, size);
    const bool startNow = eligible && !deferred && services_.hooks.startMediaDownload;

    const MessageType stored = incoming_row::storedType(type);
    std::optional<QString> kind;
    if (stored == MessageType::system) {
        kind = systemNoticeKind(content);
        const auto notice = incoming_row::objectOrJsonText(QJsonValue(content));
        // Tells whether the signed-in user is named in one of the notice's lists. A missing
        // notice, or an entry that is not an array, counts as not listed.
        const auto listed = [&](const char* key) {
            return notice && notice->value(QLatin1String(key)).toArray().contains(QJsonValue(u));
        };
        const QJsonValue by = notice ? notice->value(QStringLiteral("by")) : QJsonValue();
        // The user's own membership has changed, so the cached join time is out of date. If he
        // left after joining at 09:00 and was added again at 12:00, the old value would let a
        // message from 11:00 through the membership check.
        if ((kind == u"group_member_added" && listed("added")) || (kind == u"group_member_removed" && listed("removed")) ||
            (kind == u"group_member_left" && by == QJsonValue(u))) {
            helpers_.invalidateOwnJoinedAtCache(c);
        }
        if (kind == u"group_member_joined") {
            // The person named by "by" has joined, so the invite stored for him is settled. A
            // failed deletion is only logged: the notice itself must still be stored.
            if (by.isString()) {
                try {
                    ChatSession::dbOf(session).deleteGroupInvite(c, by.toString());
                } catch (...) {
                    Logger::warning(QStringLiteral("group_member_joined: deleteGroupInvite(") + by.toString() +
                                    QStringLiteral(") failed: ") + core::currentExceptionText());
                }
            }
            // Not awaited, because refreshing the member list asks the backend and the notice
            // should not wait for it.
            core::start(syncGroupMembers(services_.data, c), QStringLiteral("group_member_joined"));
        }
    }

    const auto serverTime = core::DateTime::tryParse(*createdAtText);
    // A missing creation time was skipped above, while an unreadable one is a failure. A sync
    // caller therefore gets an exception for it instead of a quiet "skipped".
    if (!serverTime) throw std::runtime_error(("unparsable created_at: " + *createdAtText).toStdString());
    // A new message starts without reactions whatever its row claims: each reaction is the
    // reactor's own row, applied on its own.
    if (!f.value(Key::reactions).isUndefined() && !f.value(Key::reactions).isNull() &&
        f.value(Key::reactions) != QJsonValue(QJsonObject()) && f.value(Key::reactions) != QJsonValue(QStringLiteral("{}"))) {
        Logger::info(QStringLiteral("⏭️ REACTIONS: the row of ") + x +
                     QStringLiteral(" carries a reactions map; only the reactors' own rows are applied"));
    }

    // The decryption and lookups above may have outlasted the session. This check stands before
    // the chat is resolved, because that step can create a chat and would do so in the wrong
    // account.
    if (!stillOwned(u, session, x)) {
        skip(x);
        co_return IncomingResult::skipped;
    }
    // The usual settled row needs no resolution. A second direct conversation of a pair
    // resolves to the pair's chat, where its messages are stored.
    QString chatId = c;
    if (!services_.data.isChatResolvedLocally(c, u, s)) {
        auto resolvingChat = services_.data.getOrCreateChatForConversation(c, u, s);
        const Chat resolved = co_await std::move(resolvingChat);
        chatId = resolved.id;
    }
    // The resolved chat may be another one than the row names, and it may have been cleared on its
    // own. The first check knew only the row's conversation, so the comparison is repeated for the
    // chat that will hold the message.
    if (chatId != c && ClearChatTombstone::shouldSkip(u, chatId, *createdAtText)) {
        Logger::info(QStringLiteral("🪦 TOMBSTONE: Skipping ") + x + QStringLiteral(" — conv ") + chatId +
                     QStringLiteral(" was cleared after this message (created_at=") + *createdAtText + QStringLiteral(")"));
        skip(x);
        co_return IncomingResult::skipped;
    }

    auto made = std::make_shared<ChatMessage>();
    ChatMessage& message = *made;
    message.id = x;
    message.conversationId = chatId;
    message.senderId = s;
    message.content = std::move(content);
    message.messageType = stored;
    // The message carries local time, while the unconverted server time is handed to the writer
    // separately below. Both come from the same parsed value.
    message.createdAt = serverTime->toLocal();
    message.updatedAt = message.createdAt;
    // Only media types keep a location, even if a row of another type names one. A refused
    // location leaves mediaUrl empty, which announce later takes as the sign to fetch the row
    // again.
    if (media) {
        message.mediaUrl = location;
        message.mediaSize = size;
    }
    if (stored == MessageType::voice || stored == MessageType::video) {
        message.mediaDuration = f.integer(Key::mediaDuration);
    }
    if (stored == MessageType::voice) message.waveformData = waveformText(f.value(Key::waveformData));
    if (stored == MessageType::document) message.originalFilename = fileName;
    if (stored == MessageType::video) {
        // The thumbnail is held to the same storage rule as the media itself. A refused one costs
        // only the preview picture.
        message.thumbnailPath = acceptedLocation(f.text(Key::thumbnailPath), x, "thumbnail location");
        message.videoDimensions = f.text(Key::videoDimensions);
    }
    message.replyToMessageId = f.text(Key::replyToMessageId);
    message.replyPreview = std::move(replyPreview);
    const auto forward = ChatMessage::forwardMetadataFromServerMap(f.value(Key::forwardCount), f.value(Key::forwardedFrom),
                                                                   f.value(Key::isForwarded));
    message.isForwarded = forward.isForwarded;
    message.forwardCount = forward.forwardCount;
    message.forwardedFrom = forward.forwardedFrom;
    const auto edit = ChatMessage::editMetadataFromServerMap(f.value(Key::editedAt), f.value(Key::isEdited));
    message.isEdited = edit.isEdited;
    message.editedAt = edit.editedAt;
    message.isAnnouncement = f.value(Key::isAnnouncement) == QJsonValue(true);
    if (message.isAnnouncement) {
        // Asked only for flagged rows, so ordinary messages cost no lookup. It uses the
        // conversation named by the row, not the chat it resolved to.
        auto checking = sentByGroupAdmin(services_.backend, c, s, session);
        const bool byAdmin = co_await std::move(checking);
        if (!byAdmin) {
            Logger::warning(QStringLiteral("📣 ANNOUNCEMENT: ") + x +
                            QStringLiteral(" is flagged by a sender who is no admin of the group — kept as a plain message"));
            message.isAnnouncement = false;
        }
    }
    message.reactions = QStringLiteral("{}");
    message.isEncrypted = encrypted;
    message.encryptedContent = ciphertext;
    // The metadata is moved away here, so nothing below may read the local variable. The download
    // takes it from the message instead.
    message.encryptionMetadata = std::move(metadata);
    // The download state is part of the row from its first write, so there is no moment at which
    // the message is stored without it. If the start then fails, startDownload changes
    // "downloading" to failed.
    if (startNow) {
        message.downloadStatus = DownloadStatus::downloading;
        message.downloadProgress = 0.0;
        message.downloadStartedAt = core::DateTime::now();
    } else if (deferred) {
        message.downloadStatus = DownloadStatus::pending;
    }
    message.systemMessageType = std::move(kind);
    // Held once from here: the batch writes it, the announcement and the download read it.
    const std::shared_ptr<const ChatMessage> received = std::move(made);

    // Done before the store because the notification takes the sender's name from the local
    // database. A profile that is already settled costs no wait.
    if (!helpers_.isSenderProfileSettled(s)) {
        auto profiling = helpers_.fetchSenderProfile(s, session);
        co_await std::move(profiling);
    }
    // The last ownership check before the write. Resolving the chat, asking for the admins and
    // fetching the profile may each have taken long enough for a sign-out.
    if (!stillOwned(u, session, x)) {
        skip(x);
        co_return IncomingResult::skipped;
    }

    // An own message from another device keeps the server's status, but only one of the three
    // known values: "read" stays "read", while an empty or unknown value becomes "sent". For
    // messages of others the status is left as none.
    std::optional<QString> status;
    if (s == u) {
        const QString serverStatus = f.value(Key::status).toString().trimmed();
        status = (serverStatus == u"sent" || serverStatus == u"delivered" || serverStatus == u"read")
                     ? serverStatus
                     : QStringLiteral("sent");
    }
    auto storing = writer_.store(received, *serverTime, std::move(status));
    // False means the batch did not store the row itself. announce then has to set the local
    // "delivered" status in a separate step.
    const bool storedHere = co_await std::move(storing);
    // Released before the announcement, which may wait on a notification or a download start. From
    // here a repeated delivery is caught by the check for stored messages instead.
    processing_.remove(x);
    Logger::info(QStringLiteral("✅ Message saved to DB: ") % x);

    // Stored in the account's own database; what follows (acknowledgements, read marks,
    // notification) is that account's only while it is still the signed-in one.
    if (!stillOwned(u, session, x)) co_return IncomingResult::ingested;
    auto announcing = announce(received, u, type, startNow, epoch, storedHere);
    co_await std::move(announcing);
    co_return IncomingResult::ingested;
}

// Requires an owner that is not disposed, a session that is still the installed one and the same
// signed-in user. A row that arrived without any session is refused as well. An empty
// ownerDisposed_ counts as not disposed.
bool IncomingIngest::stillOwned(const QString& userId, const std::shared_ptr<ChatSession>& session,
                                const QString& id) const {
    if (!(ownerDisposed_ && ownerDisposed_()) && session && ChatSession::stillCurrent(session) && services_.signedInUser() == userId) return true;
    Logger::warning(QStringLiteral("⏭️ INGEST: ") + id +
                    QStringLiteral(" dropped — the account it arrived for is no longer the signed-in one"));
    return false;
}

// An absent or empty location is normal and passes without a log line; only a refused one is
// reported. The warning names the message and the kind of location but leaves out the URL.
std::optional<QString> IncomingIngest::acceptedLocation(const std::optional<QString>& location, const QString& id,
                                                        const char* what) const {
    if (!location || location->isEmpty()) return std::nullopt;
    const QUrl backend = services_.backendUrl ? services_.backendUrl() : QUrl();
    if (incoming_row::isBackendStorageUrl(*location, backend)) return location;
    Logger::warning(QStringLiteral("⚠️ MEDIA: ") + id + QStringLiteral(" names a ") + QLatin1String(what) +
                    QStringLiteral(" outside the backend's storage — not kept"));
    return std::nullopt;
}

// Opens a sealed side part, the reply quote or the caption, with a single attempt. Unlike the
// body, such a part is not worth retries or a report to the sender: a failed decryption is logged
// and answered with none, and the message goes on without it.
QCoro::Task<std::optional<QString>> IncomingIngest::decryptPart(std::optional<QJsonObject> part, QString userId,
                                                                std::optional<QString> peer, QString conversationId,
                                                                std::optional<qint64> epoch, QString failureLog) {
    if (!part || (!epoch && !peer)) co_return std::nullopt;
    const EncryptedData data = encryptedPart(part->value(QStringLiteral("ciphertext")).toString(), *part,
                                             QStringLiteral("iv"), QStringLiteral("authTag"));
    try {
        auto decrypting = decryption_.decryptOnce(data, userId, peer, conversationId, epoch);
        QString plain = co_await std::move(decrypting);
        co_return plain;
    } catch (...) {
        Logger::info(failureLog + core::currentExceptionText());
    }
    co_return std::nullopt;
}

// Does what follows a stored message: the notification first, then delivery status and
// acknowledgement, the read mark, the sender's avatar, and last the media. Status changes and
// acknowledgements are started without waiting, so a slow server does not hold up the ingest. For
// an own message from another device only the media steps apply.
QCoro::Task<> IncomingIngest::announce(std::shared_ptr<const ChatMessage> message, QString userId, QString wireType,
                                       bool startNow, std::optional<qint64> epoch, bool storedDelivered) {
    // Only a weak hold, to notice after a wait that this object is gone. The owner tag does the
    // same for a change of account.
    const std::weak_ptr<bool> alive = alive_;
    const AccountSessionTag owner = services_.statusManager.ownerNow();
    // These references point into the message, which the shared pointer parameter keeps alive
    // across the waits.
    const QString& x = message->id;
    const QString& s = message->senderId;
    const QString& c = message->conversationId;
    const bool own = s == userId;
    // The user looks at a chat only in an active window: behind an unfocused, covered or
    // minimised one even the open chat is notified.
    const bool seen = ActiveChatManager::instance().visibleChatId() == c;
    // Read on arrival only where it lands on screen.
    const bool visible = ActiveChatManager::instance().chatReadOnArrival() == c;
    // Without a notifier nothing is shown, so the mute state is not read.
    if (!own && !seen && services_.hooks.showGroupedNotification) {
        auto notifying = notify(message, userId);
        co_await std::move(notifying);
        // alive has to be tested first, since services_ may not be touched once the object is
        // gone. When the account has changed, no acknowledgement or read mark may go out in the
        // name of the new one.
        if (alive.expired() || !services_.statusManager.stillOwns(owner)) co_return;
    }
    if (!own) {
        // A row this ingest stored was written "delivered" in its batch's transaction, so
        // the local step would only read it back and refuse the equal status.
        if (!storedDelivered) {
            startLogged(services_.statusManager.updateMessageStatus(x, QStringLiteral("delivered"), StatusUpdateSource::sync,
                                                                    false, core::DateTime::now()),
                        QStringLiteral("❌ DELIVERY ACK: Local status update failed for "), x,
                        QStringLiteral("delivered on arrival"));
        }
        // Sent whether or not the batch wrote the row, and also for a message that shows the
        // placeholder, because delivery is about arrival and not about decryption.
        startLogged(services_.acknowledgments.acknowledgeDelivery(c, x, s),
                    QStringLiteral("❌ DELIVERY ACK: Server ack failed for "), x, QStringLiteral("delivery acknowledgement"));
        Logger::info(QStringLiteral("📬 DELIVERY ACK: Sent for ") % x % QStringLiteral(" (type: ") % wireType % QStringLiteral(")"));
        // The two flags can differ: a chat that is seen but does not count as read on arrival gets
        // neither a notification nor a read mark.
        if (visible) {
            startLogged(services_.statusManager.updateMessageStatus(x, QStringLiteral("read"), StatusUpdateSource::autoRead,
                                                                    false, core::DateTime::now()),
                        QStringLiteral("❌ IMMEDIATE READ: Failed for "), x, QStringLiteral("read on arrival"));
        }
        if (services_.hooks.syncSenderAvatar) {
            try {
                // An exception from the hook is held here so that it does not cancel the media
                // steps below.
                services_.hooks.syncSenderAvatar(s);
            } catch (...) {
                Logger::error(QStringLiteral("❌ Failed to sync sender avatar ") + s + QStringLiteral(": ") +
                              core::currentExceptionText());
            }
        }
    }
    // Covers a row that came without a location as well as one whose location was refused. It runs
    // detached, and it cannot coincide with the download below, because startNow requires an
    // accepted location.
    if (incoming_row::isMediaWireType(wireType) && !message->mediaUrl) {
        Logger::info(QStringLiteral("🔧 ENRICH: media_url is null for ") + wireType +
                     QStringLiteral(" message, fetching from Supabase"));
        core::start(enrichMediaMessage(x), QStringLiteral("enrich media message"));
    }
    if (startNow) {
        auto starting = startDownload(message, epoch);
        co_await std::move(starting);
    }
}

// Shows the notification unless the chat is muted. A mention of the user or an announcement breaks
// through the mute. Any failure ends in the log here, so that the acknowledgements in announce
// still follow.
QCoro::Task<> IncomingIngest::notify(std::shared_ptr<const ChatMessage> received, QString userId) {
    if (!services_.hooks.showGroupedNotification) co_return;
    const ChatMessage& message = *received;
    try {
        const bool mention = mention_parser::contentMentionsUser(message.content, userId);
        bool muted = false;
        try {
            muted = services_.data.isChatMutedNow(message.conversationId);
        } catch (...) {
            // If the mute state cannot be read, the chat counts as not muted: one notification too
            // many is preferred to a message that goes unnoticed.
            muted = false;
        }
        if (muted && !mention && !message.isAnnouncement) co_return;
        const QString name = notification_texts::senderName(services_.data.getUserById(message.senderId));
        const QString type = messageTypeNames().name(message.messageType);
        const QString body = notification_texts::bodyForType(type, message.content, userId, message.conversationId);
        // The body is made from the decrypted content, or from the placeholder if decryption
        // failed. The returned notification id is not needed for messages.
        services_.hooks.showGroupedNotification(IncomingNotification{message.conversationId, body, message.id,
                                                                     message.senderId, name,
                                                                     message.messageType == MessageType::system,
                                                                     mention, message.isAnnouncement});
    } catch (...) {
        Logger::error(QStringLiteral("❌ NOTIFICATION: Failed: ") + core::currentExceptionText());
    }
}

// Requires a message with a mediaUrl and a startMediaDownload hook; startNow guarantees both. The
// row already says "downloading", so each way of not starting has to turn that into a failed
// state, or the message would seem to load forever.
QCoro::Task<> IncomingIngest::startDownload(std::shared_ptr<const ChatMessage> received, std::optional<qint64> epoch) {
    const ChatMessage& message = *received;
    const QString type = messageTypeNames().name(message.messageType);
    Logger::info(QStringLiteral("🚀 Starting background download for ") + type + QStringLiteral(": ") + message.id);
    try {
        MediaDownloadRequest request{epoch, message.encryptionMetadata.value_or(QJsonObject()), *message.mediaUrl,
                                     message.id, type, message.mediaSize};
        auto starting = services_.hooks.startMediaDownload(std::move(request));
        const std::optional<QString> task = co_await std::move(starting);
        // No task and an exception are treated differently. Without a task the download side may
        // have recorded a better reason, which is kept; after an exception its text is written
        // over whatever is there.
        if (!task) {
            Logger::error(QStringLiteral("❌ Failed to start background download"));
            recordNoDownloadTask(services_.data, message.id, QStringLiteral("Failed to start download"));
        }
    } catch (...) {
        const QString error = core::currentExceptionText();
        Logger::error(QStringLiteral("❌ Error starting background download: ") + error);
        // A failed status write is swallowed on purpose. Let through, it would make the whole
        // ingest answer "failed" for a message that is already stored.
        try {
            services_.data.updateMessageDownloadStatus(message.id, DownloadStatus::failed,
                                                       DownloadStatusUpdate{{}, {}, error});
        } catch (...) {
        }
    }
}

// Fetches a media message's row again when its first delivery brought no usable location, fills in
// the stored media fields and then starts or defers the download. It runs detached with its own
// copy of the id, so every failure ends in the log or in the row's download status.
QCoro::Task<> IncomingIngest::enrichMediaMessage(QString x) {
    const std::weak_ptr<bool> alive = alive_;
    InboundServices& services = services_;
    // The row belongs to the account signed in now; after the fetch it is written only
    // while that account's session is still the one installed.
    const AccountSessionTag owner = AccountSessionTag::now(services.signedInUser);
    try {
        QJsonArray rows;
        // An empty answer and a failed request share the error line below; this text stands when
        // the request succeeded but brought nothing.
        QString fetchError = QStringLiteral("no row");
        try {
            auto fetching = services.backend.fetchMessageRows(QStringList{x});
            rows = co_await std::move(fetching);
        } catch (...) {
            fetchError = core::currentExceptionText();
        }
        // Tested before anything else, because services refers to state that may be gone together
        // with this object.
        if (alive.expired()) co_return;
        if (!owner.stillCurrent(services.signedInUser)) {
            Logger::warning(QStringLiteral("ENRICH: ") + x + QStringLiteral(" dropped: the account changed during the fetch"));
            co_return;
        }
        if (rows.size() != 1) {
            Logger::error(QStringLiteral("❌ ENRICH: Failed to fetch complete message: ") + fetchError);
            co_return;
        }
        const QJsonObject row = rows.first().toObject();
        const QJsonValue metadataValue = row.value(QStringLiteral("encryption_metadata"));
        const bool hasMetadata = !metadataValue.isNull() && !metadataValue.isUndefined();
        // Checked before the first write, so a row with malformed metadata changes nothing
        // locally. Missing metadata is allowed: the fields are then stored, but no download
        // follows.
        if (hasMetadata && !metadataValue.isObject()) throw std::runtime_error("encryption_metadata is not an object");
        // The refetched location has to pass the same storage rule as the first. One that was
        // refused on arrival and has not changed therefore ends here.
        const std::optional<QString> url = acceptedLocation(incoming_row::text(row, QStringLiteral("media_url")), x, "media location");
        if (!url) {
            Logger::error(QStringLiteral("❌ ENRICH: media_url still null after fetch"));
            co_return;
        }
        Logger::info(QStringLiteral("✅ ENRICH: Got media_url for ") + x + QStringLiteral(", updating DB"));
        const std::optional<qint64> size = incoming_row::integer(row, QStringLiteral("media_size"));
        services.data.updateMessageMediaFields(x, *url, incoming_row::text(row, QStringLiteral("original_filename")),
                                               incoming_row::integer(row, QStringLiteral("media_duration")),
                                               waveformText(row.value(QStringLiteral("waveform_data"))), size);
        // Without metadata the file could not be decrypted, so the row keeps its location and no
        // download is started.
        if (!hasMetadata) co_return;
        // The type that names the download comes from the row stored here, never from the
        // refetched one: the sender writes that.
        const auto local = services.data.getMessageById(x);
        const QString type = local ? local->type : QString();
        if (!incoming_row::isMediaWireType(type)) {
            Logger::error(QStringLiteral("❌ ENRICH: ") + x + QStringLiteral(" is not a stored media message — no download"));
            co_return;
        }
        const auto user = services.signedInUser();
        // Deferral applies here only to messages from others. An own message from another device
        // goes straight to the download, whatever its size.
        if (local && user && local->senderId != *user && services.hooks.shouldDeferAutoDownload &&
            services.hooks.shouldDeferAutoDownload(type, size)) {
            services.data.updateMessageDownloadStatus(x, DownloadStatus::pending);
            co_return;
        }
        if (!services.hooks.startMediaDownload) co_return;
        try {
            // The epoch, metadata and size come from the fetched row, since the first delivery may
            // have lacked them; the type is the locally stored one checked above.
            MediaDownloadRequest request{incoming_row::integer(row, QStringLiteral("encryption_epoch")),
                                         metadataValue.toObject(), *url, x, type, size};
            auto starting = services.hooks.startMediaDownload(std::move(request));
            const std::optional<QString> task = co_await std::move(starting);
            // Starting the download is a second wait, so the object may have gone since the first
            // test.
            if (alive.expired()) co_return;
            if (!task) {
                recordNoDownloadTask(services.data, x, QStringLiteral("Failed to start download after enrich"));
            }
        } catch (...) {
            const QString error = core::currentExceptionText();
            Logger::error(QStringLiteral("❌ ENRICH: Download start failed: ") + error);
            // Marks the row failed with the error's text, so the message does not stay without any
            // download state after a start that threw.
            services.data.updateMessageDownloadStatus(x, DownloadStatus::failed, DownloadStatusUpdate{{}, {}, error});
        }
    } catch (...) {
        // Catches what the inner handlers leave over, such as malformed metadata or a failed
        // database write. The row then keeps the state it had reached.
        Logger::error(QStringLiteral("❌ ENRICH: Failed: ") + core::currentExceptionText());
    }
}

}  // namespace velm::chat
