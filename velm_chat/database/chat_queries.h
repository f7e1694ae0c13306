#pragma once

#include "core/date_time.h"
#include "velm_chat/database/live_query.h"
#include "velm_chat/database/row_read_cache.h"
#include "velm_chat/database/tables/chats_table.h"
#include "velm_chat/database/tables/users_table.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

namespace velm::chat {

class ChatDatabase;

// A group chat's id and its stored member list (a JSON array of user ids).
struct GroupChatMembers {
    QString id;
    QString participantIds;
};

// A user's names as the chat list's search reads them.
struct UserSearchNames {
    QString displayName;
    QString username;
};

// The hand-written queries of ChatDatabase on "chats" and "users". Database errors reach
// the caller.
class ChatQueries {
public:
    std::optional<User> getUserById(const QString& id);
    // The same rows without a copy: valid until the next read of that table by id.
    const std::optional<User>& peekUserById(const QString& id);
    const std::optional<Chat>& peekChatById(const QString& id);
    std::vector<User> getUsersByIds(const QStringList& ids);
    // The names of every stored user, by id, in one pass over the table: a search over
    // thousands of chats reads no whole user row and looks up no user one by one.
    QHash<QString, UserSearchNames> getUserSearchNames();
    // The row of the account that owns this database.
    std::optional<User> getCurrentUser();
    void upsertUser(const UsersCompanion& user);
    // Trimmed, cut to 20 UTF-16 units and trimmed again; empty clears it.
    void setContactNickname(const QString& userId, const QString& nickname);

    std::optional<Chat> getChatById(const QString& id);
    std::shared_ptr<LiveQuery<std::optional<Chat>>> watchChat(const QString& id);
    std::vector<Chat> getAllChats();
    // Parts of the chats getAllChats lists, read without their whole rows: a pass over
    // thousands of chats that needs one or two columns holds no list of rows.
    QStringList getAllChatIds();
    QStringList getGroupChatIds();
    std::vector<GroupChatMembers> getGroupChatMembers();
    // The peers of the direct chats that name one (neither empty nor the "unknown" placeholder)
    // and whose stored user row is missing or lacks a name: an empty username or display
    // name, or one of the placeholders given.
    QStringList getUnnamedDirectChatPeerIds(const QStringList& placeholderUsernames,
                                            const QStringList& placeholderDisplayNames);
    // Unarchived chats, pinned first, then by the newest last message (or creation) instant.
    std::shared_ptr<LiveQuery<std::vector<Chat>>> watchAllChats();
    // Inserts or updates; a new chat takes a remembered mute, which is then forgotten. A direct
    // chat for a peer who has another one is not written: that one's id is answered.
    QString createChat(const ChatsCompanion& chat);
    // The peer's direct chat becomes the row's (the conversation the server names for the
    // pair): the peer's other direct chats merge into it (direct_chat_merge.h); written from
    // the row only when neither it nor another existed.
    QString keepDirectChat(const ChatsCompanion& row);
    // A direct chat given a peer who has another one merges into that one.
    void updateChatParticipant(const QString& chatId, const QString& peerId);
    void updateGroupParticipantIds(const QString& chatId, const QStringList& ids);
    void updateGroupAdminIds(const QString& chatId, const QStringList& ids);
    void updateChatLastMessage(const QString& chatId, const std::optional<QString>& messageId,
                               const std::optional<QString>& text, const std::optional<QString>& senderId,
                               const std::optional<core::DateTime>& time,
                               const std::optional<QString>& status = std::nullopt);
    // Raw: tells no live query by itself. by: how many messages arrived.
    void incrementUnreadCount(const QString& chatId, qint64 by = 1);
    void markChatAsRead(const QString& chatId);
    void updateChatName(const QString& chatId, const QString& name);
    void updateChatAvatarUrl(const QString& chatId, const std::optional<QString>& url);
    void deleteChatById(const QString& chatId);
    // None, or the one direct chat with the peer.
    std::optional<Chat> getDirectChatWithUser(const QString& userId);
    std::vector<Chat> getDirectChatsWithPlaceholderPeer();
    void rewriteChatAsGroup(const QString& chatId, const QString& name, const QStringList& memberIds,
                            const QStringList& adminIds);

    // The text of the chat list, whose plan is checked.
    static const QString& chatListSql();

protected:
    ~ChatQueries() = default;

private:
    ChatDatabase& db();
    std::optional<User> selectUser(const QString& id);
    std::optional<Chat> selectChat(const QString& id);
    void updateListColumn(const QString& chatId, const QStringList& ids, bool admins);
    // Moves each chat into `into`, inside the caller's transaction; tellMoved then tells the
    // state kept outside the file, once it committed.
    void mergeDirectRows(const QStringList& from, const QString& into);
    void tellMoved(const QStringList& from, const QString& into);

    RowReadCache<User> userReads_;
    RowReadCache<Chat> chatReads_;
};

// A compact JSON array of the ids, in their order.
QString idListJson(const QStringList& ids);

}  // namespace velm::chat
