#include "velm_rodavuz/screens/conversations/chat_list_name_index.h"

#include "velm_chat/database/chat_database.h"

#include <memory>
#include <vector>

namespace velm::app {

namespace {

// From this many peers that the list does not follow, their names are read in one statement.
constexpr qsizetype kReadTogetherFrom = 16;

// The peer whose row the chat's keys read: a one-to-one chat's, not the notes chat's.
std::optional<QString> peerRead(const chat::Chat& chat, const std::optional<QString>& currentUserId) {
    if (currentUserId && chat.id == *currentUserId) return std::nullopt;
    if (chat.type == QLatin1String("group")) return std::nullopt;
    return chat.participantId;
}

}  // namespace

bool ChatListNameIndex::standsFor(const Entry& entry, const chat::Chat& chat) {
    if (entry.chat.get() == &chat) return true;
    const chat::Chat& was = *entry.chat;
    return was.type == chat.type && was.name == chat.name && was.participantId == chat.participantId;
}

void ChatListNameIndex::fill(const core::SharedRows<chat::Chat>& chats, const std::optional<QString>& currentUserId,
                             chat::ChatDatabase* db, const Follows& follows, const Observe& observe) {
    if (currentUserId != currentUserId_) {
        entries_.clear();
        currentUserId_ = currentUserId;
    }
    std::vector<SharedChat> missing;
    qsizetype unread = 0;
    for (const SharedChat& shared : chats.pointers()) {
        const auto found = entries_.constFind(shared->id);
        if (found != entries_.cend() && standsFor(*found, *shared)) continue;
        missing.push_back(shared);
        const std::optional<QString> peer = peerRead(*shared, currentUserId);
        if (peer && !follows(*peer)) ++unread;
    }
    if (missing.empty()) return;
    // Many peers nobody follows are read in one statement; a few are followed, as their rows would.
    std::optional<QHash<QString, chat::UserSearchNames>> stored;
    if (db && unread >= kReadTogetherFrom) {
        try {
            stored = db->getUserSearchNames();
        } catch (const std::exception&) {
            // Each peer's own read meets the error and reports it, as a built row's would.
        }
    }
    if (entries_.isEmpty()) entries_.reserve(qsizetype(missing.size()));
    bool followedPeer = false;
    RowContext context;
    context.currentUserId = currentUserId;
    context.user = [&](const QString& id) {
        if (stored && !follows(id)) {
            if (const auto it = stored->constFind(id); it != stored->cend()) {
                chat::User user;
                user.id = id;
                user.displayName = it->displayName;
                user.username = it->username;
                return ObservedUser::of(std::move(user));
            }
        }
        // Followed already, not stored yet or not read together: as the list follows them.
        followedPeer = true;
        return observe(id);
    };
    for (const SharedChat& shared : missing) {
        followedPeer = false;
        RowSearchKeys keys = searchKeysFor(*shared, context);
        entries_.insert(shared->id, Entry{shared, std::move(keys), followedPeer});
    }
}

bool ChatListNameIndex::matches(const chat::Chat& chat, const QString& query) const {
    const auto found = entries_.constFind(chat.id);
    return found != entries_.cend() && matchesSearchKeys(found->keys, query);
}

void ChatListNameIndex::put(const SharedChat& chat, RowSearchKeys keys, bool followed) {
    entries_.insert(chat->id, Entry{chat, std::move(keys), followed});
}

void ChatListNameIndex::forgetUsers(const QSet<QString>& userIds) {
    if (userIds.isEmpty()) return;
    entries_.removeIf([&userIds](const auto& entry) {
        const std::optional<QString>& peer = entry.value().chat->participantId;
        return peer && userIds.contains(*peer);
    });
}

void ChatListNameIndex::addFollowedTo(QSet<QString>& userIds) const {
    for (const Entry& entry : entries_) {
        if (entry.followed && entry.chat->participantId) userIds.insert(*entry.chat->participantId);
    }
}

}  // namespace velm::app
