/*
 * Declares the sticker_packs table, whose full and partial rows expand the same column list. The
 * id is what stickers refer to in their pack_id, so it ties the two tables together.
 */
#pragma once

#include "velm_chat/database/table_info.h"
#include "velm_chat/database/typed_row.h"

// The sticker_packs table: X(field, sqlName, type, nullability, default, minLength, maxLength, constraint).
#define VELM_STICKER_PACKS_COLUMNS(X) \
    X(id, "id", Text, NotNull, nullptr, 1, 100, nullptr) \
    X(name, "name", Text, NotNull, nullptr, 1, 120, nullptr) \
    X(author, "author", Text, Null, nullptr, -1, -1, nullptr) \
    X(trayIconPath, "tray_icon_path", Text, Null, nullptr, -1, -1, nullptr) \
    X(source, "source", Text, NotNull, nullptr, 1, 20, nullptr) \
    X(isAnimated, "is_animated", Boolean, NotNull, "0", -1, -1, nullptr) \
    X(sortOrder, "sort_order", Integer, NotNull, "0", -1, -1, nullptr) \
    X(createdAt, "created_at", DateTime, NotNull, "(CURRENT_TIMESTAMP)", -1, -1, nullptr)

namespace velm::chat {

// One row of "sticker_packs".
struct StickerPack {
    // Only author and tray_icon_path may be null.
    VELM_DB_ROW_BODY(StickerPack, VELM_STICKER_PACKS_COLUMNS)
};

// A partial row of "sticker_packs".
struct StickerPacksCompanion {
    // After insert() the flags and times are still unset: the schema defaults make the pack not
    // animated, with sort order 0 and the current time.
    VELM_DB_COMPANION_BODY(StickerPacksCompanion, StickerPack, VELM_STICKER_PACKS_COLUMNS)

    static StickerPacksCompanion insert(QString id, QString name, QString source);
};

using StickerPacksTable = TableInfo<StickerPack, StickerPacksCompanion>;

}  // namespace velm::chat
