#include "velm_chat/database/schema_history.h"

#include "velm_chat/database/schema_steps.h"
#include "velm_chat/database/sqlite.h"
#include "velm_chat/database/table_schema.h"
#include "velm_chat/database/tables/deleted_message_tombstones_table.h"
#include "velm_chat/database/tables/friendships_table.h"
#include "velm_chat/database/tables/group_invites_table.h"
#include "velm_chat/database/tables/message_retention_table.h"
#include "velm_chat/database/tables/recent_stickers_table.h"
#include "velm_chat/database/tables/sticker_packs_table.h"
#include "velm_chat/database/tables/stickers_table.h"
#include "velm_chat/utils/logger.h"

namespace velm::chat {

namespace {
UpgradeStatement added(int target, const char* sql, const char* success, const char* failure) {
    return {target, QString::fromLatin1(sql), QString::fromLatin1(success), QString::fromLatin1(failure)};
}

// A table comes with its full current definition.
UpgradeStatement created(int target, const TableSchema& table, const char* successPrefix) {
    const QString step = QStringLiteral("Migration v%1->v%2: ").arg(target - 1).arg(target);
    return {target, table.createTableSql(), step + QLatin1String(successPrefix) + table.name,
            step + table.name + QStringLiteral(" may already exist: ")};
}
}  // namespace

const std::vector<UpgradeStatement>& upgradeStatements() {
    static const std::vector<UpgradeStatement> statements{
        added(2, "ALTER TABLE messages ADD COLUMN reply_media_path TEXT", "Migration v1->v2: Added reply_media_path column",
              "Migration v1->v2: reply_media_path column already exists"),
        added(2, "ALTER TABLE messages ADD COLUMN reply_message_type TEXT",
              "Migration v1->v2: Added reply_message_type column",
              "Migration v1->v2: reply_message_type column already exists"),
        added(3, "ALTER TABLE messages ADD COLUMN voice_local_max_position_ms INTEGER",
              "Migration v2->v3: Added voice_local_max_position_ms",
              "Migration v2->v3: voice_local_max_position_ms may already exist: "),
        added(3, "ALTER TABLE messages ADD COLUMN voice_local_fully_played INTEGER NOT NULL DEFAULT 0",
              "Migration v2->v3: Added voice_local_fully_played",
              "Migration v2->v3: voice_local_fully_played may already exist: "),
        added(4, "ALTER TABLE messages ADD COLUMN is_starred INTEGER NOT NULL DEFAULT 0", "Migration v3->v4: Added is_starred",
              "Migration v3->v4: is_starred may already exist: "),
        added(5, "ALTER TABLE chats ADD COLUMN admin_ids TEXT NOT NULL DEFAULT '[]'", "Migration v4->v5: Added admin_ids",
              "Migration v4->v5: admin_ids may already exist: "),
        created(6, StickerPack::schema(), "Created "),
        created(6, Sticker::schema(), "Created "),
        created(6, RecentSticker::schema(), "Created "),
        added(7, "ALTER TABLE messages ADD COLUMN is_announcement INTEGER NOT NULL DEFAULT 0",
              "Migration v6->v7: Added is_announcement", "Migration v6->v7: is_announcement may already exist: "),
        created(8, Friendship::schema(), "Created "),
        created(9, GroupInvite::schema(), "Created "),
        created(10, DeletedMessageTombstone::schema(), "created "),
        created(11, MessageRetentionRow::schema(), "created "),
        added(12, "ALTER TABLE message_retention ADD COLUMN chat_scope_json TEXT",
              "Migration v11->v12: added message_retention.chat_scope_json",
              "Migration v11->v12: chat_scope_json may already exist: "),
        added(13, "ALTER TABLE messages ADD COLUMN caption_encrypted TEXT", "Migration v12->v13: added messages.caption_encrypted",
              "Migration v12->v13: caption_encrypted may already exist: "),
        added(13, "ALTER TABLE messages ADD COLUMN caption_iv TEXT", "Migration v12->v13: added messages.caption_iv",
              "Migration v12->v13: caption_iv may already exist: "),
        added(14, "ALTER TABLE messages ADD COLUMN origin_device_id TEXT", "Migration v13->v14: added messages.origin_device_id",
              "Migration v13->v14: origin_device_id may already exist: "),
    };
    return statements;
}

void createChatTables(sqlite::Connection& connection) {
    for (const TableSchema* t : chatTableSchemas()) connection.exec(t->createTableSql());
}

namespace {
// What an earlier, interrupted upgrade leaves behind: the column or table is already there.
bool alreadyDone(const sqlite::SqliteError& e) {
    const QString text = QString::fromUtf8(e.what());
    return text.contains(QLatin1String("duplicate column name")) || text.contains(QLatin1String("already exists"));
}
}  // namespace

void upgradeChatSchema(sqlite::Connection& connection, int fromVersion) {
    for (const auto& s : upgradeStatements()) {
        if (fromVersion >= s.targetVersion) continue;
        try {
            connection.exec(s.sql);
            Logger::info(s.successLog);
        } catch (const sqlite::SqliteError& e) {
            if (!alreadyDone(e)) {
                // A full disk or an I/O error: the file keeps its version, so the next
                // opening runs the upgrade again.
                const QString failure = QStringLiteral("Chat database upgrade from v%1 failed at v%2->v%3, the file stays at v%1: %4")
                                            .arg(fromVersion)
                                            .arg(s.targetVersion - 1)
                                            .arg(s.targetVersion)
                                            .arg(QString::fromUtf8(e.what()));
                Logger::error(failure);
                throw sqlite::SqliteError(e.code(), failure);
            }
            Logger::info(s.failureLog.endsWith(QLatin1String(": ")) ? s.failureLog + QString::fromUtf8(e.what())
                                                                     : s.failureLog);
        }
    }
}

}  // namespace velm::chat
