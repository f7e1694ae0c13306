/*
 * Defines the recent_stickers schema and the partial row that starts an entry from a sticker id.
 */
#include "velm_chat/database/tables/recent_stickers_table.h"

namespace velm::chat {

VELM_DB_DEFINE_COMPANION(RecentStickersCompanion)
VELM_DB_DEFINE_SCHEMA(RecentSticker, VELM_RECENT_STICKERS_COLUMNS, "recent_stickers", "RecentStickersCompanion",
                      QStringLiteral("sticker_id"))

RecentStickersCompanion RecentStickersCompanion::insert(QString stickerId) {
    // Only sticker_id is set; use_count and last_used_at have schema defaults.
    RecentStickersCompanion c;
    c.stickerId = std::move(stickerId);
    return c;
}

}  // namespace velm::chat
