/*
 * Writes a small SQLite file where the rescue scan looks for one, so that a test can choose its
 * contents row by row. fallbackPath() asks AppFolders on each call, so a test must have its
 * temporary folders in place before it uses either function.
 */
#pragma once

#include "platform/app_folders.h"
#include "velm_chat/database/sqlite.h"

#include <QDir>
#include <QString>

#include <vector>

namespace velm::test {

// Builds the shared fallback file an older version may have left: its users, chats and
// messages, only the columns the scan reads.
struct FallbackChat {
    QString id;
    QString type;
    QString participantIds;
};
struct FallbackMessage {
    QString conversationId;
    QString senderId;
};

inline QString fallbackPath() {
    return QDir(platform::AppFolders::instance().applicationSupport()).filePath("velm_chat_shared_fallback.db");
}

inline void writeFallback(const QStringList& currentUsers, const std::vector<FallbackChat>& chats,
                          const std::vector<FallbackMessage>& messages) {
    // SQLite creates a missing file but not a missing folder.
    QDir().mkpath(platform::AppFolders::instance().applicationSupport());
    chat::sqlite::Connection db(fallbackPath());
    // There is no IF NOT EXISTS, so a file left by an earlier call has to be removed first.
    db.exec("CREATE TABLE users (id TEXT, is_current_user INTEGER);"
            "CREATE TABLE chats (id TEXT PRIMARY KEY, type TEXT, participant_ids TEXT);"
            "CREATE TABLE messages (id INTEGER PRIMARY KEY, conversation_id TEXT, sender_id TEXT)");
    for (const QString& u : currentUsers) db.execute("INSERT INTO users VALUES (?, 1)", {u});
    for (const auto& c : chats) db.execute("INSERT INTO chats VALUES (?, ?, ?)", {c.id, c.type, c.participantIds});
    for (const auto& m : messages) {
        // The id is left out and SQLite numbers the rows itself.
        db.execute("INSERT INTO messages (conversation_id, sender_id) VALUES (?, ?)", {m.conversationId, m.senderId});
    }
}

}  // namespace velm::test
