#pragma once

#include <QString>
#include <QStringList>

#include <functional>

namespace velm::chat {

class AccountId;

namespace sqlite {
class Connection;
}

// One direct chat per peer on the device. A placeholder peer ("unknown", none) is no peer:
// its chats may be many until they learn their peer.
//
// Two rows naming one peer (an older file, a placeholder that turns out to be a peer who
// already has a chat, a conversation the server answered anew for the pair) become one:
// the other chat's messages, tombstones, auto-delete rule and list marks (pin, mute, unread,
// last opened) move into the kept one, then its row goes. The kept one is the conversation
// the server names for the pair; the chat library asks it before it keeps a second one
// (ConversationResolution). An older file opened without the server keeps the row of the
// pair's newest message until the server's conversation arrives and takes it in.

// The unique index that keeps one direct row per peer.
inline constexpr const char* kDirectPeerIndex = "idx_chats_direct_peer";

// Whether the peer is a real one (not a placeholder).
bool isDirectPeer(const QString& peer);
// The peer's direct chats other than `keep`.
QStringList otherDirectChatsOf(sqlite::Connection& connection, const QString& peer, const QString& keep);
// Moves the chat `from` into `into` and removes the row `from`; with no row `into`, the row
// `from` takes that id. The caller tells the moves below once its transaction commits.
void mergeChatInto(sqlite::Connection& connection, const QString& from, const QString& into);
// At an opening: merges the duplicates an older file holds, then makes the unique index.
void mergeDuplicateDirectChats(sqlite::Connection& connection, const AccountId& account);

// What the program keeps of a conversation outside the chat database (a draft, the reading
// position) is moved by the part that keeps it: each registered move is told of every merge.
using ConversationMove = std::function<void(const AccountId& account, const QString& from, const QString& into)>;
void addConversationMove(ConversationMove move);
void tellConversationMoved(const AccountId& account, const QString& from, const QString& into);

}  // namespace velm::chat
