#pragma once

#include "velm_chat/database/tables/messages_table.h"
#include "velm_chat/database/written_rows.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace velm::chat {

namespace sqlite {
class Connection;
}

// A stretch of a conversation's media rows of some types (not deleted) in the order of
// idx_messages_conversation_media (time, then rowid), oldest first: the places of its two
// ends, and whether rows lie beyond them. A row whose time JULIANDAY cannot read has no
// place in it.
struct MediaWindow {
    std::vector<Message> rows;
    InstantPlace oldest;
    InstantPlace newest;
    bool hasOlder = false;
    bool hasNewer = false;
};

// The row and up to `each` rows of the types on either side of it; none when it is no
// shown row of the types in the conversation. Each side is one seek and walk of each type's
// stretch of the index, so the read costs the same at any depth.
std::optional<MediaWindow> mediaWindowAround(sqlite::Connection& c, const QString& chatId, const QStringList& types,
                                             const QString& messageId, int each);
// Up to `count` rows just past `edge` towards the older (or newer) end, as a window whose
// near end is the edge itself.
MediaWindow mediaWindowBeyond(sqlite::Connection& c, const QString& chatId, const QStringList& types,
                              const InstantPlace& edge, int count, bool newer);

// One type's rows past a place (conversation, type, the place's instant, its rowid, limit),
// nearest first; their plans are checked.
const QString& olderMediaSql();
const QString& newerMediaSql();

// Media rows the windows of this thread have read: what the tests check runs off the UI
// thread.
qint64 mediaWindowRowsRead();

}  // namespace velm::chat
