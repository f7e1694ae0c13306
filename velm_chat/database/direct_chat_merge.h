#pragma once

#include <QString>
#include <QStringList>

namespace velm::chat {

namespace sqlite {
class Connection;
}

// One direct chat per peer. A placeholder peer ("unknown", none) is no peer.
//
// Two rows naming one peer (an older file, a placeholder that turns out to be a peer who
// has a chat, a second conversation the server answered for the pair) become one: every
// message and tombstone of the losing chat moves into the winner, then the losing row goes;
// no message is lost. Which one wins:
// - when a row is written for the peer, the written one: its conversation is the one the
//   server just answered, and the one its messages are about to arrive in;
// - among the rows an older file holds, the one with the pair's newest message (then the
//   larger id), as every device holding the same messages chooses.

// The unique index that keeps one direct row per peer.
inline constexpr const char* kDirectPeerIndex = "idx_chats_direct_peer";

// Whether the peer is a real one (not a placeholder).
bool isDirectPeer(const QString& peer);
// The other direct chats of the peer, that the chat `keep` makes room for.
QStringList otherDirectChatsOf(sqlite::Connection& connection, const QString& peer, const QString& keep);
// Moves the messages and tombstones of `from` into `into` and removes the row `from`.
void mergeChatInto(sqlite::Connection& connection, const QString& from, const QString& into);
// At an opening: merges the duplicates an older file holds, then makes the unique index.
void mergeDuplicateDirectChats(sqlite::Connection& connection);

}  // namespace velm::chat
