/*
 * Turns stored message content into the line shown in a notification. bodyForType picks a fixed
 * label for media and hands contact cards, system notices and plain text to the matching builder.
 * Names come from local data only, the user table for mentions and the group sender cache for
 * membership notices, so an unknown person becomes a generic word instead of causing a fetch.
 * Content that does not parse as a JSON object also ends in a generic text.
 */
#include "velm_chat/services/inbound/notification_texts.h"

#include "velm_chat/database/chat_session.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/utils/group_sender_cache.h"
#include "velm_chat/utils/mention_parser.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace velm::chat::notification_texts {

namespace {

QString trimmedOrEmpty(const std::optional<QString>& text) { return text ? text->trimmed() : QString(); }

// Anything but a well-formed JSON object gives nullopt, so an array or plain text takes the
// caller's fallback just as broken JSON does.
std::optional<QJsonObject> jsonObject(const QString& content) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(content.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    return doc.object();
}

// A value that is not an array yields an empty list, and entries that are not strings are dropped.
QStringList idList(const QJsonValue& value) {
    QStringList ids;
    for (const QJsonValue& v : value.toArray()) {
        if (v.isString()) ids << v.toString();
    }
    return ids;
}

// An empty list still gives a usable phrase. Two names give "Ann and Bo", three give "Ann, Bo, and
// Cy".
QString joinNames(const QStringList& names) {
    if (names.isEmpty()) return QStringLiteral("a member");
    if (names.size() == 1) return names.front();
    if (names.size() == 2) return names[0] + QStringLiteral(" and ") + names[1];
    return names.mid(0, names.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(", and ") + names.back();
}

}  // namespace

QString bodyWithMentionsResolved(const QString& content) {
    if (!mention_parser::hasMentions(content)) return content;
    QHash<QString, QString> labels;
    for (const QString& id : mention_parser::mentionedUserIds(content)) {
        // The everyone token is no user id, so it is not looked up in the user table.
        if (id == mention_parser::kMentionAll) continue;
        try {
            // The lookup sits inside its own try, so one failing id does not cost the other
            // mentions their labels.
            const auto user = ChatSession::requireDb().getUserById(id);
            if (!user) continue;
            QString label = trimmedOrEmpty(user->nickname);
            if (label.isEmpty()) label = user->displayName.trimmed();
            if (label.isEmpty()) label = user->username.trimmed();
            if (!label.isEmpty()) labels.insert(id, label);
        } catch (...) {
            // That id keeps the member token.
        }
    }
    // Returning nullopt tells the parser that there is no label for the id; labels holds only
    // non-empty names.
    return mention_parser::stripMentionMarkup(content, [&labels](const QString& id) -> std::optional<QString> {
        const auto it = labels.constFind(id);
        if (it == labels.constEnd()) return std::nullopt;
        return *it;
    });
}

QString groupSystemMessageText(const QString& content, const QString& userId, const QString& conversationId) {
    const auto parsed = jsonObject(content);
    if (!parsed) return QStringLiteral("New activity");
    const QJsonObject notice = *parsed;
    const GroupSenderCache::Names cached = GroupSenderCache::get(conversationId);
    // The user's own id is tested before the cache, so the user reads as "You" even when the cache
    // holds a name for it. A blank cached name counts as missing.
    const auto nameOf = [&](const QString& id) {
        if (id == userId) return QStringLiteral("You");
        const auto it = cached.constFind(id);
        if (it != cached.constEnd() && !it->trimmed().isEmpty()) return *it;
        return QStringLiteral("a member");
    };
    const auto namesOf = [&](const QStringList& ids) {
        QStringList names;
        for (const auto& id : ids) names << nameOf(id);
        return joinNames(names);
    };
    const QString kind = notice.value(QStringLiteral("k")).toString();
    const QJsonValue byValue = notice.value(QStringLiteral("by"));
    // An absent or non-string "by" stays nullopt, which never equals userId, so the comparisons
    // below need no separate check before the passive wordings.
    const std::optional<QString> by = byValue.isString() ? std::optional<QString>(byValue.toString()) : std::nullopt;
    const QStringList added = idList(notice.value(QStringLiteral("added")));
    const QStringList removed = idList(notice.value(QStringLiteral("removed")));
    if (kind == u"group_member_added") {
        // Being added oneself is handled first because nameOf would put "You" into the list of
        // names, giving "Ann added You" where "Ann added you to the group" is wanted.
        if (added.contains(userId)) {
            if (!by) return QStringLiteral("You were added to the group");
            return nameOf(*by) + QStringLiteral(" added you to the group");
        }
        if (by == userId) return QStringLiteral("You added ") + namesOf(added);
        if (!by) return QStringLiteral("Member added");
        return nameOf(*by) + QStringLiteral(" added ") + namesOf(added);
    }
    if (kind == u"group_member_removed") {
        // The same order as for additions: the user's own removal comes before the wordings that
        // list names.
        if (removed.contains(userId)) {
            if (!by) return QStringLiteral("You were removed from the group");
            return QStringLiteral("You were removed by ") + nameOf(*by);
        }
        if (by == userId) return QStringLiteral("You removed ") + namesOf(removed);
        if (!by) return QStringLiteral("Member removed");
        return nameOf(*by) + QStringLiteral(" removed ") + namesOf(removed);
    }
    if (kind == u"group_member_left") {
        if (by == userId) return QStringLiteral("You left the group");
        if (!by) return QStringLiteral("A member left the group");
        return nameOf(*by) + QStringLiteral(" left the group");
    }
    if (kind == u"group_member_joined") {
        if (by == userId) return QStringLiteral("You joined the group");
        if (!by) return QStringLiteral("A member joined the group");
        return nameOf(*by) + QStringLiteral(" joined the group");
    }
    return QStringLiteral("New activity");
}

QString contactName(const QString& content) {
    const auto card = jsonObject(content);
    if (!card) return QStringLiteral("Contact");
    const QString name = card->value(QStringLiteral("name")).toString().trimmed();
    if (name.isEmpty()) return QStringLiteral("Contact");
    // 57 characters plus three dots make exactly 60, so a name of 75 is shortened to 60 while one
    // of 60 stays whole. Lengths are in UTF-16 units, as QString counts them.
    if (name.size() > 60) return name.left(57) + QStringLiteral("...");
    return name;
}

QString senderName(const std::optional<User>& user) {
    if (!user) return QStringLiteral("Unknown User");
    const QString nickname = trimmedOrEmpty(user->nickname);
    if (!nickname.isEmpty()) return nickname;
    if (!user->displayName.isEmpty()) return user->displayName;
    if (!user->username.isEmpty()) return user->username;
    return QStringLiteral("Unknown User");
}

QString bodyForType(const QString& storedType, const QString& content, const QString& userId,
                    const QString& conversationId) {
    // The media labels ignore the content, so they hold even when it is empty.
    if (storedType == u"voice") return QStringLiteral("🎤 Voice message");
    if (storedType == u"image") return QStringLiteral("📷 Photo");
    if (storedType == u"video") return QStringLiteral("🎬 Video");
    if (storedType == u"document") return QStringLiteral("📄 Document");
    if (storedType == u"gif") return QStringLiteral("🎞️ GIF");
    if (storedType == u"sticker") return QStringLiteral("🎨 Sticker");
    if (storedType == u"contact") return QStringLiteral("👤 ") + contactName(content);
    if (storedType == u"system") return groupSystemMessageText(content, userId, conversationId);
    // Reached for text and for types without a branch above; mentions are resolved only when there
    // is text.
    if (!content.isEmpty()) return bodyWithMentionsResolved(content);
    return QStringLiteral("New message");
}

}  // namespace velm::chat::notification_texts
