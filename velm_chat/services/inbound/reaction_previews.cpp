/*
 * Keeps the chat list's last-message line in step with reactions and reads reaction maps from
 * JSON. An added reaction writes its own id as the chat's last message; a withdrawn one looks at
 * that id to decide whether the line must return to the newest real message. Both paths write
 * through the session's database and only log failures, so a preview problem does not reach the
 * caller. The static helpers share no state and serve parsing, comparison and short display texts.
 */
#include "velm_chat/services/inbound/reaction_previews.h"

#include "core/async.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/preference_json.h"
#include "velm_chat/services/data/preview_text.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/utils/logger.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

namespace velm::chat {

namespace {

// The ellipsis is added on top of the limit: with a limit of 30, a text of 31 characters becomes
// 30 plus the mark.
QString cutTo(const QString& text, int limit, const QString& ellipsis) {
    if (text.size() <= limit) return text;
    return text.left(limit) + ellipsis;
}

// Throws on an entry that is not a list, so one bad entry rejects the whole map. Users that are
// not strings are converted to text here, whereas parseReactions refuses them.
ReactionMap readObject(const QJsonObject& object) {
    ReactionMap map;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!it.value().isArray()) throw std::runtime_error("a reactions entry that is not a list");
        QStringList users;
        for (const QJsonValue& v : it.value().toArray()) {
            users << preference_json::textForm(v);
        }
        map.emplace_back(it.key(), users);
    }
    return map;
}

}  // namespace

// Contacts get their own word; the other types use the shared preview texts.
QString ReactionPreviews::mediaTypeDisplayText(const QString& type) {
    if (type == u"contact") return QStringLiteral("Attachment");
    return preview_text::mediaTypeDisplayText(type);
}

QString ReactionPreviews::previewSnippetForMessage(const Message& message) {
    if (message.type == u"text") return cutTo(message.content.value_or(QString()), 30, QStringLiteral("…"));
    return mediaTypeDisplayText(message.type);
}

void ReactionPreviews::updateChatPreviewForReaction(const QString& conversationId, const QString& emoji,
                                                    const QString& parentId, const QString& reactionId,
                                                    const core::DateTime& time, const QString& reactingUserId,
                                                    const std::optional<QString>& ownUserId) {
    try {
        if (emoji.isEmpty()) {
            const auto chat = data_.getChatById(conversationId);
            if (!chat || !chat->lastMessageId) return;
            const auto last = data_.getMessageById(*chat->lastMessageId);
            // When the line already shows a stored message that is no reaction, the removal leaves
            // it alone. A last id that is a reaction, or that has no stored message, leads to the
            // restore.
            if (last && last->type != u"reaction") return;
            restoreChatPreviewFromLatestRealMessage(conversationId);
            return;
        }
        const auto parent = data_.getMessageById(parentId);
        // The text quotes the parent, so without it the preview stays unchanged.
        if (!parent) return;
        const QString snippet = previewSnippetForMessage(*parent);
        QString text;
        // A group line leaves out the name, and the reacting user's id is stored beside it. In a
        // direct chat the wording depends on which of the two people reacted.
        if (data_.isConversationProvablyGroup(conversationId)) {
            text = QStringLiteral("reacted ") + emoji + QStringLiteral(" to: '") + snippet + QStringLiteral("'");
        } else if (ownUserId == reactingUserId) {
            text = QStringLiteral("You reacted ") + emoji + QStringLiteral(" to: '") + snippet + QStringLiteral("'");
        } else {
            text = QStringLiteral("Reacted ") + emoji + QStringLiteral(" to your message");
        }
        // Fitted after the whole sentence is built, since the emoji and the quoted snippet both
        // add to its length.
        text = preview_text::fitPreviewColumn(text);
        // Storing the reaction's id as the last message is what lets a later removal recognise
        // that the line came from a reaction.
        ChatSession::requireDb().updateChatLastMessage(conversationId, reactionId, text, reactingUserId, time,
                                                       QStringLiteral("sent"));
    } catch (...) {
        Logger::warning(QStringLiteral("Reaction preview update skipped: ") + core::currentExceptionText());
    }
}

