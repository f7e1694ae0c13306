/*
 * Applies one reaction row to the message it reacts to and decides whether the user should be
 * notified. The emoji is decrypted if needed, then added to or removed from the stored parent, or
 * queued when the parent is not stored yet. The chat preview follows, then the delivery
 * acknowledgement, and last the notification entry. The session is taken once at the start and
 * used for each database step, so a change of account during a wait cannot redirect the writes.
 */
#include "velm_chat/services/background/background_reactions.h"

#include "core/async.h"
#include "core/date_time.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/database/tables/chats_table.h"
#include "velm_chat/database/tables/messages_table.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/inbound/row_decryption.h"
#include "velm_chat/services/status/status_update_rpc.h"
#include "velm_chat/utils/logger.h"

#include <QJsonDocument>

namespace velm::chat::background_reactions {

namespace {

constexpr qsizetype kSnippetChars = 30;
constexpr qsizetype kPreviewChars = 200;

QList<QJsonObject> deliveredUpdate(const QString& id) {
    return {QJsonObject{{QStringLiteral("message_id"), id},
                        {QStringLiteral("status"), QStringLiteral("delivered")},
                        {QStringLiteral("delivered_at"), status_update_rpc::iso8601TimestamptzUtc(core::DateTime::now())}}};
}

}  // namespace

// Text is cut by length, other types get a fixed label, and unknown types fall back to
// "Attachment". A text of 45 characters becomes its first 30 plus the ellipsis, 31 in all; one of
// exactly 30 stays whole. Lengths are QString units, so an emoji can count as two.
QString bgReactionSnippet(const Message& parent) {
    const QString& type = parent.type;
    if (type == u"text") {
        const QString content = parent.content.value_or(QString());
        return content.size() > kSnippetChars ? content.left(kSnippetChars) + QStringLiteral("…") : content;
    }
    if (type == u"image") return QStringLiteral("📷 Image");
    if (type == u"video") return QStringLiteral("🎬 Video");
    if (type == u"audio" || type == u"voice" || type == u"voice_note") return QStringLiteral("🎤 Voice message");
    if (type == u"document") return QStringLiteral("📄 Document");
    if (type == u"gif") return QStringLiteral("🎞️ GIF");
    if (type == u"sticker") return QStringLiteral("🎨 Sticker");
    return QStringLiteral("Attachment");
}

// The user's own reaction is told apart only outside groups; in a group the same wording serves
// each reactor. An empty emoji is a removal and has no line.
std::optional<QString> previewText(bool group, bool reactorIsUser, const QString& emoji, const Message& parent) {
    if (emoji.isEmpty()) return std::nullopt;
    QString text;
    if (group) {
        text = QStringLiteral("reacted ") + emoji + QStringLiteral(" to: '") + bgReactionSnippet(parent) + QStringLiteral("'");
    } else if (reactorIsUser) {
        text = QStringLiteral("You reacted ") + emoji + QStringLiteral(" to: '") + bgReactionSnippet(parent) +
               QStringLiteral("'");
    } else {
        text = QStringLiteral("Reacted ") + emoji + QStringLiteral(" to your message");
    }
    // The snippet is at most 31 characters, so only a very long emoji text gets here. A line of
    // 201 characters keeps 197 and gains three dots, exactly 200.
    if (text.size() > kPreviewChars) text = text.left(kPreviewChars - 3) + QStringLiteral("...");
    return text;
}

QCoro::Task<std::optional<QJsonObject>> processReaction(ReactionRow reaction, RowDecryption* decryption) {
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    // Refers into the reaction parameter, which the coroutine holds by value, so it stays valid
    // across the waits below.
    const QString& id = reaction.id;
    QString emoji = reaction.content;
    // Rows that are not encrypted, or that lack ciphertext or metadata, skip this block and use
    // the content as the emoji.
    if (reaction.encrypted && reaction.ciphertext && !reaction.ciphertext->isEmpty() && reaction.metadata) {
        const EncryptedData encrypted{*reaction.ciphertext, reaction.metadata->value(QStringLiteral("iv")).toString(),
                                      reaction.metadata->value(QStringLiteral("authTag")).isString()
                                          ? std::optional<QString>(reaction.metadata->value(QStringLiteral("authTag")).toString())
                                          : std::nullopt};
        // A row with an epoch is decrypted by that epoch and names no peer; without one, the
        // reactor is passed as the peer.
        const std::optional<QString> peer =
            reaction.epoch ? std::nullopt : std::optional<QString>(reaction.reactorId);
        auto decrypting = decryption->decryptWithRetries(encrypted, reaction.userId, peer, reaction.conversationId,
                                                         reaction.epoch, id, RowDecryption::backgroundReactionLogs());
        const std::optional<QString> plain = co_await std::move(decrypting);
        // The id is queued for another ingest and the row is left unacknowledged, since nothing
        // has been applied yet.
        if (!plain) {
            DatabaseService::of(session).enqueueFailedReactionIngest(id);
            co_return std::nullopt;
        }
        emoji = *plain;
    }
    // Past the decryption's wait, only the account the reaction came in for.
    DatabaseService& data = DatabaseService::of(session);
    const QJsonValue parentValue = reaction.row.value(QStringLiteral("reply_to_message_id"));
    // Without a parent id there is nothing to apply or queue, so this also ends before the
    // acknowledgement.
    if (!parentValue.isString() || parentValue.toString().isEmpty()) {
        Logger::info(QStringLiteral("REACTION: Reaction message missing reply_to_message_id: ") + id);
        co_return std::nullopt;
    }
    const QString parentId = parentValue.toString();
    Logger::info(QStringLiteral("REACTION: Background processing reaction \"") +
                 (emoji.isEmpty() ? QStringLiteral("(removal)") : emoji) + QStringLiteral("\" from ") + reaction.reactorId +
                 QStringLiteral(" for ") + parentId);
    bool isNew = false;
    const std::optional<Message> parent = data.getMessageById(parentId);
    const bool parentHere = parent && parent->conversationId == reaction.chatId;
    if (parent && !parentHere) {
        // A reaction names its parent by id only: one posted in another conversation would
        // reach a message its reactor may not even see.
        Logger::warning(QStringLiteral("REACTION: Parent ") + parentId +
                        QStringLiteral(" lies in another conversation — reaction ") + id + QStringLiteral(" ignored"));
    } else if (parentHere) {
        // An empty emoji means the reactor took the reaction back. isNew then stays false, which
        // also rules out a notification below.
        if (!emoji.isEmpty()) isNew = data.addReactionLocally(parentId, emoji, reaction.reactorId);
        else data.removeAllReactionsByUser(parentId, reaction.reactorId);
        // The preview is secondary: a failure here must not keep the reaction from being
        // acknowledged. After a removal there is no text and the old preview stays.
        try {
            const std::optional<Chat> chat = data.getChatById(reaction.chatId);
            const std::optional<QString> text =
                chat ? previewText(chat->type == u"group", reaction.reactorId == reaction.userId, emoji, *parent)
                     : std::nullopt;
            // The chat list names the line's writer: the reactor.
            if (text) {
                ChatSession::dbOf(session).updateChatLastMessage(reaction.chatId, id, *text, reaction.reactorId,
                                                                 core::DateTime::now(), QStringLiteral("sent"));
            }
        } catch (...) {
            Logger::warning(QStringLiteral("REACTION: Chat preview update failed (background): ") +
                            core::currentExceptionText());
        }
    } else {
        // Keeps all that is needed to apply the reaction later; an empty emoji is queued too, so a
        // removal is not lost.
        data.queuePendingReaction(parentId, emoji, reaction.reactorId,
                                  reaction.row.value(QStringLiteral("created_at")).toString(), id, reaction.chatId);
        Logger::info(QStringLiteral("REACTION: Parent not found, queued pending reaction"));
    }
    // The status client answers a failure instead of throwing.
    auto acknowledging = status_update_rpc::updateMessageStatusBatch(deliveredUpdate(id));
    const QJsonObject answer = co_await std::move(acknowledging);
    // Only an explicit false counts as failure; an answer without the field is logged as
    // delivered.
    if (answer.value(QStringLiteral("success")) == QJsonValue(false)) {
        // The error the server gave, else what it answered: the call's own failure it logged.
        const QJsonValue error = answer.value(QStringLiteral("error"));
        Logger::warning(QStringLiteral("REACTION: Failed to mark as delivered: ") +
                        (error.isString() ? error.toString()
                                          : QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Compact))));
    } else {
        Logger::info(QStringLiteral("REACTION: Marked ") + id + QStringLiteral(" as delivered"));
    }
    // The order matters: parent may be dereferenced only after parentHere has been tested. A
    // queued reaction, a repeated one, one's own, or one to somebody else's message yields no
    // entry.
    if (emoji.isEmpty() || !isNew || !parentHere || parent->senderId != reaction.userId ||
        reaction.reactorId == reaction.userId) {
        co_return std::nullopt;
    }
    co_return QJsonObject{{QStringLiteral("id"), id},
                          {QStringLiteral("type"), QStringLiteral("reaction")},
                          {QStringLiteral("message_type"), QStringLiteral("reaction")},
                          {QStringLiteral("content"), QStringLiteral("Reacted with ") + emoji},
                          {QStringLiteral("sender_id"), reaction.reactorId},
                          {QStringLiteral("created_at"), reaction.row.value(QStringLiteral("created_at"))},
                          {QStringLiteral("parent_message_id"), parentId}};
}

}  // namespace velm::chat::background_reactions
