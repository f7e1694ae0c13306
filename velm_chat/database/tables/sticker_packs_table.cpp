/*
 * Defines the sticker_packs schema and its partial row, with an insert form for a new pack.
 */
#include "velm_chat/database/tables/sticker_packs_table.h"

namespace velm::chat {

VELM_DB_DEFINE_COMPANION(StickerPacksCompanion)
VELM_DB_DEFINE_SCHEMA(StickerPack, VELM_STICKER_PACKS_COLUMNS, "sticker_packs", "StickerPacksCompanion",
                      QStringLiteral("id"))

StickerPacksCompanion StickerPacksCompanion::insert(QString id, QString name, QString source) {
    // These three columns are NOT NULL without a default; the others are nullable or have one.
    StickerPacksCompanion c;
    c.id = std::move(id);
    c.name = std::move(name);
    c.source = std::move(source);
    return c;
}

}  // namespace velm::chat
