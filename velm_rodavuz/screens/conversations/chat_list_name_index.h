#pragma once

#include "core/shared_rows.h"
#include "velm_rodavuz/screens/conversations/conversation_row.h"

#include <QHash>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>

namespace velm::chat {
class ChatDatabase;
}

namespace velm::app {

// What the list's search matches each chat by, worked out from the chat and its peer's users
// row without building the chat's row, so that a search over 10,000 chats builds only the
// rows the view draws. An entry stands while its chat is named as it was and its peer did
// not change; the peers the list does not follow yet are read from the users table together.
class ChatListNameIndex {
public:
    using SharedChat = core::SharedRows<chat::Chat>::Row;
    // The peer as the list follows them (observing one starts following them).
    using Observe = std::function<ObservedUser(const QString& userId)>;
    using Follows = std::function<bool(const QString& userId)>;

    // An entry for each chat of `chats` that has none. A followed peer reads as the list
    // observes them; the others come from one read of the users table (none: without `db`,
    // or where it fails), and one who is not stored yet is observed, so that their arrival
    // reaches the list as it would reach a built row.
    void fill(const core::SharedRows<chat::Chat>& chats, const std::optional<QString>& currentUserId,
              chat::ChatDatabase* db, const Follows& follows, const Observe& observe);
    // Whether the chat's entry holds the query (lower-cased, not empty); false without an entry.
    bool matches(const chat::Chat& chat, const QString& query) const;
    // The keys a built row worked out for its chat; `followed`: they read the list's state of its peer.
    void put(const SharedChat& chat, RowSearchKeys keys, bool followed);
    // The entries whose peer is one of these go.
    void forgetUsers(const QSet<QString>& userIds);
    void clear() { entries_.clear(); }
    qsizetype size() const { return entries_.size(); }
    // The peers whose state an entry took from the list's following of them.
    void addFollowedTo(QSet<QString>& userIds) const;

private:
    struct Entry {
        SharedChat chat;
        RowSearchKeys keys;
        bool followed = false;
    };
    // Whether the entry was worked out from a chat named as this one is.
    static bool standsFor(const Entry& entry, const chat::Chat& chat);
    QHash<QString, Entry> entries_;
    // The notes chat's keys are its own: entries of another signed-in user go.
    std::optional<QString> currentUserId_;
};

}  // namespace velm::app
