#pragma once

// One direct chat of many texts in the signed-in account's store, and the raw sqlite3 form
// of the store's text search inside it: what the search benches scan.
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"

#include "bench/bench_support.h"

#include <QString>

namespace velm::bench {

inline const QString kSearchPeer = QStringLiteral("22222222-2222-4222-8222-222222222222");
inline const QString kSearchChat = QStringLiteral("c0000000-0000-4000-8000-000000000001");

// The store's search of a text inside one chat, as the raw side runs it: SQLite's own LIKE.
inline const char* const kRawChatSearch =
    "SELECT * FROM messages WHERE is_deleted = 0 AND type NOT IN ('reaction') AND (content LIKE ? OR "
    "original_filename LIKE ?) AND conversation_id = ? ORDER BY sequence_number DESC, JULIANDAY(created_at) DESC, "
    "rowid DESC LIMIT 500";

// Messages 0 to count - 1, one a second, two of three from the peer, each with text(i).
template <typename Text>
void fillSearchChat(int count, Text text) {
    auto& db = chat::ChatSession::requireDb();
    auto chat = chat::ChatsCompanion::insert(kSearchChat, "direct", "[\"" + kSearchPeer + "\"]", "{}", "[]", "{}");
    chat.participantId = kSearchPeer;
    db.createChat(chat);
    db.transaction([&] {
        for (int i = 0; i < count; ++i) {
            auto m = chat::MessagesCompanion::insert(id('m', i), kSearchChat, i % 3 ? kSearchPeer : kOwner, "text",
                                                     "read", "{}", "[]", "[]");
            m.content = text(i);
            m.sequenceNumber = 1700000000000 + i;
            m.createdAt = core::DateTime::fromMillisecondsSinceEpoch(1700000000000 + i * 1000LL, true);
            db.insert(m);
        }
    });
}

}  // namespace velm::bench
