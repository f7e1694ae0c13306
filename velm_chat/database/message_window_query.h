#pragma once

#include "velm_chat/database/live_query.h"
#include "velm_chat/database/tables/messages_table.h"

#include <QString>

#include <memory>
#include <vector>

namespace velm::chat {

class ChatDatabase;

// The newest `limit` shown messages of a conversation (not deleted), newest first, as a live
// query. It reads the window once; after writes on its own connection it reads only the
// message rows they touched (SQLite's update hook names them) and puts each where a whole
// read would: a new message comes in at its place and pushes the oldest out, a changed one
// is replaced. A write it cannot follow row by row (another connection's, one that takes a
// row out of a full window, which a row beyond it must fill) reads the whole window again.
std::shared_ptr<LiveQuery<std::vector<Message>>> watchMessageWindow(ChatDatabase& db, QString chatId, int limit);

// The whole window's statement (conversation id, limit); its plan is asserted: the order
// comes from an index.
const QString& messageWindowSql();

// The `limit` shown rows just newer than `firstSeen`, newest first: read forwards in the
// index from its place (its own keys while it is stored, else its values), so a window can
// grow towards the newest row from any depth at the cost of its page.
std::vector<Message> newerMessagesForChat(ChatDatabase& db, const QString& chatId, const Message& firstSeen, int limit);
const QString& newerMessagesSql();

// Message rows the windows of this thread have read from their files: what the tests check
// that an arrival costs (its rows, not the window's).
qint64 messageWindowRowsRead();

}  // namespace velm::chat
