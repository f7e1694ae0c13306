/*
 * Builds the short texts shown in place of a message or user, and decides when an encrypted
 * message has no readable words. storedMessagePreview() ties the parts together: it picks a media
 * label or the content from shownContent(), cuts it and then adds the announcement prefix. The
 * functions keep no state; two more read encryption fields from a received message's metadata.
 */
#include "velm_chat/services/data/preview_text.h"

#include "velm_chat/database/chat_queries.h"
#include "velm_chat/database/column_fit.h"
#include "velm_chat/database/tables/chats_table.h"
#include "velm_chat/database/tables/messages_table.h"
#include "velm_chat/database/tables/users_table.h"
#include "velm_chat/models/chat_message.h"
#include "velm_chat/utils/announcement_preview.h"
#include "velm_chat/utils/mention_parser.h"
#include "velm_chat/utils/text_units.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <stdexcept>

namespace velm::chat::preview_text {

namespace {
constexpr int kPreviewLength = 100;
constexpr int kContactNameLength = 60;

// An absent key and a JSON null both count as no value. Any other type than text throws to the
// caller instead of being converted.
std::optional<QString> metadataText(const ChatMessage& message, const QString& key) {
    if (!message.encryptionMetadata) return std::nullopt;
    const QJsonValue v = message.encryptionMetadata->value(key);
    if (v.isUndefined() || v.isNull()) return std::nullopt;
    if (!v.isString()) throw std::runtime_error("encryption metadata \"" + key.toStdString() + "\" is not text");
    return v.toString();
}
}  // namespace

QString mediaTypeDisplayText(const QString& typeName) {
    if (typeName == u"image") return QStringLiteral("📷 Image");
    if (typeName == u"video") return QStringLiteral("🎬 Video");
    if (typeName == u"audio" || typeName == u"voice" || typeName == u"voice_note")
        return QStringLiteral("🎤 Voice message");
    if (typeName == u"document") return QStringLiteral("📄 Document");
    if (typeName == u"gif") return QStringLiteral("🎞️ GIF");
    if (typeName == u"sticker") return QStringLiteral("🎨 Sticker");
    if (typeName == u"contact") return QStringLiteral("👤 Contact");
    return QStringLiteral("Attachment");
}

QString contactPreviewName(const QString& content) {
    const QJsonDocument doc = QJsonDocument::fromJson(content.toUtf8());
    if (!doc.isObject()) return QStringLiteral("Contact");
    const QJsonValue name = doc.object().value(QStringLiteral("name"));
    if (!name.isString()) return QStringLiteral("Contact");
    // A name of only spaces counts as missing, because the emptiness check follows the trim.
    const QString trimmed = name.toString().trimmed();
    if (trimmed.isEmpty()) return QStringLiteral("Contact");
    if (trimmed.size() <= kContactNameLength) return trimmed;
    // The dots count towards the limit: a name of 61 units becomes its first 57 plus "...", 60 in
    // all.
    return trimmed.left(kContactNameLength - 3) + QStringLiteral("...");
}

QString localLabelFor(const User& user) {
    // A nickname of only spaces is passed over like a missing one. The username is the last resort
    // and is returned untrimmed.
    if (user.nickname) {
        const QString nick = user.nickname->trimmed();
        if (!nick.isEmpty()) return nick;
    }
    const QString display = user.displayName.trimmed();
    if (!display.isEmpty()) return display;
    return user.username;
}

// The dots come on top of the limit, so a result can have 103 units. If an emoji's surrogate pair
// fills units 100 and 101, the cut moves back to 99 and the result has 102.
QString cutPreview(const QString& text) {
    if (text.size() <= kPreviewLength) return text;
    // At a cluster boundary: a cut through an emoji or a surrogate pair leaves a broken glyph.
    return text.left(text_units::clusterBoundaryAtOrBefore(text, kPreviewLength)) + QStringLiteral("...");
}

QString fitPreviewColumn(const QString& text) {
    return fitToColumn(Chat::schema(), "last_message_text", text, QStringLiteral("..."));
}

QString fitReplyPreviewColumn(const QString& text) {
    return fitToColumn(Message::schema(), "reply_preview", text, QStringLiteral("..."));
}

bool isUnreadableText(const Message& message) {
    // A deleted row is left out, so its empty content isn't drawn as the placeholder.
    return message.type == u"text" && message.isEncrypted && !message.isDeleted &&
           message.content.value_or(QString()).trimmed().isEmpty();
}

bool isUnreadableText(const ChatMessage& message) {
    return message.messageType == MessageType::text && message.isEncrypted && message.content.trimmed().isEmpty();
}

bool isUndecrypted(const Message& message) {
    // The marker is the placeholder's first character, a surrogate pair.
    const QStringView marker = QStringView(kUndecryptablePlaceholder).left(2);
    // The marker check looks at neither the type nor the encrypted flag, so a row whose content
    // was saved as the placeholder itself is still recognized.
    return isUnreadableText(message) || (message.content && message.content->startsWith(marker));
}

QString shownContent(const Message& message) {
    if (isUnreadableText(message)) return QString::fromUtf16(kUndecryptablePlaceholder);
    return message.content.value_or(QString());
}

QString storedMessagePreview(const Message& message) {
    // The placeholder is substituted before the cut and the prefix is added after it, so the
    // prefix takes nothing from the 100 units.
    const QString text = message.type == u"text" ? cutPreview(shownContent(message)) : mediaTypeDisplayText(message.type);
    return announcement_preview::applyAnnouncementPreviewPrefix(text, message.isAnnouncement);
}

QString mentionsJsonFromContent(const QString& content) { return idListJson(mention_parser::mentionedUserIds(content)); }

std::optional<QString> encryptionIv(const ChatMessage& message) { return metadataText(message, QStringLiteral("iv")); }

std::optional<QString> encryptionAuthTag(const ChatMessage& message) {
    return metadataText(message, QStringLiteral("authTag"));
}

}  // namespace velm::chat::preview_text
