#pragma once

#include "core/date_time.h"
#include "velm_chat/database/tables/chats_table.h"
#include "velm_chat/database/tables/users_table.h"

#include <QString>

#include <functional>
#include <optional>

namespace velm::app {

// Which conversations the list shows.
enum class ConversationFilter { all, groups, direct };

// "All", "Groups", "1:1".
QString conversationFilterLabel(ConversationFilter filter);
// all → groups → direct → all.
ConversationFilter nextConversationFilter(ConversationFilter filter);
// "_ConversationFilter." + the value's name.
QString conversationFilterText(ConversationFilter filter);
// A group matches groups; every other type (the notes chat included) matches direct.
bool matchesConversationFilter(const chat::Chat& chat, ConversationFilter filter);

enum class ConversationRowKind {
    notes,             // the chat whose id is the signed-in user's id
    group,
    direct,            // a one-to-one chat whose peer row has been read (it may be absent)
    directLoading,     // the peer row is still being read
    directUnreadable,  // reading the peer row failed
    pendingContact,    // split view: a selected contact who has no conversation yet
};

// What one conversation row shows and how a tap opens it.
struct ChatListTileData {
    QString chatId;
    ConversationRowKind kind = ConversationRowKind::direct;
    // False when the row fails the filter or the search: it then takes no space.
    bool shown = true;

    QString title;
    QString preview;
    QString timeText;
    qint64 unreadCount = 0;
    QString username;   // the one-to-one avatar's fallback name
    QString avatarKey;  // the peer's id, or the chat id for groups and the notes chat
    std::optional<QString> lastMessageStatus;
    std::optional<QString> lastMessageSenderId;
    std::optional<QString> currentUserId;
    bool selected = false;
    bool blocked = false;
    bool muted = false;
    bool unreadMention = false;
    bool isGroup = false;
    std::optional<QString> groupAvatarUrl;
    bool nameLoading = false;  // no usable title yet: a placeholder bar stands in
    std::optional<QString> draft;
    bool isNoteToSelf = false;
    QString retentionChatId;  // the chat id of the auto-delete badge

    // Group rows: "You: " or the sender's name and ": "; while that name is unknown the
    // prefix is a placeholder bar followed by ": ".
    QString senderPrefix;
    bool senderPrefixLoading = false;

    // The tap: the name the conversation opens under, the peer and the blocked flag.
    QString openName;
    std::optional<QString> openPeerId;
    bool openBlocked = false;
    bool interactive = true;

    bool operator==(const ChatListTileData&) const = default;
};

// A user row as a row observes it: still loading, read (present or absent), or failed.
struct ObservedUser {
    enum class State { loading, value, error };
    State state = State::loading;
    std::optional<chat::User> user;

    static ObservedUser loading() { return {}; }
    static ObservedUser of(std::optional<chat::User> user) { return {State::value, std::move(user)}; }
    static ObservedUser failed() { return {State::error, std::nullopt}; }
};

// What rows read besides their chat.
struct RowContext {
    std::optional<QString> currentUserId;
    core::DateTime now;
    QString searchQuery;  // case-folded, not trimmed
    ConversationFilter filter = ConversationFilter::all;
    bool splitView = false;
    std::optional<QString> selectedChatId;
    std::optional<QString> optionsChatId;
    std::function<ObservedUser(const QString& userId)> user;
    std::function<std::optional<QString>(const QString& chatId)> draftFor;
    std::function<bool(const QString& chatId)> hasUnreadMention;
    // Any block of that user; a block that covers messages.
    std::function<bool(const QString& userId)> isUserBlocked;
    std::function<bool(const QString& userId)> isMessagesBlocked;
};

// "Now" without a time; then "Just now", minutes, hours or days + " ago", rounded down.
QString formatTime(const std::optional<core::DateTime>& time, const core::DateTime& now);
// Muted with no expiry, or muted until a time still ahead.
bool isChatMutedNow(const chat::Chat& chat, const core::DateTime& now);

// What the search matches a row by, worked out when the row is built, so that a keystroke
// costs a text search per row and no reads.
struct RowSearchKeys {
    // texts: the row matches when one of the two texts holds the query; always: a peer that
    // could not be read; never: a peer still loading.
    enum class Mode { texts, always, never };
    Mode mode = Mode::texts;
    // Case-folded; empty matches nothing.
    QString first;
    QString second;
};
RowSearchKeys searchKeysFor(const chat::Chat& chat, const RowContext& context);
// An empty query passes every row.
bool matchesSearchKeys(const RowSearchKeys& keys, const QString& query);
// Whether a row passes the search query alone (an empty query passes every row).
bool matchesSearchQuery(const chat::Chat& chat, const RowContext& context);
ChatListTileData buildConversationRow(const chat::Chat& chat, const RowContext& context);
// The faded, selected, untappable row of a contact whose conversation does not exist yet.
ChatListTileData buildPendingContactRow(const std::optional<QString>& contactName, const QString& contactId,
                                        const std::optional<QString>& currentUserId);

// The ids of the users a chat's row reads: the peer, a group's last sender and the users
// its preview mentions.
QStringList usersReadByRow(const chat::Chat& chat, const std::optional<QString>& currentUserId);

}  // namespace velm::app