void ReactionPreviews::restoreChatPreviewFromLatestRealMessage(const QString& conversationId) {
    try {
        ChatDatabase& db = ChatSession::requireDb();
        // Reactions and deleted messages are excluded. The sequence number decides which row is
        // newest, and the creation time only breaks ties.
        const auto latest = db.selectSingleOrNull<Message>(
            QStringLiteral("SELECT * FROM messages WHERE conversation_id = ? AND type != 'reaction' AND is_deleted = 0 "
                           "ORDER BY sequence_number DESC, JULIANDAY(created_at) DESC LIMIT 1"),
            {conversationId});
        if (!latest) {
            // Clearing the status takes a second statement, and the transaction keeps the line and
            // its status from changing separately.
            db.transaction([&] {
                db.updateChatLastMessage(conversationId, std::nullopt, QStringLiteral("No messages yet"), std::nullopt,
                                         std::nullopt);
                db.execute(QStringLiteral("UPDATE chats SET last_message_status = NULL WHERE id = ?"), {conversationId});
            });
            return;
        }
        const QString text = latest->type == u"text" ? preview_text::cutPreview(latest->content.value_or(QString()))
                                                     : mediaTypeDisplayText(latest->type);
        // A system notice has no author to show, so its sender is stored as null.
        const std::optional<QString> sender =
            latest->type == u"system" ? std::nullopt : std::optional<QString>(latest->senderId);
        db.updateChatLastMessage(conversationId, latest->id, text, sender, latest->createdAt, latest->status);
    } catch (...) {
        Logger::warning(QStringLiteral("Restore chat preview after un-react failed: ") + core::currentExceptionText());
    }
}

// Accepts both a JSON object and a string holding one. Null, other types and malformed input give
// an empty map without a log line, so the caller cannot tell them from "no reactions".
ReactionMap ReactionPreviews::parseReactionsMapFromServer(const QJsonValue& value) {
    try {
        if (value.isString()) {
            const QString text = value.toString();
            if (text.isEmpty() || text == u"{}") return {};
            const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
            if (!doc.isObject()) return {};
            return readObject(doc.object());
        }
        if (value.isObject()) return readObject(value.toObject());
    } catch (...) {
    }
    return {};
}

// Reads the locally stored form strictly: one entry that is not a list, or one user that is not a
// string, empties the whole result and is logged.
ReactionMap ReactionPreviews::parseReactions(const QString& stored) {
    if (stored.isEmpty() || stored == u"{}") return {};
    try {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(stored.toUtf8(), &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject()) throw std::runtime_error("not a JSON object");
        ReactionMap map;
        const QJsonObject object = doc.object();
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (!it.value().isArray()) throw std::runtime_error("a reactions entry that is not a list");
            QStringList users;
            for (const QJsonValue& v : it.value().toArray()) {
                if (!v.isString()) throw std::runtime_error("a reacting user that is not a text");
                users << v.toString();
            }
            map.emplace_back(it.key(), users);
        }
        return map;
    } catch (...) {
        Logger::error(QStringLiteral("❌ Error parsing reactions: ") + core::currentExceptionText());
        return {};
    }
}

// Order does not matter, neither of emojis nor of users. With equal map sizes it is enough to find
// every emoji of a in b. The list sizes are compared before the sets because sets alone would
// treat [x, x] and [x] as equal.
bool ReactionPreviews::reactionMapsEqual(const ReactionMap& a, const ReactionMap& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [emoji, users] : a) {
        const auto other = std::find_if(b.begin(), b.end(), [&](const auto& e) { return e.first == emoji; });
        if (other == b.end() || other->second.size() != users.size()) return false;
        const QSet<QString> left(users.begin(), users.end());
        const QSet<QString> right(other->second.begin(), other->second.end());
        if (left != right) return false;
    }
    return true;
}

}  // namespace velm::chat
