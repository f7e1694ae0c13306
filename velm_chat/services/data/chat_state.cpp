#include "velm_chat/services/data/chat_state.h"

#include "core/async.h"
#include "core/clock.h"
#include "platform/preferences.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/database/filter.h"
#include "velm_chat/database/live_query.h"
#include "velm_chat/services/data/badge_service.h"
#include "velm_chat/services/data/conversation_members.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/utils/logger.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace velm::chat {

namespace {

const QString kResetReason = QStringLiteral("settings_account_deletion");

Filter chatById(const QString& id) { return Filter::raw(QStringLiteral("id = ?"), {id}); }

qint64 countOf(ChatDatabase& db, const QString& sql) {
    const auto rows = db.select(sql);
    return rows.empty() ? 0 : rows.front().at(0).toInteger();
}

}  // namespace

DatabaseService& ChatState::service() { return static_cast<DatabaseService&>(*this); }

void ChatState::setChatMuted(const QString& chatId, bool muted, const std::optional<core::DateTime>& until) {
    ChatsCompanion change;
    change.isMuted = muted;
    change.muteExpiresAt = muted ? Value<core::DateTime>::of(until) : Value<core::DateTime>::null();
    change.updatedAt = core::DateTime::now();
    ChatSession::requireDb().update(change, chatById(chatId));
}

bool ChatState::isChatMutedNow(const QString& chatId) {
    ChatDatabase& db = ChatSession::requireDb();
    const auto chat = db.getChatById(chatId);
    if (!chat) return db.readRememberedChatPrefs(chatId).has_value();
    if (!chat->isMuted) return false;
    if (!chat->muteExpiresAt) return true;
    return core::DateTime::now().isBefore(*chat->muteExpiresAt);
}

void ChatState::markChatAsRead(const QString& chatId) {
    ChatSession::requireDb().markChatAsRead(chatId);
    core::start(BadgeService::instance().sync(), QStringLiteral("BadgeService.sync"));
}

std::shared_ptr<LiveQuery<qint64>> ChatState::getTotalUnreadCountStream() {
    // Summed by SQLite: a re-run after any write to "chats" reads no chat row into memory.
    return ChatSession::requireDb().watch<qint64>({QStringLiteral("chats")}, [](ChatDatabase& db) {
        return countOf(db, QStringLiteral("SELECT COALESCE(SUM(unread_count), 0) FROM chats WHERE is_archived = 0"));
    });
}

bool ChatState::chatHasUnreadMention(const QString& chatId, const QString& myUserId) {
    ChatDatabase& db = ChatSession::requireDb();
    const auto chat = db.getChatById(chatId);
    if (!chat || chat->unreadCount <= 0) return false;
    const auto& columns = Message::schema();
    Filter where = Filter::raw(QStringLiteral("conversation_id = ? AND sender_id != ? AND is_deleted = 0"),
                               {chatId, myUserId});
    if (chat->lastOpenedAt) where = where && Filter::compare(columns.column(QStringLiteral("created_at")), ">", *chat->lastOpenedAt);
    const auto rows = db.select(QStringLiteral("SELECT mentions FROM messages WHERE ") + where.sql +
                                    QStringLiteral(" ORDER BY created_at DESC LIMIT 60"),
                                where.params);
    for (const auto& row : rows) {
        const QString mentions = row.at(0).toText();
        if (mentions.isEmpty() || mentions == QStringLiteral("[]")) continue;
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(mentions.toUtf8(), &error);
        if (error.error != QJsonParseError::NoError || !doc.isArray()) continue;
        for (const QJsonValue& id : doc.array()) {
            const QString text = id.isString() ? id.toString() : id.toVariant().toString();
            if (text == QStringLiteral("all") || text == myUserId) return true;
        }
    }
    return false;
}

QCoro::Task<> ChatState::repairChatsWithPlaceholderDirectPeer(QString myUserId) {
    const std::shared_ptr<ChatSession> session = ChatSession::require();
    const std::vector<Chat> chats = session->db().getDirectChatsWithPlaceholderPeer();
    if (chats.empty()) co_return;
    Logger::info(QStringLiteral("DATABASE: Repairing ") + QString::number(chats.size()) +
                 QStringLiteral(" placeholder direct chat(s)"));
    for (const Chat& chat : chats) {
        if (!session->isCurrent()) co_return;
        const QString id = chat.id;
        QString failure;
        try {
            auto readingRow = conversation_members::loadConversationRow(id);
            const std::optional<QJsonObject> conversation = co_await std::move(readingRow);
            auto readingMembers = conversation_members::loadActiveParticipantUserIds(id);
            QStringList members = co_await std::move(readingMembers);
            const bool groupByFlag = conversation_members::isGroupRow(conversation);
            if (groupByFlag && members.isEmpty()) {
                auto waiting = core::sleep(500);
                co_await std::move(waiting);
                auto again = conversation_members::loadActiveParticipantUserIds(id);
                members = co_await std::move(again);
            }
            session->requireCurrent();
            if (groupByFlag || members.size() > 2) {
                session->db().rewriteChatAsGroup(id, conversation_members::groupNameOf(conversation), members, {});
                Logger::info(QStringLiteral("DATABASE: Repaired chat ") + id + QStringLiteral(" as group"));
            } else if (members.size() == 2) {
                const QString peer = ConversationResolution::resolveDirectPeerUserId(members, myUserId, std::nullopt);
                service().updateChatParticipant(id, peer);
                if (peer != QStringLiteral("unknown")) {
                    auto hydrating = service().hydrateUserProfileFromServer(peer);
                    co_await std::move(hydrating);
                }
                Logger::info(QStringLiteral("DATABASE: Repaired chat ") + id + QStringLiteral(" direct peer → ") + peer);
            }
            continue;
        } catch (...) {
            failure = core::currentExceptionText();
        }
        Logger::warning(QStringLiteral("DATABASE: repairChatsWithPlaceholderDirectPeer failed for ") + id +
                        QStringLiteral(": ") + failure);
    }
}

