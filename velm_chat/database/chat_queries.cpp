/*
 * Reads and writes the rows of chats and users for ChatDatabase. Lookups by id go through two row
 * caches that call selectUser and selectChat, while passes that need a few columns step a prepared
 * statement themselves. A typical write fills a companion with the columns to change and updates
 * the row by id, so an id that isn't stored changes nothing. Writes that give a direct chat its
 * peer first look for the peer's other direct chats and either answer with one of them or merge. A
 * merge runs in a transaction, and state outside the database is told after it.
 */
#include "velm_chat/database/chat_queries.h"

#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_list_query.h"
#include "velm_chat/database/column_fit.h"
#include "velm_chat/utils/text_units.h"
#include "velm_chat/database/direct_chat_merge.h"
#include "velm_chat/utils/logger.h"

#include <QJsonArray>
#include <sqlite3.h>
#include <QJsonDocument>

namespace velm::chat {

namespace {
Filter byId(const QString& id) { return Filter::raw(QStringLiteral("id = ?"), {id}); }

// Without an ORDER BY, so callers must not count on the order of the rows.
const QString kAllChatsSql = QStringLiteral("SELECT * FROM chats WHERE is_archived = 0");

// A NULL column comes as a null pointer with length 0 and reads as an empty text. The byte length
// is passed along, so a NUL inside the text doesn't cut it short.
QString textAt(sqlite3_stmt* h, int i) {
    return QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(h, i)), sqlite3_column_bytes(h, i));
}

// The SQL must select the wanted text as its first column; the list keeps the order of the rows,
// duplicates included.
QStringList firstColumnTexts(sqlite::Connection& connection, const QString& sql,
                             const sqlite::SqlParams& params = {}) {
    auto st = connection.prepared(sql);
    st->bindAll(params);
    QStringList out;
    while (st->step()) out << textAt(st->handle(), 0);
    return out;
}
}  // namespace

// The exact text matters beyond being valid JSON: updateListColumn compares it with the stored
// column to detect a change, and getDirectChatsWithPlaceholderPeer looks for the literal '[]'.
QString idListJson(const QStringList& ids) {
    // Most lists (a text's mentions) are empty.
    if (ids.isEmpty()) return QStringLiteral("[]");
    return QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(ids)).toJson(QJsonDocument::Compact));
}

ChatDatabase& ChatQueries::db() { return static_cast<ChatDatabase&>(*this); }

// The select is handed over as a callback, so the cache decides whether the table is read.
std::optional<User> ChatQueries::getUserById(const QString& id) {
    return userReads_.get(db().connection(), id, [&] { return selectUser(id); });
}

const std::optional<User>& ChatQueries::peekUserById(const QString& id) {
    return userReads_.peek(db().connection(), id, [&] { return selectUser(id); });
}

std::optional<User> ChatQueries::selectUser(const QString& id) {
    return db().selectSingleOrNull<User>(QStringLiteral("SELECT * FROM users WHERE id = ?"), {id});
}

// The rows come in the database's order, not that of ids, and an unknown id has no row, so match
// the result by id and not by position. Repeated ids are bound once: a, b, a makes two
// placeholders.
std::vector<User> ChatQueries::getUsersByIds(const QStringList& ids) {
    if (ids.isEmpty()) return {};
    QStringList unique;
    for (const auto& id : ids) {
        if (!unique.contains(id)) unique << id;
    }
    sqlite::SqlParams params(unique.begin(), unique.end());
    return db().selectRows<User>(
        QStringLiteral("SELECT * FROM users WHERE id IN (%1)").arg(sqlite::placeholders(unique.size())), params);
}

QHash<QString, UserSearchNames> ChatQueries::getUserSearchNames() {
    // The loop below reads these columns by position, so a change of their order must be made in
    // both places.
    static const QString sql = QStringLiteral("SELECT id, display_name, username FROM users");
    auto st = db().connection().prepared(sql);
    sqlite3_stmt* h = st->handle();
    QHash<QString, UserSearchNames> names;
    while (st->step()) names.insert(textAt(h, 0), UserSearchNames{textAt(h, 1), textAt(h, 2)});
    return names;
}

// None while the owner's own row hasn't been stored.
std::optional<User> ChatQueries::getCurrentUser() { return getUserById(db().account().owner()); }

void ChatQueries::upsertUser(const UsersCompanion& user) { db().insertOnConflictUpdate(user); }

