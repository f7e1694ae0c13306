#include "velm_chat/services/data/group_notices.h"

#include "core/async.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/local_sends.h"
#include "velm_chat/services/data/message_row.h"
#include "velm_chat/services/data/preview_text.h"
#include "velm_chat/services/data/profile_lookup.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/utils/group_sender_cache.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <stdexcept>

namespace velm::chat {

namespace {
const QString kPlainNotice = QStringLiteral("System message");
const QString kUnnamed = QStringLiteral("Member");
const QStringList kNoticeKinds{QStringLiteral("group_member_added"), QStringLiteral("group_member_removed"),
                               QStringLiteral("group_member_left"), QStringLiteral("group_member_joined"),
                               QStringLiteral("group_name_changed")};

// The parts of a notice the previews read. Anything malformed throws, and the formatter
// answers its fallback.
struct Notice {
    QString kind;
    std::optional<QString> by;
    QJsonObject object;

    std::optional<QStringList> ids(const QString& key) const {
        const QJsonValue v = object.value(key);
        if (v.isUndefined() || v.isNull()) return std::nullopt;
        if (!v.isArray()) throw std::runtime_error("the notice's list is not a list");
        QStringList out;
        for (const QJsonValue& id : v.toArray()) {
            if (!id.isString()) throw std::runtime_error("a listed user id is not text");
            out << id.toString();
        }
        return out;
    }
};

std::optional<Notice> parseNotice(const QString& content) {
    const QJsonDocument doc = QJsonDocument::fromJson(content.toUtf8());
    if (!doc.isObject()) return std::nullopt;
    Notice n;
    n.object = doc.object();
    n.kind = n.object.value(QStringLiteral("k")).toString();
    const QJsonValue by = n.object.value(QStringLiteral("by"));
    if (by.isString() && !by.toString().isEmpty()) {
        n.by = by.toString();
    } else if (!by.isUndefined() && !by.isNull() && !by.isString()) {
        throw std::runtime_error("the notice's actor is not text");
    }
    return n;
}

// A notice may only speak for its sender.
bool claimsAnotherActor(const Notice& n, const QString& senderId) { return n.by && *n.by != senderId; }

bool isOwn(const QString& userId, const std::optional<QString>& ownUserId) { return ownUserId && *ownUserId == userId; }

QString serverLabel(const profile_lookup::ProfileRow& row) {
    const QString display = row.displayName.trimmed();
    if (!display.isEmpty()) return display;
    return row.username.trimmed();
}

// The local row's label, or none without a row.
std::optional<QString> localLabel(ChatDatabase& db, const QString& userId) {
    const auto rows = db.getUsersByIds({userId});
    if (rows.empty()) return std::nullopt;
    return preview_text::localLabelFor(rows.front());
}

// The server's label of one user; empty when it has none or the read fails.
QCoro::Task<QString> serverLabelOf(QString userId) {
    QString label;
    try {
        QStringList ids{userId};  // a named list: the GCC 12 workaround (core/async.h)
        const auto rows = co_await profile_lookup::fetchProfiles(ids);
        for (const auto& row : rows) {
            if (row.id == userId) label = serverLabel(row);
        }
    } catch (...) {
    }
    co_return label;
}

// Left and joined: the local label, else the server's; a name found is remembered for the
// group. Empty when none is known.
QCoro::Task<QString> oneUserName(QString chatId, QString userId) {
    // The names are remembered for the account that asked, and only while it is signed in.
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    QString label;
    try {
        label = localLabel(ChatSession::dbOf(session), userId).value_or(QString());
    } catch (...) {
    }
    if (label.isEmpty()) label = co_await serverLabelOf(userId);
    if (session && ChatSession::stillCurrent(session)) GroupSenderCache::put(chatId, userId, label);
    co_return label;
}

// Added and removed: the actor and the listed users, local rows first, then one server
// read for the rest; "Member" where no name was found.
QCoro::Task<QHash<QString, QString>> nameMap(QString chatId, QString actor, QStringList listed) {
    QStringList ids{actor};
    for (const auto& id : listed) {
        if (!ids.contains(id)) ids << id;
    }
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    QHash<QString, QString> names;
    for (const User& row : ChatSession::dbOf(session).getUsersByIds(ids)) names.insert(row.id, preview_text::localLabelFor(row));
    QStringList unknown;
    for (const auto& id : ids) {
        if (!names.contains(id)) unknown << id;
    }
    if (!unknown.isEmpty()) {
        try {
            const auto rows = co_await profile_lookup::fetchProfiles(unknown);
            for (const auto& row : rows) {
                if (!unknown.contains(row.id)) continue;
                const QString label = serverLabel(row);
                names.insert(row.id, label.isEmpty() ? kUnnamed : label);
            }
        } catch (...) {
        }
    }
    GroupSenderCache::Names known;
    for (auto it = names.cbegin(); it != names.cend(); ++it) {
        if (!it.value().isEmpty() && it.value() != kUnnamed) known.insert(it.key(), it.value());
    }
    if (session && ChatSession::stillCurrent(session)) GroupSenderCache::putAll(chatId, known);
    co_return names;
}

QString nameFor(const QString& userId, const QHash<QString, QString>& names, const std::optional<QString>& ownUserId) {
    if (isOwn(userId, ownUserId)) return QStringLiteral("You");
    const QString label = names.value(userId);
    return label.isEmpty() ? kUnnamed : label;
}

QString joinNames(const QStringList& ids, const QHash<QString, QString>& names,
                  const std::optional<QString>& ownUserId) {
    QStringList shown;
    for (const auto& id : ids) shown << nameFor(id, names, ownUserId);
    if (shown.isEmpty()) return QStringLiteral("a member");
    if (shown.size() == 1) return shown.front();
    if (shown.size() == 2) return shown[0] + QStringLiteral(" and ") + shown[1];
    const QString last = shown.takeLast();
    return shown.join(QStringLiteral(", ")) + QStringLiteral(", and ") + last;
}

// Added and removed share their situations: about the signed-in user, by him, by another.
QString listChangePreview(const QString& actor, const QStringList& listed, const QHash<QString, QString>& names,
                          const std::optional<QString>& ownUserId, const QString& aboutYou, const QString& verb) {
    if (ownUserId && listed.contains(*ownUserId)) return aboutYou + nameFor(actor, names, ownUserId);
    if (isOwn(actor, ownUserId)) return QStringLiteral("You ") + verb + joinNames(listed, names, ownUserId);
    return nameFor(actor, names, ownUserId) + QLatin1Char(' ') + verb + joinNames(listed, names, ownUserId);
}
}  // namespace

DatabaseService& GroupNotices::service() { return static_cast<DatabaseService&>(*this); }

Message GroupNotices::sendSystemMessage(const QString& chatId, const std::optional<QString>& content,
                                        const QString& previewText, const QString& messageId, const QString& senderId,
                                        const std::optional<QString>& systemMessageType) {
    const core::DateTime now = core::DateTime::now();
    const qint64 sequence = service().getNextSequenceNumber();
    ChatDatabase& db = ChatSession::requireDb();
    const auto self = db.getCurrentUser();

    Message m;
    m.id = messageId;
    m.conversationId = chatId;
    m.senderId = senderId;
    m.type = QStringLiteral("system");
    m.content = content;
    m.status = QStringLiteral("sending");
    m.isSystemMessage = true;
    m.systemMessageType = systemMessageType;
    m.reactions = QStringLiteral("{}");
    m.mentions = QStringLiteral("[]");
    m.linkPreviews = QStringLiteral("[]");
    m.forwardCount = 0;
    m.createdAt = now;
    m.updatedAt = now;
    m.sequenceNumber = sequence;
    m.encryptionStatus = QStringLiteral("none");
    m.uploadProgress = 0.0;

    db.transaction([&] {
        auto row = newLocalRow(messageId, chatId, senderId, m.type, m.status, m.mentions, now, sequence);
        row.content = Value<QString>::absentIfNull(content);
        row.isSystemMessage = true;
        row.systemMessageType = Value<QString>::absentIfNull(systemMessageType);
        row.isForwarded = false;
        row.isEncrypted = false;
        row.forwardCount = qint64(0);
        db.sendMessage(row);
        db.updateChatLastMessage(chatId, messageId, preview_text::fitPreviewColumn(previewText), std::nullopt, now,
                                 m.status);
        if (self && self->id != senderId) {
            db.incrementUnreadCount(chatId);
            db.markTablesUpdated({QStringLiteral("chats")});
        }
    });
    return m;
}

QCoro::Task<QString> GroupNotices::noticePreview(QString chatId, QString kind, QString content, QString senderId,
                                                 std::optional<QString> ownUserId) {
    QString text = kPlainNotice;
    if (kind == u"group_member_added") {
        text = co_await formatMemberAddedPreview(chatId, content, senderId, ownUserId);
    } else if (kind == u"group_member_removed" || kind == u"group_member_left" || kind == u"group_member_joined") {
        text = co_await formatMembershipChangePreview(chatId, content, senderId, ownUserId);
    } else if (kind == u"group_name_changed") {
        text = co_await formatGroupNameChangedPreview(content, senderId, ownUserId);
    }
    co_return text;
}

QCoro::Task<bool> GroupNotices::refreshNoticePreviewIfLast(QString messageId) {
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    if (!session) throw NoChatSession::instance();
    const std::optional<Message> row = session->db().getMessageById(messageId);
    if (!row || (row->type != u"system" && !row->isSystemMessage)) co_return false;
    const QString content = row->content.value_or(QString());
    std::optional<QString> kind;
    try {
        if (const auto notice = parseNotice(content); notice && kNoticeKinds.contains(notice->kind)) kind = notice->kind;
    } catch (...) {
    }
    if (!kind) co_return false;
    if (row->systemMessageType != kind) {
        MessagesCompanion change;
        change.systemMessageType = *kind;
        message_row::update(messageId, change);
    }
    auto shownLast = [&] {
        const auto chat = session->db().getChatById(row->conversationId);
        return chat && chat->lastMessageId == messageId;
    };
    if (!shownLast()) co_return false;
    const auto self = session->db().getCurrentUser();
    const std::optional<QString> own = self ? std::optional<QString>(self->id) : std::nullopt;
    const QString text = co_await noticePreview(row->conversationId, *kind, content, row->senderId, own);
    // The lookup may have waited for the server: the account and the chat's last message
    // must still be the ones it started under.
    if (!ChatSession::stillCurrent(session) || !shownLast()) co_return false;
    session->db().updateChatLastMessage(row->conversationId, messageId, preview_text::fitPreviewColumn(text),
                                        std::nullopt, row->createdAt);
    co_return true;
}

QCoro::Task<QString> GroupNotices::formatMembershipChangePreview(QString chatId, QString content, QString senderId,
                                                                 std::optional<QString> ownUserId) {
    try {
        const auto notice = parseNotice(content);
        if (!notice) co_return kPlainNotice;
        const bool left = notice->kind == u"group_member_left";
        const bool joined = notice->kind == u"group_member_joined";
        if (!left && !joined && notice->kind != u"group_member_removed") co_return kPlainNotice;
        if (claimsAnotherActor(*notice, senderId)) co_return kPlainNotice;

        if (left || joined) {
            const QString what = left ? QStringLiteral(" left the group") : QStringLiteral(" joined the group");
            if (!notice->by) co_return QStringLiteral("A member") + what;
            if (isOwn(*notice->by, ownUserId)) co_return QStringLiteral("You") + what;
            const QString name = co_await oneUserName(chatId, *notice->by);
            co_return (name.isEmpty() ? QStringLiteral("A member") : name) + what;
        }

        const auto removed = notice->ids(QStringLiteral("removed"));
        if (!notice->by || !removed || removed->isEmpty()) co_return QStringLiteral("Member removed");
        const auto names = co_await nameMap(chatId, *notice->by, *removed);
        co_return listChangePreview(*notice->by, *removed, names, ownUserId, QStringLiteral("You were removed by "),
                                    QStringLiteral("removed "));
    } catch (...) {
    }
    co_return kPlainNotice;
}

QCoro::Task<QString> GroupNotices::formatMemberAddedPreview(QString chatId, QString content, QString senderId,
                                                            std::optional<QString> ownUserId) {
    const QString fallback = QStringLiteral("Member added");
    try {
        const auto notice = parseNotice(content);
        if (!notice || notice->kind != u"group_member_added") co_return fallback;
        if (claimsAnotherActor(*notice, senderId)) co_return kPlainNotice;
        const auto added = notice->ids(QStringLiteral("added"));
        if (!notice->by || !added || added->isEmpty()) co_return fallback;
        const auto names = co_await nameMap(chatId, *notice->by, *added);
        co_return listChangePreview(*notice->by, *added, names, ownUserId, QStringLiteral("You were added by "),
                                    QStringLiteral("added "));
    } catch (...) {
    }
    co_return fallback;
}

QCoro::Task<QString> GroupNotices::formatGroupNameChangedPreview(QString content, QString senderId,
                                                                 std::optional<QString> ownUserId) {
    const QString fallback = QStringLiteral("Group renamed");
    try {
        const auto notice = parseNotice(content);
        if (!notice || notice->kind != u"group_name_changed") co_return fallback;
        if (claimsAnotherActor(*notice, senderId)) co_return kPlainNotice;
        const QJsonValue to = notice->object.value(QStringLiteral("to"));
        if (!to.isUndefined() && !to.isNull() && !to.isString()) co_return fallback;
        const QString name = to.toString().trimmed();
        if (name.isEmpty() || !notice->by) co_return fallback;
        const QString renamed = QStringLiteral(" renamed the group to '") + name + QStringLiteral("'");
        if (isOwn(*notice->by, ownUserId)) co_return QStringLiteral("You") + renamed;

        // A local row's label stands even when empty; only a user without one is read from
        // the server.
        std::optional<QString> label = localLabel(ChatSession::requireDb(), *notice->by);
        if (!label) {
            const QString server = co_await serverLabelOf(*notice->by);
            label = server.isEmpty() ? QStringLiteral("A member") : server;
        }
        co_return *label + renamed;
    } catch (...) {
    }
    co_return fallback;
}

}  // namespace velm::chat
