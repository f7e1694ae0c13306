/*
 * Declares the stickers table, whose full and partial rows expand the same column list. Each
 * sticker refers to a pack, and recent_stickers refers to stickers in turn, both with ON DELETE
 * CASCADE. Where SQLite enforces foreign keys on the connection, deleting a pack therefore removes
 * its stickers and their recent entries too.
 */
#pragma once

#include "velm_chat/database/table_info.h"
#include "velm_chat/database/typed_row.h"

// The stickers table: X(field, sqlName, type, nullability, default, minLength, maxLength, constraint).
#define VELM_STICKERS_COLUMNS(X) \
    X(id, "id", Text, NotNull, nullptr, 1, 100, nullptr) \
    X(packId, "pack_id", Text, NotNull, nullptr, -1, -1, "REFERENCES sticker_packs (id) ON DELETE CASCADE") \
    X(filePath, "file_path", Text, NotNull, nullptr, -1, -1, nullptr) \
    X(emoji, "emoji", Text, Null, nullptr, -1, -1, nullptr) \
    X(width, "width", Integer, NotNull, "512", -1, -1, nullptr) \
    X(height, "height", Integer, NotNull, "512", -1, -1, nullptr) \
    X(fileSize, "file_size", Integer, NotNull, nullptr, -1, -1, nullptr) \
    X(isAnimated, "is_animated", Boolean, NotNull, "0", -1, -1, nullptr) \
    X(sortOrder, "sort_order", Integer, NotNull, "0", -1, -1, nullptr) \
    X(createdAt, "created_at", DateTime, NotNull, "(CURRENT_TIMESTAMP)", -1, -1, nullptr)

namespace velm::chat {

// One row of "stickers".
struct Sticker {
    // Only emoji may be null.
    VELM_DB_ROW_BODY(Sticker, VELM_STICKERS_COLUMNS)
};

// A partial row of "stickers".
struct StickersCompanion {
    // Set width and height after insert() when the size is known; left unset, the schema default
    // is 512 for both.
    VELM_DB_COMPANION_BODY(StickersCompanion, Sticker, VELM_STICKERS_COLUMNS)

    static StickersCompanion insert(QString id, QString packId, QString filePath, qint64 fileSize);
};

using StickersTable = TableInfo<Sticker, StickersCompanion>;

}  // namespace velm::chat