void ChatQueries::setContactNickname(const QString& userId, const QString& nickname) {
    // Trimmed before measuring, so outer spaces don't use up the 20 units. If an emoji takes units
    // 20 and 21, the cut falls before it and 19 units stay; the second trim removes a space the
    // cut may have left at the end.
    QString cut = nickname.trimmed();
    // Cut at a character's edge: an emoji across the 20th unit goes whole.
    if (cut.size() > 20) cut = cut.left(text_units::clusterBoundaryAtOrBefore(cut, 20)).trimmed();
    UsersCompanion change;
    change.updatedAt = core::DateTime::now();
    // An empty nickname is written as an explicit NULL; leaving the field unset would keep the old
    // one.
    change.nickname = cut.isEmpty() ? Value<QString>::null() : Value<QString>(cut);
    db().update(change, byId(userId));
}

std::optional<Chat> ChatQueries::getChatById(const QString& id) {
    return chatReads_.get(db().connection(), id, [&] { return selectChat(id); });
}

const std::optional<Chat>& ChatQueries::peekChatById(const QString& id) {
    return chatReads_.peek(db().connection(), id, [&] { return selectChat(id); });
}

std::optional<Chat> ChatQueries::selectChat(const QString& id) {
    return db().selectSingleOrNull<Chat>(QStringLiteral("SELECT * FROM chats WHERE id = ?"), {id});
}

std::shared_ptr<LiveQuery<std::optional<Chat>>> ChatQueries::watchChat(const QString& id) {
    // The id is captured by value because the live query can outlive this call, whose parameter is
    // just a reference.
    return db().watch<std::optional<Chat>>({QStringLiteral("chats")}, [id](ChatDatabase& d) { return d.getChatById(id); });
}

std::vector<Chat> ChatQueries::getAllChats() { return db().selectRows<Chat>(kAllChatsSql); }

QStringList ChatQueries::getAllChatIds() {
    static const QString sql = QStringLiteral("SELECT id FROM chats WHERE is_archived = 0");
    return firstColumnTexts(db().connection(), sql);
}

QStringList ChatQueries::getGroupChatIds() {
    static const QString sql = QStringLiteral("SELECT id FROM chats WHERE is_archived = 0 AND type = 'group'");
    return firstColumnTexts(db().connection(), sql);
}

std::vector<GroupChatMembers> ChatQueries::getGroupChatMembers() {
    static const QString sql =
        QStringLiteral("SELECT id, participant_ids FROM chats WHERE is_archived = 0 AND type = 'group'");
    auto st = db().connection().prepared(sql);
    std::vector<GroupChatMembers> out;
    while (st->step()) out.push_back(GroupChatMembers{textAt(st->handle(), 0), textAt(st->handle(), 1)});
    return out;
}

QStringList ChatQueries::getUnnamedDirectChatPeerIds(const QStringList& placeholderUsernames,
                                                     const QStringList& placeholderDisplayNames) {
    // The LEFT JOIN keeps chats whose peer has no users row; there u.id is NULL. COALESCE lets a
    // NULL name count as an empty one. Nothing removes duplicates, so a peer with two such chats
    // is listed twice.
    const QString sql =
        QStringLiteral("SELECT c.participant_id FROM chats c LEFT JOIN users u ON u.id = c.participant_id "
                       "WHERE c.is_archived = 0 AND c.type = 'direct' AND c.participant_id IS NOT NULL "
                       "AND c.participant_id NOT IN ('', 'unknown') AND (u.id IS NULL OR COALESCE(u.username, '') = '' "
                       "OR u.username IN (%1) OR COALESCE(u.display_name, '') = '' OR u.display_name IN (%2))")
            .arg(sqlite::placeholders(placeholderUsernames.size()), sqlite::placeholders(placeholderDisplayNames.size()));
    // Bound in the order the placeholders stand in the SQL, usernames first: two usernames and one
    // display name give IN (?, ?), then IN (?), and three values.
    sqlite::SqlParams params(placeholderUsernames.begin(), placeholderUsernames.end());
    params.insert(params.end(), placeholderDisplayNames.begin(), placeholderDisplayNames.end());
    return firstColumnTexts(db().connection(), sql, params);
}

// Instants, not texts: the stored forms (UTC, local with offset, SQLite's) differ in order.
// idx_chats_list_instant serves this order as it stands.
const QString& ChatQueries::chatListSql() { return chatListSelectSql(); }

std::shared_ptr<LiveQuery<std::vector<Chat>>> ChatQueries::watchAllChats() { return watchChatListCopies(db()); }

