#pragma once

#include "velm_chat/database/live_list.h"
#include "velm_chat/database/live_query.h"
#include "velm_chat/database/tables/chats_table.h"

#include <QString>

#include <memory>
#include <vector>

namespace velm::chat {

class AccountId;
class ChatDatabase;

// The chats not archived, pinned first, then by the instant of their last message (or of
// their creation) from the newest. It reads the whole list once; after writes on its own
// connection it reads only the rows they touched (SQLite's update hook names them) and
// moves those to their places. A write it cannot follow row by row (another connection's,
// a delete that empties the table at once) reads the whole list again.
// Each change names the chats whose rows it changed.
std::shared_ptr<LiveList<Chat>> watchChatList(ChatDatabase& db);
// The same list as a plain live query: each change is a copy its readers compare whole.
std::shared_ptr<LiveQuery<std::vector<Chat>>> watchChatListCopies(ChatDatabase& db);

// The account's chat list read ahead on a read-only connection of a worker thread, before
// its own connection opens: a signed-in start reads it while its window sets up. The first
// whole read of a list on this thread takes those rows when it reads the same file and
// nothing was committed to it since, and drops them otherwise. Nothing of it is logged: a
// read ahead that fails leaves the list to read as it always does.
void readChatListAhead(const AccountId& account);
// Waits until this thread's read ahead has read (a list's first whole read waits the same
// way); at once when none runs.
void awaitChatListReadAhead();

// The whole list's statement (its plan is asserted: the order comes from an index).
const QString& chatListSelectSql();

// Chat rows the chat lists of this thread have read from their files: what the tests and
// benchmarks check that a change costs (its rows, not the list's).
qint64 chatListRowsRead();

}  // namespace velm::chat
