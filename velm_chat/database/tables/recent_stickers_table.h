#pragma once

#include "velm_chat/database/table_info.h"
#include "velm_chat/database/typed_row.h"

// The recent_stickers table: X(field, sqlName, type, nullability, default, minLength, maxLength, constraint).
#define VELM_RECENT_STICKERS_COLUMNS(X) \
    X(stickerId, "sticker_id", Text, NotNull, nullptr, -1, -1, "REFERENCES stickers (id) ON DELETE CASCADE") \
    X(useCount, "use_count", Integer, NotNull, "1", -1, -1, nullptr) \
    X(lastUsedAt, "last_used_at", DateTime, NotNull, "(CURRENT_TIMESTAMP)", -1, -1, nullptr)

namespace velm::chat {

// One row of "recent_stickers".
struct RecentSticker {
    VELM_DB_ROW_BODY(RecentSticker, VELM_RECENT_STICKERS_COLUMNS)
};

// A partial row of "recent_stickers".
struct RecentStickersCompanion {
    VELM_DB_COMPANION_BODY(RecentStickersCompanion, RecentSticker, VELM_RECENT_STICKERS_COLUMNS)

    static RecentStickersCompanion insert(QString stickerId);
};

using RecentStickersTable = TableInfo<RecentSticker, RecentStickersCompanion>;

}  // namespace velm::chat