// Callers must go on with the returned id, which differs from the given one when the peer already
// has another direct chat; in that case none of the row's fields are written.
QString ChatQueries::createChat(const ChatsCompanion& chat) {
    if (!chat.id.value()) throw std::invalid_argument("createChat needs the chat id");
    const QString id = *chat.id.value();
    const std::optional<Chat> stored = getChatById(id);
    const bool existed = stored.has_value();
    // A second direct chat of a peer is never written: the peer's chat answers. Which of two
    // conversations a peer keeps is the server's to say (keepDirectChat).
    std::optional<QString> type = chat.type.value();
    std::optional<QString> peer = chat.participantId.value();
    // A partial update may leave out the type or the peer, so the stored values stand in and the
    // check below judges the chat as it will be after the write.
    if (stored && !type) type = stored->type;
    // Tests present() and not the value: an explicit null clears the peer, and putting the stored
    // peer back would check for a chat the row no longer claims.
    if (stored && !chat.participantId.present()) peer = stored->participantId;
    if (type == QLatin1String("direct") && peer) {
        const QStringList others = otherDirectChatsOf(db().connection(), *peer, id);
        if (!others.isEmpty()) {
            Logger::warning(QStringLiteral("[CHAT_MERGE] second direct chat ") + id + QStringLiteral(" for ") + *peer +
                            QStringLiteral(" not written: the peer's chat is ") + others.first());
            return others.first();
        }
    }
    ChatsCompanion row = chat;
    if (!existed) {
        // Asked for new chats alone, so an update never changes the mute of a stored chat. A
        // remembered mute replaces whatever mute the given row carries.
        if (auto prefs = db().readRememberedChatPrefs(id)) {
            row.isMuted = true;
            // An empty end is written as NULL, so a mute without end doesn't keep an end from the
            // given row.
            row.muteExpiresAt = Value<core::DateTime>::of(prefs->muteExpiresAt);
            Logger::info(QStringLiteral("CHAT_PREFS: restored mute on re-created chat ") + id);
        }
    }
    db().insertOnConflictUpdate(row);
    // Forgotten after the insert: if that throws, the entry is still there for the next attempt.
    if (!existed) db().forgetChatPrefs(id);
    return id;
}

void ChatQueries::updateChatParticipant(const QString& chatId, const QString& peerId) {
    const auto chat = getChatById(chatId);
    // A chat that is missing or not direct gets an empty list and falls through to the plain
    // update below, which changes nothing for a missing id.
    const QStringList others = chat && chat->type == QLatin1String("direct")
                                   ? otherDirectChatsOf(db().connection(), peerId, chatId)
                                   : QStringList();
    if (!others.isEmpty()) {
        // The peer has its chat already: this one joins it.
        db().transaction([&] { mergeDirectRows({chatId}, others.first()); });
        // Reached after the transaction has returned; if it throws, nobody is told of a move that
        // didn't happen.
        tellMoved({chatId}, others.first());
        return;
    }
    ChatsCompanion change;
    change.participantId = peerId;
    change.participantIds = idListJson({peerId});
    change.updatedAt = core::DateTime::now();
    db().update(change, byId(chatId));
}

QString ChatQueries::keepDirectChat(const ChatsCompanion& row) {
    if (!row.id.value() || !row.participantId.value()) throw std::invalid_argument("keepDirectChat needs the id and peer");
    const QString id = *row.id.value();
    const QStringList others = otherDirectChatsOf(db().connection(), *row.participantId.value(), id);
    // The merge must come first. Called while the peer still had another direct chat, createChat
    // would answer with that chat's id and not write this row. After a merge the target exists, so
    // createChat runs when there was neither a target nor another chat.
    db().transaction([&] {
        mergeDirectRows(others, id);
        if (!getChatById(id)) createChat(row);
    });
    tellMoved(others, id);
    return id;
}

void ChatQueries::mergeDirectRows(const QStringList& from, const QString& into) {
    // Nothing to merge, so the tables aren't reported as changed either.
    if (from.isEmpty()) return;
    for (const QString& other : from) mergeChatInto(db().connection(), other, into);
    // The merge works on the bare connection, so the tables it touches are reported here for the
    // live queries on them.
    db().markTablesUpdated({QStringLiteral("chats"), QStringLiteral("messages"),
                            QStringLiteral("deleted_message_tombstones"), QStringLiteral("message_retention")});
}

void ChatQueries::tellMoved(const QStringList& from, const QString& into) {
    for (const QString& other : from) tellConversationMoved(db().account(), other, into);
}

void ChatQueries::updateListColumn(const QString& chatId, const QStringList& ids, bool admins) {
    const QString encoded = idListJson(ids);
    auto chat = getChatById(chatId);
    if (!chat) return;
    // Compares the encoded texts, so the same ids in another order count as a change. An equal
    // list is not written, which leaves updated_at alone and spares the live queries a needless
    // change.
    if ((admins ? chat->adminIds : chat->participantIds) == encoded) return;
    ChatsCompanion change;
    (admins ? change.adminIds : change.participantIds) = encoded;
    change.updatedAt = core::DateTime::now();
    db().update(change, byId(chatId));
}

