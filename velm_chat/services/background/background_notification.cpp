/*
 * Turns a stored message into the text of a local notification and decides whether to show it. The
 * body is chosen from the row's type and content, with group membership payloads worded from the
 * user's point of view, and edited rows get a prefix. An open chat in the foreground or a muted
 * chat then ends the work before the notification service is called. Database errors during the
 * name or mute lookup are swallowed, so they cost a better name or the mute, not the notification.
 */
#include "velm_chat/services/background/background_notification.h"

#include "core/async.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/background/placeholder_user.h"
#include "velm_chat/services/data/active_chat_manager.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/friendship/notification_service.h"
#include "velm_chat/services/inbound/notification_texts.h"
#include "velm_chat/utils/logger.h"
#include "velm_chat/utils/mention_parser.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace velm::chat::background_notification {

namespace {

// Parses content as a JSON object, or answers none. The brace test spares ordinary text the
// parser, and text that merely begins with a brace is turned away by the parse error.
std::optional<QJsonObject> objectOf(const QString& content) {
    const QString trimmed = content.trimmed();
    if (!trimmed.startsWith(QLatin1Char('{'))) return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(trimmed.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    return doc.object();
}

// Accepts the flag as JSON true or as the number 1; a missing value or a string such as "1" counts
// as false.
bool truthy(const QJsonValue& value) { return value == QJsonValue(true) || value == QJsonValue(1); }

QString id8(const QString& id) { return id.left(8); }

}  // namespace

// Tries the stored name first, then the wake-up's label, but that label only for the person it
// belongs to. In a batch woken by A, a row from an unknown B becomes "Someone" instead of carrying
// A's name.
QString senderLabelFor(const QString& senderId, const QString& wakeSenderId, const QString& wakeLabel) {
    if (senderId.isEmpty()) return wakeLabel;
    try {
        const std::optional<User> user = DatabaseService::instance().getUserById(senderId);
        // A stand-in row knows no name: the push's own is better than "User 1a2b3c4d".
        if (user && !placeholder_user::isPlaceholder(*user)) {
            const QString name = notification_texts::senderName(user);
            if (name != QLatin1String("Unknown User")) return name;
        }
    } catch (...) {
    }
    return senderId == wakeSenderId ? wakeLabel : QStringLiteral("Someone");
}

// Recognises a membership change by its "k" value alone, whatever type the row states. Other JSON
// objects are left to be treated as ordinary content.
bool contentIsGroupSystemPayload(const QString& content) {
    const auto payload = objectOf(content);
    if (!payload) return false;
    const QString kind = payload->value(QStringLiteral("k")).toString();
    return kind == u"group_member_added" || kind == u"group_member_removed" || kind == u"group_member_left" ||
           kind == u"group_member_joined";
}

// Without a user id the "you" wordings cannot match, and each kind falls back to its third-person
// line. Content that does not parse, or has another kind, gives the general "updated the group"
// line.
QString notificationLineForGroupSystem(const QString& content, const std::optional<QString>& userId,
                                       const QString& label) {
    const auto payload = objectOf(content);
    const QString kind = payload ? payload->value(QStringLiteral("k")).toString() : QString();
    // Both lambdas dereference payload unchecked, so they may be called only inside a branch that
    // matched a kind, which proves the payload parsed. A missing or non-array key reads as an
    // empty list and answers false.
    const auto lists = [&](const char* key) {
        return userId && payload->value(QLatin1String(key)).toArray().contains(QJsonValue(*userId));
    };
    const auto is = [&](const char* key) { return userId && payload->value(QLatin1String(key)) == QJsonValue(*userId); };
    if (kind == u"group_member_added") {
        return lists("added") ? label + QStringLiteral(" added you to the group") : label + QStringLiteral(" added a member");
    }
    if (kind == u"group_member_removed") {
        return lists("removed") ? label + QStringLiteral(" removed you from the group")
                                : label + QStringLiteral(" removed a member");
    }
    if (kind == u"group_member_left") {
        return is("user_id") ? QStringLiteral("You left the group") : label + QStringLiteral(" left the group");
    }
    if (kind == u"group_member_joined") {
        return is("by") ? QStringLiteral("You joined the group") : label + QStringLiteral(" joined the group");
    }
    return label + QStringLiteral(" updated the group");
}

// The type comes from "type", then "message_type", then defaults to "text". An unknown type shows
// its content with mentions resolved, or "New message" when that content is empty.
QString bodyFor(const QJsonObject& result, const std::optional<QString>& userId, const QString& senderLabel) {
    QString type = result.value(QStringLiteral("type")).toString();
    if (type.isEmpty()) type = result.value(QStringLiteral("message_type")).toString();
    if (type.isEmpty()) type = QStringLiteral("text");
    const QString content = result.value(QStringLiteral("content")).toString();
    // Tested ahead of the other types, so a membership payload stored under a type such as "text"
    // is worded as a sentence and its raw JSON is not shown.
    if (type == u"system" || contentIsGroupSystemPayload(content)) {
        return notificationLineForGroupSystem(content, userId, senderLabel);
    }
    if (type == u"voice") return QStringLiteral("🎤 Voice message");
    if (type == u"image") return QStringLiteral("📷 Photo");
    if (type == u"video") return QStringLiteral("🎬 Video");
    if (type == u"document") return QStringLiteral("📄 Document");
    if (type == u"gif") return QStringLiteral("🎞️ GIF");
    if (type == u"sticker") return QStringLiteral("🎨 Sticker");
    if (type == u"contact") return QStringLiteral("👤 ") + notification_texts::contactName(content);
    if (type == u"reaction") return content.isEmpty() ? QStringLiteral("Reacted to your message") : content;
    if (!content.isEmpty()) return notification_texts::bodyWithMentionsResolved(content);
    return QStringLiteral("New message");
}

// The flags and the body are worked out first, since the mute check needs the mention and
// announcement flags. Both early returns come before the notification service is touched.
QCoro::Task<> createNotificationForMessage(QString conversationId, QJsonObject result, QString senderLabel,
                                           std::optional<QString> userId, std::optional<QString> lifecycleState) {
    const QString id = result.value(QStringLiteral("id")).toString();
    const QString content = result.value(QStringLiteral("content")).toString();
    QString type = result.value(QStringLiteral("type")).toString();
    if (type.isEmpty()) type = result.value(QStringLiteral("message_type")).toString();
    const bool mention = userId && mention_parser::contentMentionsUser(content, *userId);
    const bool announcement = result.value(QStringLiteral("is_announcement")) == QJsonValue(true);
    const bool system = type == u"system" || contentIsGroupSystemPayload(content);
    QString body = bodyFor(result, userId, senderLabel);
    // An edited photo reads "Edited: 📷 Photo". A body of nothing but whitespace would leave a bare
    // prefix, so it gets a full phrase instead.
    if (truthy(result.value(QStringLiteral("is_edited")))) {
        body = body.trimmed().isEmpty() ? QStringLiteral("Edited a message") : QStringLiteral("Edited: ") + body;
    }
    // Both conditions are needed: the current chat id alone does not show that the app is in
    // front. An absent lifecycle state does not equal "resumed", so the notification goes ahead.
    if (lifecycleState == QStringLiteral("resumed") && ActiveChatManager::instance().currentChatId() == conversationId) {
        Logger::info(QStringLiteral("BULLETPROOF: Skipping notification - user is viewing chat ") + conversationId +
                     QStringLiteral(" in foreground"));
        co_return;
    }
    // Stays false when the lookup throws, so a database error leads to a shown notification, not a
    // lost message.
    bool muted = false;
    try {
        muted = DatabaseService::instance().isChatMutedNow(conversationId);
    } catch (...) {
    }
    // System lines and reactions have no exemption here and are silenced with ordinary messages.
    if (muted && !mention && !announcement) {
        Logger::info(QStringLiteral("NOTIFICATION: Suppressed by per-chat mute for ") + conversationId +
                     QStringLiteral(" (messageId=") + id8(id) + QStringLiteral(")"));
        co_return;
    }
    // The body is the message's text: its length is logged, never the text.
    Logger::info(QStringLiteral("Creating notification for message ") + id8(id) + QStringLiteral("... (") +
                 QString::number(body.size()) + QStringLiteral(" characters)"));
    MessageNotificationKind kind;
    kind.isSystemMessage = system;
    kind.isMention = mention;
    kind.isAnnouncement = announcement;
    const std::optional<int> shown = NotificationService::instance().showGroupedNotification(
        conversationId, body, id, result.value(QStringLiteral("sender_id")).toString(), senderLabel, kind);
    const QString parent = result.value(QStringLiteral("parent_message_id")).toString();
    // The reaction's target is stored under the id of the notification just shown, so it can be
    // set only after the call and only when an id came back. The parent is recorded because the
    // reacted-to message, not the reaction row, is the place to scroll to.
    if (shown && type == u"reaction" && !parent.isEmpty()) reaction_scroll_target::set(*shown, parent);
}

}  // namespace velm::chat::background_notification
