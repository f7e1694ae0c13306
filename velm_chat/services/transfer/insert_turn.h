#pragma once

#include "velm_chat/database/tables/messages_table.h"

#include <memory>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class ChatDatabase;
class ChatSession;

// Files sent together upload side by side, but their server rows go in the order they were
// sent: the row is what every member's list is ordered by when it arrives. A row whose
// upload finished first waits its turn behind the sender's earlier files of the same
// conversation, sent within a minute before it and still on their way, for 30 s at most.
namespace insert_turn {

inline constexpr qint64 kSentWithinSeconds = 60;
inline constexpr qint64 kPollMs = 100;
inline constexpr qint64 kLongestWaitMs = 30000;

// How many of those earlier files are still on their way.
int earlierFilesOnTheirWay(ChatDatabase& db, const Message& row);
// Comes back once none is left, or the wait ran out, or the session ended.
QCoro::Task<> waitForTurn(std::shared_ptr<ChatSession> session, Message row);

}  // namespace insert_turn
}  // namespace velm::chat