void ChatQueries::updateGroupParticipantIds(const QString& chatId, const QStringList& ids) {
    updateListColumn(chatId, ids, false);
}

void ChatQueries::updateGroupAdminIds(const QString& chatId, const QStringList& ids) {
    updateListColumn(chatId, ids, true);
}

// Message id, text, sender and time are replaced together: one passed as none is written as NULL
// and clears the column. The status differs, since none leaves the stored status as it is.
void ChatQueries::updateChatLastMessage(const QString& chatId, const std::optional<QString>& messageId,
                                        const std::optional<QString>& text, const std::optional<QString>& senderId,
                                        const std::optional<core::DateTime>& time,
                                        const std::optional<QString>& status) {
    ChatsCompanion change;
    change.lastMessageId = Value<QString>::of(messageId);
    change.lastMessageText = Value<QString>::of(text);
    change.lastMessageAt = Value<core::DateTime>::of(time);
    change.lastMessageSenderId = Value<QString>::of(senderId);
    change.updatedAt = core::DateTime::now();
    change.lastMessageStatus = Value<QString>::absentIfNull(status);
    db().update(change, byId(chatId));
}

void ChatQueries::incrementUnreadCount(const QString& chatId, qint64 by) {
    // Added inside the statement, so no earlier read can go stale: a stored 5 with by = 3 becomes
    // 8.
    db().execute(QStringLiteral("UPDATE chats SET unread_count = unread_count + ?, updated_at = ? WHERE id = ?"),
                 {by, toSqlValue(core::DateTime::nowUtc()), chatId});
}

void ChatQueries::markChatAsRead(const QString& chatId) {
    Logger::info(QStringLiteral("DATABASE: markChatAsRead called for chat: ") + chatId);
    auto chat = getChatById(chatId);
    // Decides whether updated_at moves: opening a chat with 3 unread messages sets it, opening one
    // already read changes just the count and the opening time. A missing chat counts as having
    // none.
    const bool hadUnread = chat && chat->unreadCount > 0;
    const core::DateTime now = core::DateTime::now();
    ChatsCompanion change;
    change.unreadCount = qint64(0);
    change.lastOpenedAt = now;
    if (hadUnread) change.updatedAt = now;
    const qint64 changed = db().update(change, byId(chatId));
    Logger::info(QStringLiteral("DATABASE: Updated %1 rows - unread count set to 0 for chat: ").arg(changed) + chatId);
}

void ChatQueries::updateChatName(const QString& chatId, const QString& name) {
    ChatsCompanion change;
    change.name = fitToColumn(Chat::schema(), "name", name);
    change.updatedAt = core::DateTime::now();
    db().update(change, byId(chatId));
}

// None is written as NULL and removes the stored address.
void ChatQueries::updateChatAvatarUrl(const QString& chatId, const std::optional<QString>& url) {
    ChatsCompanion change;
    change.avatarUrl = Value<QString>::of(url);
    change.updatedAt = core::DateTime::now();
    db().update(change, byId(chatId));
}

// Doesn't remember the chat's mute; a caller that wants it kept has to call rememberChatPrefs as
// well.
void ChatQueries::deleteChatById(const QString& chatId) { db().deleteWhere(Chat::schema(), byId(chatId)); }

std::optional<Chat> ChatQueries::getDirectChatWithUser(const QString& userId) {
    // A real peer has one row at most; placeholder peers may have several: the newest.
    auto rows = db().selectRows<Chat>(
        QStringLiteral("SELECT * FROM chats WHERE type = 'direct' AND participant_id = ? ORDER BY rowid DESC LIMIT 1"),
        {userId});
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

std::vector<Chat> ChatQueries::getDirectChatsWithPlaceholderPeer() {
    // Three signs of an unknown peer, any of which is enough: the placeholder id, no id, or an
    // empty member list. The list is matched as text against what idListJson writes for no ids.
    return db().selectRows<Chat>(QStringLiteral("SELECT * FROM chats WHERE type = 'direct' AND ((participant_id = "
                                                "'unknown' OR participant_id IS NULL) OR participant_ids = '[]')"));
}

void ChatQueries::rewriteChatAsGroup(const QString& chatId, const QString& name, const QStringList& memberIds,
                                     const QStringList& adminIds) {
    ChatsCompanion change;
    change.type = QStringLiteral("group");
    change.name = name;
    // An explicit NULL, so that the group no longer names a single peer. Type, peer and both lists
    // change in one update, so no reader finds a half-converted chat.
    change.participantId = Value<QString>::null();
    change.participantIds = idListJson(memberIds);
    change.updatedAt = core::DateTime::now();
    change.adminIds = idListJson(adminIds);
    db().update(change, byId(chatId));
}

}  // namespace velm::chat