int ChatState::pruneEmptyPlaceholderDirectChats() {
    ChatDatabase& db = ChatSession::requireDb();
    int removed = 0;
    for (const Chat& chat : db.getDirectChatsWithPlaceholderPeer()) {
        if (!db.getMessagesForChat(chat.id, 1, 0).empty()) continue;
        db.deleteChatById(chat.id);
        Logger::info(QStringLiteral("[CHAT_PRUNE] removed empty placeholder id=") + chat.id);
        ++removed;
    }
    if (removed > 0) Logger::info(QStringLiteral("[CHAT_PRUNE] total_removed=") + QString::number(removed));
    return removed;
}

void ChatState::repairSystemMessageSenderIds(const QString& ownerId) {
    const QString key = QStringLiteral("repair_system_msg_sender_v1_") + ownerId;
    try {
        platform::Preferences& prefs = platform::Preferences::instance();
        if (prefs.getBool(key).value_or(false)) return;
        ChatSession::requireDb().execute(QStringLiteral(
            "UPDATE chats SET last_message_sender_id = NULL WHERE last_message_sender_id IS NOT NULL "
            "AND last_message_id IN (SELECT id FROM messages WHERE is_system_message = 1)"));
        prefs.setBool(key, true);
        Logger::info(QStringLiteral("✅ One-time repair: cleared lastMessageSenderId for system-message chats"));
    } catch (...) {
        Logger::error(QStringLiteral("repair_system_msg_sender_v1 failed: ") + core::currentExceptionText());
    }
}

void ChatState::resetDatabase() {
    Logger::warning(QStringLiteral("[LOCAL_DB] resetDatabase() START reason=") + kResetReason);
    Logger::info(QStringLiteral("Starting database reset - clearing all user data (reason: ") + kResetReason +
                 QStringLiteral(")"));
    ChatDatabase& db = ChatSession::requireDb();
    const auto n = [](qint64 v) { return QString::number(v); };
    const qint64 chats = countOf(db, QStringLiteral("SELECT COUNT(*) as count FROM chats"));
    const qint64 messages = countOf(db, QStringLiteral("SELECT COUNT(*) as count FROM messages"));
    const qint64 users = countOf(db, QStringLiteral("SELECT COUNT(*) as count FROM users"));
    const qint64 current = countOf(db, QStringLiteral("SELECT COUNT(*) as count FROM users WHERE is_current_user = 1"));
    Logger::warning(QStringLiteral("[LOCAL_DB] resetDatabase() before DELETE: chats=") + n(chats) +
                    QStringLiteral(" messages=") + n(messages) + QStringLiteral(" users=") + n(users) +
                    QStringLiteral(" is_current_user_rows=") + n(current) + QStringLiteral(" (reason=") + kResetReason +
                    QStringLiteral(")"));
    Logger::debug(QStringLiteral("   Before reset: ") + n(chats) + QStringLiteral(" chats, ") + n(messages) +
                  QStringLiteral(" messages, ") + n(users) + QStringLiteral(" users"));
    for (const char* sql : {"DELETE FROM messages;", "DELETE FROM chats;", "DELETE FROM users;", "DELETE FROM settings;"})
        db.execute(QString::fromLatin1(sql));
    // Raw deletes tell no live query; the chat list and open chats must see the wipe.
    db.markTablesUpdated({QStringLiteral("messages"), QStringLiteral("chats"), QStringLiteral("users"),
                          QStringLiteral("settings")});
    Logger::warning(QStringLiteral("[LOCAL_DB] resetDatabase() DONE reason=") + kResetReason +
                    QStringLiteral(" — after DELETE: chats=") +
                    n(countOf(db, QStringLiteral("SELECT COUNT(*) as count FROM chats"))) + QStringLiteral(" messages=") +
                    n(countOf(db, QStringLiteral("SELECT COUNT(*) as count FROM messages"))) + QStringLiteral(" users=") +
                    n(countOf(db, QStringLiteral("SELECT COUNT(*) as count FROM users"))));
    Logger::info(QStringLiteral("Database reset complete (reason: ") + kResetReason + QStringLiteral(")"));
}

std::optional<core::DateTime> parseTs(const QJsonValue& value) {
    if (!value.isString()) return std::nullopt;
    return core::DateTime::tryParse(value.toString());
}

}  // namespace velm::chat
